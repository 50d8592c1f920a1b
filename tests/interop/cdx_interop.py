#!/usr/bin/python3
"""FoxPro compound indexes (CDX) against Harbour's DBFCDX as writer and reader.

    cdx_interop.py --zdbf PATH --harbour DIR --foxprodb DIR

Harbour's `mkcdx` writes tables with structural CDX files (8 tags over
20,000 records, a 5-level tag over 200,000, a Visual FoxPro table with I, Y
and T keys); Visual FoxPro's own files come from DIR given as --foxprodb.
For every tag: `zdbf index tags` lists it, `zdbf index check` passes, the
walk of `zdbf dump --index TAG` equals Harbour's `ixwalk`, and `zdbf find`
gives the record Harbour's seek finds. Then zdbf imports, updates, deletes
and packs the 8-tag table, and Harbour's `ixcheck` must pass on every tag
(before and after the pack) and its walk of NAME equal ours; add-tag and
drop-tag on a Visual FoxPro table python3-dbf wrote make a structural CDX
Harbour's check passes; `zdbf create --like` of the 8-tag table makes a
CDX with the same tags (Harbour's check passes, before and after imports),
and with --drop leaves out the tags of the dropped column, saying so. Exits 0 when all holds, 1 otherwise; the Harbour
programs are needed (in ../shared/tools beside the repository).
"""
import argparse
import datetime
import os
import random
import shutil
import subprocess
import sys
import tempfile

FAILURES = []


def fail(what):
    FAILURES.append(what)
    print("FAIL:", what)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, errors="replace", **kw)


class Tools:
    def __init__(self, zdbf, harbour):
        self.zdbf = zdbf
        self.harbour = harbour

    def z(self, *args):
        return run([self.zdbf] + list(args))

    def hb(self, program, *args):
        return run([os.path.join(self.harbour, program)] + list(args))

    def our_walk(self, table, tag):
        r = self.z("dump", table, "--index", tag)
        if r.returncode != 0:
            return None
        return [int(line.split()[0]) for line in r.stdout.splitlines() if line.strip()]

    def their_walk(self, table, tag):
        r = self.hb("ixwalk", table, "DBFCDX", tag)
        if r.returncode != 0:
            return None
        return [int(x) for x in r.stdout.split()]

    def their_check(self, table, tag):
        r = self.hb("ixcheck", table, "DBFCDX", tag)
        return r.returncode == 0, r.stdout


def tags_of(tools, table):
    r = tools.z("index", "tags", table)
    if r.returncode != 0:
        fail(f"index tags {table}: {r.stderr.strip()}")
        return []
    return [line.split()[0] for line in r.stdout.splitlines() if line.strip()]


def check_table(tools, table, expected_tags, seeks=(), harbour_reads=True):
    name = os.path.basename(table)
    tags = tags_of(tools, table)
    if sorted(tags) != sorted(expected_tags):
        fail(f"{name}: tags {tags}, expected {expected_tags}")
    r = tools.z("index", "check", table)
    if r.returncode != 0:
        fail(f"{name}: index check: {r.stdout[-400:]} {r.stderr[-400:]}")
    if not harbour_reads:
        return
    for tag in tags:
        ours, theirs = tools.our_walk(table, tag), tools.their_walk(table, tag)
        if ours is None or theirs is None or ours != theirs:
            fail(f"{name} {tag}: walk differs from Harbour's "
                 f"({None if ours is None else len(ours)} / {None if theirs is None else len(theirs)} entries)")
    for tag, key in seeks:
        r = tools.hb("ixwalk", table, "DBFCDX", tag, key)
        words = r.stdout.split()
        if len(words) != 2 or words[0] != "FOUND":
            fail(f"{name} {tag}: Harbour does not find {key!r}: {r.stdout.strip()}")
            continue
        f = tools.z("find", table, tag, key)
        got = f.stdout.split()[0] if f.returncode == 0 and f.stdout.strip() else None
        if got != words[1]:
            fail(f"{name} {tag}: find {key!r} gives {got}, Harbour {words[1]}")


def harbour_checks(tools, table, tags, when):
    for tag in tags:
        ok, out = tools.their_check(table, tag)
        if not ok:
            fail(f"{os.path.basename(table)} {tag} {when}: Harbour's check fails:\n{out[-800:]}")


