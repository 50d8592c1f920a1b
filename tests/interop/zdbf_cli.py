#!/usr/bin/python3
"""zdbf as a command-line user expects it, and output that loses nothing.

    zdbf_cli.py --zdbf PATH --fixtures DIR

--version, help, one-line usage errors, '-' for standard input and output
(stdout is never truncated), index create refusing an existing file without
--force, find as dBASE's SEEK (prefix after UPPER(), --all, --near, dates in
both forms, --json), memo bytes as base64 in JSON and CSV and back through
import, --raw JSON that is UTF-8, blank typed values null, deleted records
left out of CSV and JSON unless --include-deleted, --quiet, and the messages
of index check, index tags and a full NDX. Exits 0 when every check holds.
"""
import argparse
import base64
import csv
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import dbfread

from checks import check, problems, report


class Tool:
    def __init__(self, zdbf, work):
        self.zdbf, self.work = zdbf, work

    def run(self, *argv, stdin=None):
        r = subprocess.run([self.zdbf] + list(argv), cwd=self.work, capture_output=True, input=stdin)
        return r.returncode, r.stdout, r.stderr.decode("utf-8", "replace")

    def ok(self, *argv, stdin=None):
        rc, out, err = self.run(*argv, stdin=stdin)
        check(rc == 0, f"zdbf {' '.join(argv)} exited {rc}: {err.strip()}")
        return out

    def path(self, name):
        return os.path.join(self.work, name)


def write_dbf(path, version, fields, rows, deleted=(), backlink=False):
    """A table of fixed-width fields [(name, type, length)] and rows of bytes."""
    record_length = 1 + sum(f[2] for f in fields)
    header_length = 32 + 32 * len(fields) + 1 + (263 if backlink else 0)
    out = bytearray(struct.pack("<BBBBIHH", version, 124, 1, 1, len(rows), header_length, record_length))
    out += bytes(20)
    offset = 1
    for name, kind, length in fields:
        d = bytearray(32)
        d[0:len(name)] = name.encode()
        d[11] = ord(kind)
        struct.pack_into("<I", d, 12, offset)
        d[16] = length
        out += d
        offset += length
    out += b"\r" + (bytes(263) if backlink else b"")
    for i, row in enumerate(rows):
        out += (b"*" if i in deleted else b" ") + b"".join(row)
    out += b"\x1a"
    with open(path, "wb") as f:
        f.write(out)


