#!/usr/bin/env python3
"""Key order under language drivers, with Free Pascal's TDbf as the oracle.

For Western (0x58, and 0x61, which holds letters of either case equal) and
Cyrillic drivers (0x26 DOS, 0xC9 Windows), TDbf writes a table of mixed-case
names with the tags NAME and NC (NAME+CITY) and a descending NDX file over N:
1. `zdbf index check` passes; zdbf walks the tags as TDbf does; `find
   --exact` finds the first record TDbf's order gives the key (under 0x61
   also for the key in another case); the descending NDX file is found in.
2. 40 appends of mixed-case names (the NDX file named with --index), a
   delete and a pack through zdbf: the check passes, TDbf walks every record
   of NAME and NC in the key order of tags it builds afresh on the same
   records, and the NDX file in descending order as a fresh one.
3. A tag and a descending NDX file zdbf makes are walked by TDbf in the
   order of fresh ones.
4. Under a driver byte whose order is not known the tags are read, and an
   append is refused with 5070 naming the driver, nothing written.
Exit status 1 also when fpc or the TDbf units are missing.
"""
import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TABLES = os.path.join(HERE, "..", "..", "src", "index", "collation_tables.inc")
# Driver, code page of the appended text (None: ASCII only), letters of the names.
DRIVERS = [(0x58, "cp1252", b"aAbBeEmMsSzZ" + bytes([0xC0, 0xE0, 0xC9, 0xE9, 0xD6, 0xF6, 0xDC, 0xFC, 0xDF])),
           (0x61, None, b"aAbBeEmMsSzZ"),
           (0x26, "cp866", b"aAmM" + bytes([0x80, 0xA0, 0x81, 0xA1, 0x8F, 0xAF, 0x9F, 0xEF, 0xF0, 0xF1])),
           (0xC9, "cp1251", b"aAmM" + bytes([0xC0, 0xE0, 0xC1, 0xE1, 0xA8, 0xB8, 0xDF, 0xFF]))]


def weights(driver):
    """The driver's weights from the collation tables (bytes when it has none)."""
    text = open(TABLES).read()
    m = re.search(r"\{0x%02X,\s*\{([^}]*)\}" % driver, text)
    if not m:
        return list(range(256))
    return [int(x) for x in m.group(1).replace(",", " ").split()]


def read_dbf(path):
    data = open(path, "rb").read()
    count, header, length = struct.unpack_from("<IHH", data, 4)
    rows = []
    for r in range(count):
        rec = data[header + r * length:header + (r + 1) * length]
        rows.append({"NAME": rec[1:13], "CITY": rec[13:21], "N": int(rec[21:32] or b"0")})
    return rows


def names(rng, letters, count):
    out = []
    for _ in range(count):
        n = bytes(rng.choice(letters) for _ in range(rng.randint(1, 4))) + b"%d" % rng.randint(0, 9)
        out.append((n, bytes(rng.choice(letters) for _ in range(3))))
    return out


def peer_walk(peer, d, index):
    out = subprocess.run([peer, "walk", d + "/", "t.dbf", index], check=True, capture_output=True, text=True,
                         timeout=120).stdout
    return [int(x) for x in out.split()]


def fresh_walk(peer, d, expr, kind):
    copy = d + "-fresh"
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(d, copy)
    for f in os.listdir(copy):
        if f.lower() == "fresh.ndx":
            os.remove(os.path.join(copy, f))
    out = subprocess.run([peer, "fresh", copy + "/", "t.dbf", expr, kind], check=True, capture_output=True,
                         text=True, timeout=120).stdout
    return [int(x) for x in out.split()]


def zdbf_walk(zdbf, table, tag):
    out = subprocess.run([zdbf, "index", "dump", table, tag], check=True, capture_output=True).stdout
    recs = []
    for line in out.split(b"\n"):
        if line.startswith(b"|"):
            recs.append(int(line.rsplit(b"| ", 1)[1]))
    return recs