def write_scenario(tools, work):
    table = os.path.join(work, "cdx1.dbf")
    rnd = random.Random(7)
    lines = ["NAME,CITY,AMT,QTY,BORN,OK"]
    for i in range(300):
        lines.append("%s,%s,%.2f,%d,%04d%02d%02d,%s" % (
            rnd.choice(["Anna", "Bea", "Zed", "Otto", "Ulf"]) + " N%d" % i,
            rnd.choice(["Berlin", "Kiel", "Zwickau", "AACHEN", "", "Neustadt"]),
            rnd.uniform(-100, 9000), rnd.randint(-1000, 19000),
            rnd.randint(1930, 2020), rnd.randint(1, 12), rnd.randint(1, 28), rnd.choice("TF")))
    csv = os.path.join(work, "in.csv")
    with open(csv, "w") as f:
        f.write("\n".join(lines) + "\n")
    r = tools.z("import", table, csv, "--csv")
    if r.returncode != 0:
        fail(f"import: {r.stderr.strip()}")
    for rec in (1, 5, 77, 1000, 15000, 20001, 20100, 20299):
        r = tools.z("update", table, str(rec), f"NAME=Upd {rec}", f"CITY=Newcity{rec % 7}",
                    f"AMT={rec % 9000}.5", f"QTY={rec}")
        if r.returncode != 0:
            fail(f"update {rec}: {r.stderr.strip()}")
    r = tools.z("delete", table, "10", "20", "30", "20005", "20200")
    if r.returncode != 0:
        fail(f"delete: {r.stderr.strip()}")
    r = tools.z("undelete", table, "20")
    if r.returncode != 0:
        fail(f"undelete: {r.stderr.strip()}")
    tags = ["NAME", "UNAME", "AMT", "BORN", "CN", "QTYD", "UCITY", "BIG"]
    harbour_checks(tools, table, tags, "after imports, updates and deletes")
    r = tools.z("pack", table)
    if r.returncode != 0:
        fail(f"pack: {r.stderr.strip()}")
    harbour_checks(tools, table, tags, "after pack")
    if tools.our_walk(table, "NAME") != tools.their_walk(table, "NAME"):
        fail("cdx1 NAME: walk after pack differs from Harbour's")
    r = tools.z("index", "check", table)
    if r.returncode != 0:
        fail(f"cdx1 after pack: index check: {r.stdout[-400:]}")


def like_scenario(tools, work):
    source = os.path.join(work, "cdx1.dbf")
    table = os.path.join(work, "like1.dbf")
    r = tools.z("create", table, "--like", source)
    if r.returncode != 0:
        fail(f"create --like: {r.stderr.strip()}")
        return
    theirs, ours = tools.z("index", "tags", source).stdout, tools.z("index", "tags", table).stdout
    if sorted(theirs.splitlines()) != sorted(ours.splitlines()):
        fail(f"create --like: tags\n{ours}differ from the source's\n{theirs}")
    tags = ["NAME", "UNAME", "AMT", "BORN", "CN", "QTYD", "UCITY", "BIG"]
    harbour_checks(tools, table, tags, "after create --like")
    csv = os.path.join(work, "like.csv")
    with open(csv, "w") as f:
        f.write("NAME,CITY,AMT,QTY,BORN,OK\n")
        for i in range(200):
            f.write("Name%03d,City%d,%d.25,%d,%04d0101,T\n" % ((i * 37) % 200, i % 9, i * 60 - 900, i - 50, 1950 + i % 60))
    r = tools.z("import", table, csv, "--csv")
    if r.returncode != 0:
        fail(f"import into the --like table: {r.stderr.strip()}")
    harbour_checks(tools, table, tags, "after create --like and an import")
    if tools.our_walk(table, "QTYD") != tools.their_walk(table, "QTYD"):
        fail("like1 QTYD: walk differs from Harbour's")
    dropped = os.path.join(work, "like2.dbf")
    r = tools.z("create", dropped, "--like", source, "--drop", "CITY")
    if r.returncode != 0 or "CN, UCITY" not in r.stderr:
        fail(f"create --like --drop CITY: {r.returncode} {r.stderr.strip()}")
    if sorted(tags_of(tools, dropped)) != sorted(t for t in tags if t not in ("CN", "UCITY")):
        fail("create --like --drop CITY: tags left differ")