# ---- conventions ---------------------------------------------------------------------------
def check_conventions(tool):
    rc, out, err = tool.run("--version")
    check(rc == 0 and out.decode().startswith("zdbf ") and out.decode().strip().split()[1][0].isdigit(),
          f"--version: {rc} {out!r} {err!r}")
    rc, out, _ = tool.run("help", "find")
    check(rc == 0 and out.decode().startswith("usage: zdbf find"), f"help find: {rc} {out[:60]!r}")
    rc, out, _ = tool.run("help")
    check(rc == 0 and b"exit status" in out, "help: no exit status table")
    tool.ok("create", "c.dbf", "NAME:C:10,BORN:D", "--no-production-index")
    # A usage error is one line with a pointer to the help, exit 2.
    for argv in (["dump"], ["find", "c.dbf", "x"], ["dump", "c.dbf", "--bogus"], ["frob"], ["index"],
                 ["index", "nope", "c.dbf"], ["export", "c.dbf", "x.csv"], ["help", "frob"],
                 ["find", "c.dbf", "x.ndx", "k", "--near", "--all"]):
        rc, out, err = tool.run(*argv)
        check(rc == 2 and err.count("\n") == 1 and "help" in err and out == b"",
              f"zdbf {' '.join(argv)}: usage error {rc} {err!r}")
    # Standard input and output.
    rc, _, err = tool.run("import", "c.dbf", "-", "--csv", stdin=b"NAME,BORN\r\nAnn,2018-06-11\r\nBob,20190102\r\n")
    check(rc == 0, f"import from a pipe: {rc} {err!r}")
    out = tool.ok("export", "c.dbf", "-", "--csv")
    check(out == b"NAME,BORN\r\nAnn,20180611\r\nBob,20190102\r\n", f"export to standard output: {out!r}")
    check(not os.path.exists(tool.path("-")), "export made a file named '-'")
    # Output already in a redirected file stays: standard output is not truncated.
    with open(tool.path("both.txt"), "wb") as f:
        f.write(b"before\n")
        f.flush()
        subprocess.run([tool.zdbf, "export", "c.dbf", "-", "--delimiter", ","], cwd=tool.work, stdout=f, check=True)
    check(open(tool.path("both.txt"), "rb").read().startswith(b"before\nAnn"), "export - truncated standard output")
    out = tool.ok("dump", "-", "--json", stdin=open(tool.path("c.dbf"), "rb").read())
    check([json.loads(l)["NAME"] for l in out.splitlines()] == ["Ann", "Bob"], f"dump - : {out!r}")
    # A named pipe is read as standard input is.
    fifo = tool.path("in.fifo")
    os.mkfifo(fifo)
    feeder = subprocess.Popen(["/bin/sh", "-c", f"printf 'NAME\\nCy\\n' > '{fifo}'"])
    tool.ok("import", "c.dbf", "in.fifo", "--csv")
    feeder.wait()
    check([r["NAME"] for r in dbfread.DBF(tool.path("c.dbf"))] == ["Ann", "Bob", "Cy"], "import from a FIFO")
    # index create replaces a file only with --force.
    tool.ok("index", "create", "c.dbf", "n.ndx", "NAME")
    before = open(tool.path("n.ndx"), "rb").read()
    rc, _, err = tool.run("index", "create", "c.dbf", "n.ndx", "BORN")
    check(rc == 1 and "--force" in err and open(tool.path("n.ndx"), "rb").read() == before,
          f"index create over an existing NDX: {rc} {err!r}")
    tool.ok("index", "create", "c.dbf", "n.ndx", "BORN", "--force")
    check(open(tool.path("n.ndx"), "rb").read() != before, "index create --force left the old index")
    # Dates in both forms, in find as in import and append.
    for key in ("2018-06-11", "20180611"):
        rc, out, err = tool.run("find", "c.dbf", "n.ndx", key)
        check(rc == 0 and out.startswith(b"1 "), f"find date {key}: {rc} {out!r} {err!r}")
    rc, _, err = tool.run("find", "c.dbf", "n.ndx", "2018-13-01")
    check(rc == 2 and "YYYY-MM-DD" in err, f"find of a bad date: {rc} {err!r}")
    # A dBASE IV date tag (its keys are day numbers) is searched by date as well.
    tool.ok("create", "d4.dbf", "NAME:C:5,BORN:D")
    for name, born in (("Ann", "2018-06-11"), ("Bob", "1999-12-31"), ("Cy", "2018-06-11")):
        tool.ok("append", "d4.dbf", f"NAME={name}", f"BORN={born}")
    tool.ok("index", "add-tag", "d4.dbf", "BYBORN", "BORN")
    for key, status, want in (("2018-06-11", 0, [b"1 ", b"3 "]), ("19991231", 0, [b"2 "]), ("2000-01-01", 1, []),
                              ("2018-13-01", 2, []), ("abc", 2, [])):
        rc, out, err = tool.run("find", "d4.dbf", "BYBORN", key, "--all")
        check(rc == status and [l[:2] for l in out.splitlines(True)] == want,
              f"find {key} in a dBASE IV date tag: {rc} {out!r} {err!r}")
    # --quiet: no warnings.
    tool.ok("create", "w.dbf", "A:C:3")
    os.remove(tool.path("w.mdx"))
    _, _, err = tool.run("dump", "w.dbf")
    check("warning 10" in err, f"no warning without --quiet: {err!r}")
    rc, _, err = tool.run("--quiet", "dump", "w.dbf")
    check(rc == 0 and err == "", f"--quiet dump: {rc} {err!r}")
    rc, _, err = tool.run("dump", "w.dbf", "-q")
    check(rc == 0 and err == "", f"dump -q: {rc} {err!r}")
    # info --json.
    info = json.loads(tool.ok("info", "c.dbf", "--json"))
    check(info["records"] == 3 and [f["name"] for f in info["fields"]] == ["NAME", "BORN"] and
          info["memo_file"] is None and info["version"] == "0x03", f"info --json: {info}")