def key(rows, expr, r):
    row = rows[r - 1]
    return row["N"] if expr == "N" else row["NAME"] + (row["CITY"] if expr == "NAME+CITY" else b"")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zdbf", required=True)
    ap.add_argument("--peer-source", required=True)
    args = ap.parse_args()
    zdbf = args.zdbf
    if shutil.which("fpc") is None:
        print("fpc is not installed (Debian packages fpc, fp-units-db, installed by the test command)")
        return 1
    work = tempfile.mkdtemp(prefix="collate-")
    problems = []
    try:
        build = subprocess.run(["fpc", "-O1", "-FE" + work, "-FU" + work, args.peer_source],
                               capture_output=True, text=True)
        peer = os.path.join(work, "collation_peer")
        if build.returncode != 0 or not os.path.exists(peer):
            print(build.stdout[-2000:], build.stderr[-2000:])
            return 1

        def run(*cmd, want=0, what=""):
            p = subprocess.run([zdbf, *cmd], capture_output=True)
            if p.returncode != want:
                problems.append(f"{what}: zdbf {' '.join(map(str, cmd))}: exit {p.returncode}: "
                                f"{(p.stdout + p.stderr).decode('latin-1').strip()[:300]}")
            return p

        for driver, codepage, letters in DRIVERS:
            what = f"driver 0x{driver:02X}"
            w = weights(driver)
            weigh = lambda b: bytes(w[x] for x in b)
            d = os.path.join(work, "d%02x" % driver)
            os.mkdir(d)
            table = os.path.join(d, "t.dbf")
            rng = random.Random(driver)
            listing = os.path.join(work, "names.txt")
            with open(listing, "w") as f:
                f.write("".join(f"{n.hex()} {c.hex()}\n" for n, c in names(rng, letters, 300)))
            subprocess.run([peer, "make", d + "/", "t.dbf", str(driver), listing], check=True, timeout=120)
            rows = read_dbf(table)

            # 1. TDbf's files read by zdbf.
            run("index", "check", table, what=what + ", TDbf's tags")
            run("index", "check", table, os.path.join(d, "n_desc.ndx"), what=what + ", TDbf's descending NDX")
            for tag in ("NAME", "NC"):
                if zdbf_walk(zdbf, table, tag) != peer_walk(peer, d, tag):
                    problems.append(f"{what}: zdbf and TDbf walk {tag} apart")
            walk = peer_walk(peer, d, "NAME")
            for r in (7, 150, 299):
                k = rows[r - 1]["NAME"].rstrip()
                variants = [k] + ([k.swapcase()] if driver == 0x61 and k.swapcase() != k else [])
                first = next(x for x in walk if weigh(rows[x - 1]["NAME"]) == weigh(k.ljust(12)))
                for v in variants:
                    p = run("find", table, "NAME", v.decode(codepage or "ascii"), "--exact", what=what + ", find")
                    if p.returncode == 0 and not p.stdout.startswith(b"%d|" % first) and \
                            not p.stdout.startswith(b"%d " % first):
                        problems.append(f"{what}: find --exact {v!r} gives {p.stdout[:40]!r}, TDbf's first is "
                                        f"record {first}")
            p = run("find", table, os.path.join(d, "n_desc.ndx"), "13", "--exact", what=what + ", descending NDX")
            if p.returncode == 0 and not p.stdout.startswith(b"13"):
                problems.append(f"{what}: find 13 in the descending NDX gives {p.stdout[:40]!r}")

            # 2. Changed through zdbf, walked by TDbf.
            for n, c in names(rng, letters, 40):
                enc = lambda b: b.decode(codepage) if codepage else b.decode("ascii")
                run("append", table, "NAME=" + enc(n), "CITY=" + enc(c), "N=%d" % rng.randint(1, 400), "--index",
                    os.path.join(d, "n_desc.ndx"), what=what + ", append")
            desc = [key(read_dbf(table), "N", r) for r in peer_walk(peer, d, "n_desc.ndx")]
            if len(desc) != 340 or desc != sorted(desc, reverse=True):
                problems.append(f"{what}: after appends TDbf walks {len(desc)} of 340 entries of the descending "
                                f"NDX, descending: {desc == sorted(desc, reverse=True)}")
            run("delete", table, "5", what=what + ", delete")
            run("pack", table, os.path.join(d, "n_desc.ndx"), what=what + ", pack")
            run("index", "check", table, what=what + ", after the changes")
            rows = read_dbf(table)
            for tag, expr, kind in (("NAME", "NAME", "tag"), ("NC", "NAME+CITY", "tag"),
                                    ("n_desc.ndx", "N", "desc")):
                theirs = peer_walk(peer, d, tag)
                fresh = fresh_walk(peer, d, expr, kind)
                if sorted(theirs) != list(range(1, len(rows) + 1)) or \
                        [key(rows, expr, r) for r in theirs] != [key(rows, expr, r) for r in fresh]:
                    problems.append(f"{what}: after the changes TDbf walks {tag} ({len(theirs)} of {len(rows)}) "
                                    f"out of the order of a fresh index")

            # 3. zdbf's own tag and descending NDX, walked by TDbf.
            run("index", "add-tag", table, "OURS", "NAME", what=what + ", add-tag")
            run("index", "create", table, os.path.join(d, "ours.ndx"), "N", "--descending",
                what=what + ", descending NDX")
            for tag, expr, kind in (("OURS", "NAME", "tag"), ("ours.ndx", "N", "desc")):
                theirs = peer_walk(peer, d, tag)
                fresh = fresh_walk(peer, d, expr, kind)
                if [key(rows, expr, r) for r in theirs] != [key(rows, expr, r) for r in fresh]:
                    problems.append(f"{what}: TDbf walks zdbf's {tag} out of the order of a fresh index")
        # 4. A driver whose order is not known: the tags are read, writes refused (5070), nothing written.
        d = os.path.join(work, "d58")
        data = bytearray(open(os.path.join(d, "t.dbf"), "rb").read())
        data[29] = 0xF0
        open(os.path.join(d, "t.dbf"), "wb").write(bytes(data))
        before = {f: open(os.path.join(d, f), "rb").read() for f in os.listdir(d)}
        p = run("append", os.path.join(d, "t.dbf"), "NAME=x", want=1, what="unknown driver")
        if b"5070" not in p.stderr or b"0xF0" not in p.stderr:
            problems.append(f"unknown driver: append says {p.stderr.strip()[:200]!r}")
        if {f: open(os.path.join(d, f), "rb").read() for f in os.listdir(d)} != before:
            problems.append("unknown driver: the refused append changed files")
        run("index", "dump", os.path.join(d, "t.dbf"), "NAME", what="unknown driver, dump")
        for p in problems:
            print(p)
        return 1 if problems else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
