#!/usr/bin/python3
"""Clipper NTX files against Harbour's DBFNTX as the oracle.

    ntx_interop.py --zdbf PATH --harbour DIR

DIR holds Harbour's black-box programs (mkcdx, ixwalk, ixcheck). Harbour
writes ntx1.dbf with four NTX files (NAME, AMT, BORN, UPPER(NAME)); then:
`zdbf index check` passes on each, `zdbf dump --index` walks each in
Harbour's order, `zdbf find` finds the record Harbour's seek finds; after an
import of 300 records, key updates, deletes and a pack made here with the four
files named, Harbour's ixcheck passes on each; NTX files made by `zdbf index
create` pass Harbour's ixcheck and walk in its order. Exits 0 when all holds,
1 otherwise (also when DIR is missing).
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile

FILES = ["ntx1name.ntx", "ntx1amt.ntx", "ntx1born.ntx", "ntx1upper.ntx"]
failures = []


def fail(what):
    failures.append(what)
    print("FAIL:", what)


def run(args, cwd, check=True):
    r = subprocess.run(args, cwd=cwd, capture_output=True, text=True, encoding="latin-1")
    if check and r.returncode != 0:
        fail("%s exited %d: %s%s" % (" ".join(args), r.returncode, r.stdout[-500:], r.stderr[-500:]))
    return r


def harbour_walk(hb, cwd, ntx):
    return run([os.path.join(hb, "ixwalk"), "ntx1.dbf", "DBFNTX", ntx], cwd).stdout.split()


def our_walk(zdbf, cwd, ntx):
    out = run([zdbf, "dump", "ntx1.dbf", "--index", ntx, "--fields", "NAME"], cwd).stdout.splitlines()
    return [line.split()[0] for line in out if line.strip()]


def harbour_check(hb, cwd, ntx, when):
    r = run([os.path.join(hb, "ixcheck"), "ntx1.dbf", "DBFNTX", ntx], cwd, check=False)
    if r.returncode != 0:
        fail("Harbour's check of %s %s: %s" % (ntx, when, r.stdout[-800:]))


def clipper_number(text):
    """The value of a numeric key in Clipper's text form."""
    negative = any(0x23 <= ord(c) <= 0x2C and c != "." for c in text)
    if negative:
        text = "".join(c if c == "." else str(0x2C - ord(c)) for c in text)
    return -float(text) if negative else float(text)


def index_keys(zdbf, cwd, ntx):
    out = run([zdbf, "index", "dump", ntx], cwd).stdout.splitlines()
    return [line[1:line.rindex("|")] for line in out if line.startswith("|")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zdbf", required=True)
    ap.add_argument("--harbour", required=True)
    a = ap.parse_args()
    hb = os.path.abspath(a.harbour)
    if not os.path.isfile(os.path.join(hb, "mkcdx")):
        print("FAIL: this test needs Harbour's programs in ../shared/tools/harbour beside the repository "
              "(mkcdx, ixwalk, ixcheck); %s has none" % hb)
        return 1
    zdbf = os.path.abspath(a.zdbf)
    with tempfile.TemporaryDirectory() as d:
        run([os.path.join(hb, "mkcdx"), d], d)
        # Read, walked, searched and checked as Harbour wrote them.
        rng = random.Random(7)
        for ntx in FILES:
            r = run([zdbf, "index", "check", "ntx1.dbf", ntx], d, check=False)
            if r.returncode != 0:
                fail("zdbf index check %s: %s" % (ntx, r.stdout[-800:]))
            if our_walk(zdbf, d, ntx) != harbour_walk(hb, d, ntx):
                fail("the walk of %s differs from Harbour's" % ntx)
            keys = [k for k in index_keys(zdbf, d, ntx) if k.strip()]
            for key in rng.sample(keys, 40) + [keys[0], keys[-1]]:
                text = ("%.2f" % clipper_number(key)) if ntx == "ntx1amt.ntx" else key.rstrip(" ")
                theirs = run([os.path.join(hb, "ixwalk"), "ntx1.dbf", "DBFNTX", ntx, text], d).stdout.split()
                ours = run([zdbf, "find", "ntx1.dbf", ntx, text], d, check=False).stdout.split()
                if theirs[:1] != ["FOUND"] or not ours or ours[0] != theirs[1]:
                    fail("find %r in %s: Harbour %s, zdbf %s" % (text, ntx, theirs, ours[:1]))
        # Kept in step by import, updates, deletes and pack.
        named = []
        for ntx in FILES:
            named += ["--index", ntx]
        with open(os.path.join(d, "in.csv"), "w") as f:
            f.write("NAME,AMT,BORN\n")
            for i in range(300):
                f.write("%s %d,%.2f,%04d%02d%02d\n" % (rng.choice(["Otto", "Zoe", "al", "", "Bob Herrmann"]),
                                                       rng.randint(0, 40), rng.uniform(-3000, 12000),
                                                       rng.randint(1950, 2020), rng.randint(1, 12), rng.randint(1, 28)))
        run([zdbf, "import", "ntx1.dbf", "in.csv", "--csv"] + named, d)
        for ntx in FILES:
            harbour_check(hb, d, ntx, "after the import")
        for r in rng.sample(range(1, 20301), 120) + [1, 20300]:
            run([zdbf, "update", "ntx1.dbf", str(r), "NAME=Upd %d" % (r % 7), "AMT=%.2f" % rng.uniform(-500, 500),
                 "BORN=%04d0101" % rng.randint(1960, 2000)] + named, d)
        run([zdbf, "delete", "ntx1.dbf"] + [str(r) for r in rng.sample(range(1, 20301), 60)] + named, d)
        for ntx in FILES:
            harbour_check(hb, d, ntx, "after updates and deletes")
        run([zdbf, "pack", "ntx1.dbf"] + FILES, d)
        for ntx in FILES:
            harbour_check(hb, d, ntx, "after the pack")
            if our_walk(zdbf, d, ntx) != harbour_walk(hb, d, ntx):
                fail("the walk of %s after the pack differs from Harbour's" % ntx)
        # Made here.
        for name, expr in [("mk_name.ntx", "NAME"), ("mk_amt.ntx", "AMT"), ("mk_born.ntx", "BORN"),
                           ("mk_upper.ntx", "upper(NAME)"), ("mk_nb.ntx", "NAME+DTOS(BORN)")]:
            run([zdbf, "index", "create", "ntx1.dbf", name, expr], d)
            harbour_check(hb, d, name, "made by zdbf index create")
            if our_walk(zdbf, d, name) != harbour_walk(hb, d, name):
                fail("the walk of %s differs from Harbour's" % name)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