# ---- find as SEEK -------------------------------------------------------------------------
DEVELOPERS = ["\u00c5kesoft", "Sierra On-Line", "Id Software", "sierra", "Sierra", "SIERRA Entertainment",
              "Sierpinski", "Zed"]


def check_find(tool):
    tool.ok("create", "games.dbf", "DEVNAME:C:24,YEAR:N:4", "--codepage", "1252", "--no-production-index")
    for i, name in enumerate(DEVELOPERS):
        tool.ok("append", "games.dbf", f"DEVNAME={name}", f"YEAR={1990 + i}")
    tool.ok("index", "create", "games.dbf", "devnameu.ndx", "UPPER(DEVNAME)")
    sierra = sorted([n for n in DEVELOPERS if n.upper().startswith("SIERRA")], key=lambda n: n.upper())

    def names(out):
        return [l.split("|")[1].rstrip() for l in out.decode().splitlines()]

    cases = [  # argv after the index, exit status, names printed
        (["sierra"], 0, None),
        (["SIERRA", "--all"], 0, sierra),
        (["sierra on", "--all"], 0, ["Sierra On-Line"]),
        (["sierrx"], 1, []),
        (["sierrx", "--near"], 0, ["ZED"]),
        (["\u00e5ke"], 1, []),  # UPPER() changes ASCII letters alone, as the index made its keys
        (["\u00c5ke"], 0, ["\u00c5kesoft"]),
        (["SIERRA ENTERTAINMENT", "--exact"], 0, ["SIERRA Entertainment"]),
        (["SIERRA ENT", "--exact"], 1, []),
    ]
    for argv, status, want in cases:
        rc, out, err = tool.run("find", "games.dbf", "devnameu.ndx", *argv)
        label = "find " + " ".join(argv)
        check(rc == status, f"{label}: exit {rc}, expected {status} ({err.strip()})")
        got = names(out)
        if want is None:
            check(len(got) == 1 and got[0].upper() == "SIERRA", f"{label}: printed {got}")
        elif want == ["ZED"]:
            check(got == ["Zed"], f"{label}: printed {got}")
        else:
            check(got == want, f"{label}: printed {got}")
    out = tool.ok("find", "games.dbf", "devnameu.ndx", "sierra on", "--json")
    check(json.loads(out)["DEVNAME"] == "Sierra On-Line" and json.loads(out)["YEAR"] == 1991, f"find --json: {out!r}")
    # Numbers match by value.
    tool.ok("index", "create", "games.dbf", "year.ndx", "YEAR")
    rc, out, _ = tool.run("find", "games.dbf", "year.ndx", "1992.0")
    check(rc == 0 and names(out) == ["Id Software"], f"find a number by value: {rc} {out!r}")
    rc, _, _ = tool.run("find", "games.dbf", "year.ndx", "199")
    check(rc == 1, f"find of a number no key has: {rc}")