def add_tag_scenario(tools, work):
    import dbf
    path = os.path.join(work, "pv.dbf")
    t = dbf.Table(path, "name C(20); qty I; born D; city C(12)", dbf_type="vfp")
    t.open(dbf.READ_WRITE)
    for i in range(700):
        t.append(("N%03d" % ((i * 37) % 500), i * 7 - 300, datetime.date(1990 + i % 30, 1 + i % 12, 1 + i % 28),
                  ["Rome", "Oslo", "Bern"][i % 3]))
    t.close()
    made = {"NAME": "name", "QTY": "qty", "BORN": "born", "UN": "UPPER(name)", "CN": "city+name",
            "BIG": "qty FOR qty > 1000"}
    for tag, expr in made.items():
        r = tools.z("index", "add-tag", path, tag, expr)
        if r.returncode != 0:
            fail(f"add-tag {tag}: {r.stderr.strip()}")
    with open(path, "rb") as f:
        f.seek(28)
        if f.read(1)[0] & 1 == 0:
            fail("add-tag left byte 28 without the structural CDX flag")
    harbour_checks(tools, path, list(made), "after add-tag")
    r = tools.z("index", "drop-tag", path, "QTY")
    if r.returncode != 0:
        fail(f"drop-tag: {r.stderr.strip()}")
    left = [t for t in made if t != "QTY"]
    if sorted(tags_of(tools, path)) != sorted(left):
        fail("drop-tag: tags left differ")
    harbour_checks(tools, path, left, "after drop-tag")
    r = tools.z("append", path, "name=Zed", "qty=5000", "born=20200101", "city=Kiel")
    if r.returncode != 0:
        fail(f"append after add-tag: {r.stderr.strip()}")
    harbour_checks(tools, path, left, "after an append")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zdbf", required=True)
    ap.add_argument("--harbour", required=True)
    ap.add_argument("--foxprodb", required=True)
    a = ap.parse_args()
    if not os.path.isfile(os.path.join(a.harbour, "mkcdx")):
        print(f"this test needs Harbour's programs in ../shared/tools/harbour beside the repository "
              f"(looked in {a.harbour})")
        return 1
    tools = Tools(a.zdbf, a.harbour)
    work = tempfile.mkdtemp(prefix="cdx_interop_")
    try:
        r = tools.hb("mkcdx", work)
        if r.returncode != 0:
            print("mkcdx failed:", r.stdout, r.stderr)
            return 1
        check_table(tools, os.path.join(work, "cdx1.dbf"),
                    ["NAME", "UNAME", "AMT", "BORN", "CN", "QTYD", "UCITY", "BIG"],
                    seeks=[("NAME", "Anna"), ("UNAME", "ANNA"), ("QTYD", "0"), ("QTYD", "-5"), ("BORN", "19800101"),
                           ("CN", "Kiel"), ("UCITY", "Kiel"), ("AMT", "3058.70")])
        check_table(tools, os.path.join(work, "cdx2.dbf"), ["NAME"])
        check_table(tools, os.path.join(work, "vfp1.dbf"), ["ID", "PRICE", "STAMP", "NAME"])
        # Visual FoxPro's own files (Harbour wants lower-case names beside the
        # table; it cannot compile a key naming a database's long column name).
        fox = os.path.join(work, "foxprodb")
        os.mkdir(fox)
        for n in os.listdir(a.foxprodb):
            shutil.copy(os.path.join(a.foxprodb, n), os.path.join(fox, n.lower()))
        check_table(tools, os.path.join(fox, "calls.dbf"), ["CALL_ID", "CONTACT_ID"], seeks=[("CALL_ID", "3")])
        check_table(tools, os.path.join(fox, "setup.dbf"), ["KEY_NAME"])
        check_table(tools, os.path.join(fox, "contacts.dbf"), ["CONTACT_ID", "TYPE_ID"], harbour_reads=False)
        check_table(tools, os.path.join(fox, "types.dbf"), ["TYPE_ID"], harbour_reads=False)
        like_scenario(tools, work)
        write_scenario(tools, work)
        add_tag_scenario(tools, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("cdx interop:", "ok" if not FAILURES else f"{len(FAILURES)} failures")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