# ---- lossless output ------------------------------------------------------------------------
def check_binary_memos(tool, fixtures):
    for ext in (".dbf", ".dbt"):
        shutil.copy(os.path.join(fixtures, "php_dbase3_binary" + ext), tool.path("pic" + ext))
        os.chmod(tool.path("pic" + ext), 0o644)
    rows = [json.loads(l) for l in tool.ok("dump", "pic.dbf", "--json").splitlines()]
    images = [base64.b64decode(r["IMAGE"]["base64"], validate=True) if isinstance(r["IMAGE"], dict) else None
              for r in rows]
    check(images[0] is not None and images[0].startswith(b"\xff\xd8\xff") and images[0].endswith(b"\xff\xd9"),
          f"IMAGE of record 1 is not the whole JPEG: {images[0][:8] if images[0] else rows[0]['IMAGE']!r}")
    # Each value is the memo's bytes up to the dBASE III end mark (1A 1A).
    dbt = open(tool.path("pic.dbt"), "rb").read()
    for r, image in zip(dbfread.DBF(tool.path("pic.dbf"), raw=True), images):
        start = int(r["IMAGE"]) * 512
        check(image == dbt[start:dbt.index(b"\x1a\x1a", start)], f"IMAGE of {r['NAME']!r} differs from the memo file")
    check(all(isinstance(r["BIO"], str) for r in rows), "a text memo came out as base64")
    # --raw: the output stays UTF-8.
    raw = tool.ok("dump", "pic.dbf", "--json", "--raw")
    check([json.loads(l.decode("utf-8")) for l in raw.splitlines()] == rows, "dump --json --raw differs")
    # CSV: base64:..., read back by import into an empty copy, byte for byte.
    tool.ok("export", "pic.dbf", "pic.csv", "--csv")
    text = open(tool.path("pic.csv"), "rb").read()
    check(b"base64:/9j/" in text and b"\xff\xd8" not in text, "export --csv: IMAGE not as base64")
    dumped = tool.ok("dump", "pic.dbf", "--csv")
    check(dumped == text, "dump --csv and export --csv differ")
    tool.ok("create", "back.dbf", "--like", "pic.dbf")
    tool.ok("import", "back.dbf", "pic.csv", "--csv")
    back = [json.loads(l) for l in tool.ok("dump", "back.dbf", "--json").splitlines()]
    check([r["IMAGE"] for r in back] == [r["IMAGE"] for r in rows] and
          [r["BIO"] for r in back] == [r["BIO"] for r in rows], "CSV round trip lost memo bytes")
    # A text memo that starts like base64 comes back as that text.
    tool.ok("append", "back.dbf", "NAME=tricky", "BIO=base64:QUJD")
    tool.ok("export", "back.dbf", "b2.csv", "--csv")
    tool.ok("create", "back2.dbf", "--like", "pic.dbf")
    tool.ok("import", "back2.dbf", "b2.csv", "--csv")
    got = [r["BIO"] for r in dbfread.DBF(tool.path("back2.dbf"), char_decode_errors="replace")][-1]
    check(got == "base64:QUJD", f"a text memo 'base64:QUJD' came back as {got!r}")


def check_raw_and_blanks(tool):
    # Bytes that are no UTF-8 (a lead byte past F4, an overlong form, a
    # surrogate), beside valid UTF-8: --raw JSON stays UTF-8.
    value = b"\xf5\x80\x80 \xc0\xaf \xed\xa0\x80 \xc3\xa9 ok"
    write_dbf(tool.path("raw.dbf"), 0x03, [("T", "C", 20)], [[value.ljust(20)]])
    out = tool.ok("dump", "raw.dbf", "--json", "--raw")
    try:
        got = json.loads(out.decode("utf-8", "strict"))["T"]
        check(got.endswith("\u00e9 ok") and got.startswith("\u00f5\u0080\u0080 "), f"--raw JSON value {got!r}")
    except (UnicodeDecodeError, ValueError) as e:
        check(False, f"dump --json --raw is not UTF-8 JSON: {e}: {out!r}")
    # Visual FoxPro: a blank datetime, currency and integer are null like a blank date.
    fields = [("N", "C", 4), ("T", "T", 8), ("D", "D", 8), ("Y", "Y", 8), ("I", "I", 4)]
    stamp = struct.pack("<ii", 2458281, 3600000)  # 2018-06-11 01:00:00
    rows = [[b"set ", stamp, b"20180611", struct.pack("<q", 15000), struct.pack("<i", 7)],
            [b"none", bytes(8), b"        ", bytes(8), bytes(4)]]
    write_dbf(tool.path("vfp.dbf"), 0x30, fields, rows, backlink=True)
    got = [json.loads(l) for l in tool.ok("dump", "vfp.dbf", "--json").splitlines()]
    check(got[0]["T"] is not None and got[0]["T"].startswith("2018-06-11") and got[0]["D"] == "2018-06-11",
          f"datetime shown as {got[0]}")
    check(got[1]["T"] is None and got[1]["D"] is None, f"blank datetime and date: {got[1]}")


def check_deleted(tool):
    tool.ok("create", "del.dbf", "NAME:C:8,N:N:3", "--no-production-index")
    for name in ("live1", "gone", "live2"):
        tool.ok("append", "del.dbf", f"NAME={name}")
    tool.ok("delete", "del.dbf", "2")
    out = tool.ok("export", "del.dbf", "-", "--csv")
    check(out == b"NAME,N\r\nlive1,\r\nlive2,\r\n", f"export --csv wrote deleted records: {out!r}")
    out = tool.ok("export", "del.dbf", "all.csv", "--csv", "--include-deleted")
    rows = list(csv.reader(io.StringIO(open(tool.path("all.csv"), newline="").read())))
    check(rows == [["NAME", "N", "_deleted"], ["live1", "", "false"], ["gone", "", "true"], ["live2", "", "false"]],
          f"export --csv --include-deleted: {rows}")
    json_out = [json.loads(l) for l in tool.ok("dump", "del.dbf", "--json").splitlines()]
    check([r["NAME"] for r in json_out] == ["live1", "live2"] and "_deleted" not in json_out[0],
          f"dump --json: {json_out}")
    # The _deleted column comes back as the deletion mark.
    tool.ok("create", "del2.dbf", "--like", "del.dbf")
    tool.ok("import", "del2.dbf", "all.csv", "--csv")
    t = dbfread.DBF(tool.path("del2.dbf"), load=True)
    check([r["NAME"] for r in t.records] == ["live1", "live2"] and [r["NAME"] for r in t.deleted] == ["gone"],
          "import of _deleted did not mark the record deleted")
    # Delimited export keeps every record, as it always did.
    out = tool.ok("export", "del.dbf", "-", "--delimiter", ",")
    check(out.count(b"\r\n") == 3, f"export --delimiter: {out!r}")


# ---- messages -------------------------------------------------------------------------------
def check_messages(tool):
    # index check judges what it is asked: a missing production index is
    # only a warning for an NDX named.
    tool.ok("create", "m.dbf", "NAME:C:8")
    tool.ok("append", "m.dbf", "NAME=a")
    tool.ok("index", "create", "m.dbf", "m.ndx", "NAME")
    os.remove(tool.path("m.mdx"))
    rc, out, err = tool.run("index", "check", "m.dbf", "m.ndx")
    check(rc == 0 and out == b"m.ndx: ok\n", f"index check of an NDX beside a missing MDX: {rc} {out!r} {err!r}")
    rc, _, _ = tool.run("index", "check", "m.dbf")
    check(rc == 1, f"index check of the table with its MDX missing exited {rc}")
    # A production index without tags: index tags and index check agree.
    tool.ok("create", "e.dbf", "NAME:C:8")
    tool.ok("index", "add-tag", "e.dbf", "NAME", "NAME")
    tool.ok("index", "drop-tag", "e.dbf", "NAME")
    rt, _, et = tool.run("index", "tags", "e.dbf")
    rcheck, _, ec = tool.run("index", "check", "e.dbf")
    check(rt == rcheck == 0 and "no tags" in et and "no tags" in ec,
          f"MDX without tags: tags {rt} {et!r}, check {rcheck} {ec!r}")
    # A full NDX says why: its block numbers end at 65535.
    n = 300000
    write_dbf(tool.path("big.dbf"), 0x03, [("K", "C", 100)], [[b"%099d " % i] for i in range(n)])
    rc, _, err = tool.run("index", "create", "big.dbf", "big.ndx", "K")
    check(rc == 1 and "5050" in err and "65535" in err, f"full NDX: {rc} {err!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zdbf", required=True)
    parser.add_argument("--fixtures", required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zdbf-cli-")
    try:
        tool = Tool(os.path.abspath(args.zdbf), work)
        for step in (check_conventions, check_find, lambda t: check_binary_memos(t, args.fixtures),
                     check_raw_and_blanks, check_deleted, check_messages):
            step(tool)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report()


if __name__ == "__main__":
    sys.exit(main())
