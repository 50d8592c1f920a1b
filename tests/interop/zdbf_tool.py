#!/usr/bin/python3
"""The zdbf commands a user reaches for, checked through files and other readers.

    zdbf_tool.py --zdbf PATH

Record edits (append, update, delete, undelete) read back by dbfread with
`zdbf index check` passing on the production index and on NDX files named
with --index; `dump --json` read by Python's json and `dump --csv` by its csv
module; checked import with refusals by line number and field; find --exact
and its exit statuses; outputs that are never overwritten without --force;
messages and exit codes of the errors. Exits 0 when every check holds, 1
otherwise (each failed check is listed).
"""
import argparse
import csv
import datetime
import io
import json
import os
import pty
import select
import subprocess
import sys
import tempfile
import time

import dbfread

SCHEMA = "NAME:C:10,AGE:N:3,BAL:N:8:2,BORN:D,OK:L,NOTE:M"
from checks import check, problems, report


class Tool:
    def __init__(self, zdbf, work):
        self.zdbf = zdbf
        self.work = work

    def run(self, *argv, stdin=None):
        """(exit status, stdout, stderr) of zdbf run in the work directory."""
        r = subprocess.run([self.zdbf] + list(argv), cwd=self.work, capture_output=True, input=stdin)
        return r.returncode, r.stdout.decode("latin-1"), r.stderr.decode("latin-1")

    def ok(self, *argv):
        rc, out, err = self.run(*argv)
        check(rc == 0, f"zdbf {' '.join(map(str, argv))} exited {rc}: {err.strip()}")
        return out

    def path(self, name):
        return os.path.join(self.work, name)


def records(path):
    """Every record (deleted ones too) as dbfread reads it: (deleted, dict)."""
    table = dbfread.DBF(path, load=True, char_decode_errors="replace")
    rows = [(False, dict(r)) for r in table.records] + [(True, dict(r)) for r in table.deleted]
    return rows, table


def live_values(path):
    table = dbfread.DBF(path, char_decode_errors="replace")
    return [dict(r) for r in table]


def index_ok(tool, table, *indexes):
    rc, out, err = tool.run("index", "check", table, *indexes)
    return check(rc == 0, f"index check {table} {' '.join(indexes)}: {rc} {out.strip()} {err.strip()}")


def clean_messages(label, err):
    """A message ends with one line end: no blank line, nothing after."""
    check(err == "" or (err.endswith("\n") and "\n\n" not in err), f"{label}: stray blank line in {err!r}")


# ---- record edits -------------------------------------------------------------------
def check_edits(tool, layout):
    table = f"edit_{layout}.dbf"
    tool.ok("create", table, SCHEMA, f"--{layout}")
    if layout == "memo4":
        tool.ok("index", "add-tag", table, "NAME", "NAME")
        tool.ok("index", "add-tag", table, "AGE", "AGE")
    tool.ok("index", "create", table, "bal.ndx", "BAL", "--force")
    nd = ["--index", "bal.ndx"]
    numbers = [tool.ok("append", table, "NAME=Ann", "AGE=31", "BAL=12.345", "BORN=2001-02-03", "OK=y",
                       "NOTE=first\nmemo", *nd).strip(),
               tool.ok("append", table, "name=Bob", "BORN=19991231", "OK=F", *nd).strip(),
               tool.ok("append", table, "NAME=Cy", "AGE=-7", "BAL=-0.5", "NOTE=" + "x" * 700, *nd).strip()]
    check(numbers == ["1", "2", "3"], f"{layout}: append printed {numbers}")
    tool.ok("update", table, "2", "AGE=44", "BAL=99999.99", "NOTE=second memo", *nd)
    tool.ok("update", table, "1", "NAME=Abe", "OK=?", *nd)
    tool.ok("delete", table, "3", "1", *nd)
    tool.ok("undelete", table, "1", *nd)
    rows, _ = records(tool.path(table))
    if layout == "memo4":
        # dbfread takes a dBASE IV length word for the text length; this
        # library's count the 8 block header bytes, as dBASE IV's do, and
        # 8 zero bytes follow every text.
        for _, row in rows:
            if isinstance(row["NOTE"], str) and row["NOTE"].endswith("\0" * 8):
                row["NOTE"] = row["NOTE"][:-8]
    want = [
        (False, {"NAME": "Abe", "AGE": 31, "BAL": 12.35, "BORN": datetime.date(2001, 2, 3), "OK": None,
                 "NOTE": "first\nmemo"}),
        (False, {"NAME": "Bob", "AGE": 44, "BAL": 99999.99, "BORN": datetime.date(1999, 12, 31), "OK": False,
                 "NOTE": "second memo"}),
        (True, {"NAME": "Cy", "AGE": -7, "BAL": -0.5, "BORN": None, "OK": None, "NOTE": "x" * 700}),
    ]
    check(rows == want, f"{layout}: dbfread reads {rows}")
    if layout == "memo4":  # a table without indexes has nothing to check: exit 1
        index_ok(tool, table)
    index_ok(tool, table, "bal.ndx")
    # The deleted record goes with pack; indexes and memo file follow.
    tool.ok("pack", table, "bal.ndx")
    check([r["NAME"] for r in live_values(tool.path(table))] == ["Abe", "Bob"], f"{layout}: after pack")
    index_ok(tool, table, "bal.ndx")
    rc, out, _ = tool.run("find", table, "bal.ndx", "99999.99", "--exact")
    check(rc == 0 and "second memo" in out, f"{layout}: find of the updated key: {rc} {out!r}")


EDIT_ERRORS = [
    # argv, exit status, text stderr holds
    (["append", "e.dbf", "NOPE=1"], 1, "e.dbf: no field named 'NOPE'"),
    (["append", "e.dbf", "AGE=1000"], 1, "field AGE: number too wide"),
    (["append", "e.dbf", "AGE=x"], 1, "field AGE: not a number"),
    (["append", "e.dbf", "BORN=20230229"], 1, "field BORN: not a date"),
    (["append", "e.dbf", "OK=maybe"], 1, "field OK: not a logical"),
    (["append", "e.dbf", "NAME=elevenchars"], 1, "field NAME: text longer than the field"),
    (["append", "e.dbf", "NAME"], 1, "no field named 'NAME'"),
    (["append", "e.dbf"], 2, "zdbf: append: wrong number of arguments (zdbf help append shows the usage)"),
    (["append", "e.dbf", "NAME=a", "--bogus"], 2, "unknown option '--bogus'"),
    (["append", "e.dbf", "NAME=a", "--index"], 2, "--index needs a file"),
    (["append", "e.dbf", "NAME=a", "--index", "none.ndx"], 1, "none.ndx: error 5400"),
    (["append", "missing.dbf", "NAME=a"], 1, "missing.dbf: error 1005"),
    (["index", "create", "e.dbf", "e.ntx", "NAME", "--descending"], 2, "not NTX files"),
    (["update", "e.dbf", "5", "AGE=1"], 1, "e.dbf: record 5: error 1200"),
    (["update", "e.dbf", "x", "AGE=1"], 2, "zdbf help update"),
    (["update", "e.dbf", "1"], 2, "zdbf help update"),
    (["delete", "e.dbf", "0"], 2, "'0' is not a record number"),
    (["delete", "e.dbf", "2"], 1, "e.dbf: record 2: error 1200"),
    (["undelete", "e.dbf"], 2, "zdbf help delete"),
]


def check_foxpro_edits(tool):
    """update and append on a Visual FoxPro table python3-dbf wrote: typed values
    in the binary columns, each type's blank (null where nullable) for what an
    append is not given, read right by dbfread and python3-dbf, and pack works.
    Neither reader knows null flags: a null value must leave the column's empty
    bytes (0 in an I column, blanks in a D column), with its bit in _NullFlags."""
    import dbf
    path = tool.path("vfp_edit.dbf")
    t = dbf.Table(path, "NAME C(10); QTY I; PRICE Y; R B; STAMP T; NOTE M; CNT I NULL; DAY D NULL",
                  dbf_type="vfp")
    t.open(dbf.READ_WRITE)
    t.append(("one", 1, 2.5, 0.5, datetime.datetime(2020, 1, 2, 3, 4, 5), "first memo", 5,
              datetime.date(2020, 1, 1)))
    t.append(("two", 2, 1.25, 1.5, datetime.datetime(2020, 1, 2, 3, 4, 6), "second", 6, None))
    t.close()
    tool.ok("update", "vfp_edit.dbf", "1", "QTY=42", "PRICE=3.5", "R=0.25", "STAMP=2021-02-03 04:05:06",
            "CNT=", "DAY=2021-02-03")
    tool.ok("append", "vfp_edit.dbf", "NAME=three", "QTY=7")
    rc, _, err = tool.run("update", "vfp_edit.dbf", "2", "QTY=abc")
    check(rc == 1 and "field QTY" in err, f"vfp update QTY=abc: exit {rc}: {err.strip()}")
    want = [
        {"NAME": "one", "QTY": 42, "PRICE": 3.5, "R": 0.25, "STAMP": datetime.datetime(2021, 2, 3, 4, 5, 6),
         "NOTE": "first memo", "CNT": 0, "DAY": datetime.date(2021, 2, 3), "_NULLFLAGS": b"\x01"},
        {"NAME": "two", "QTY": 2, "PRICE": 1.25, "R": 1.5, "STAMP": datetime.datetime(2020, 1, 2, 3, 4, 6),
         "NOTE": "second", "CNT": 6, "DAY": None, "_NULLFLAGS": b"\x00"},
        {"NAME": "three", "QTY": 7, "PRICE": 0, "R": 0.0, "STAMP": None, "NOTE": None, "CNT": 0, "DAY": None,
         "_NULLFLAGS": b"\x03"},
    ]
    got = [dict(r) for r in dbfread.DBF(path)]
    check(got == want, f"vfp edits read by dbfread: {got}")
    t = dbf.Table(path)
    t.open()
    rows = [(r.name.strip(), r.qty, r.stamp, r.cnt) for r in t]
    t.close()
    check(rows == [("one", 42, datetime.datetime(2021, 2, 3, 4, 5, 6), 0),
                   ("two", 2, datetime.datetime(2020, 1, 2, 3, 4, 6), 6), ("three", 7, None, 0)],
          f"vfp edits read by python3-dbf: {rows}")
    tool.ok("delete", "vfp_edit.dbf", "2")
    tool.ok("pack", "vfp_edit.dbf")
    got = [(r["NAME"], r["NOTE"]) for r in dbfread.DBF(path)]
    check(got == [("one", "first memo"), ("three", None)], f"vfp table after pack: {got}")


def check_edit_errors(tool):
    tool.ok("create", "e.dbf", SCHEMA, "--memo4")
    tool.ok("append", "e.dbf", "NAME=keep", "AGE=1")
    before = open(tool.path("e.dbf"), "rb").read()
    for argv, status, text in EDIT_ERRORS:
        rc, out, err = tool.run(*argv)
        label = "zdbf " + " ".join(argv)
        check(rc == status, f"{label}: exit {rc}, expected {status}")
        check(text in err, f"{label}: stderr {err!r} lacks {text!r}")
        clean_messages(label, err)
    check(open(tool.path("e.dbf"), "rb").read() == before, "a refused edit changed the table")
    # An edit says the warnings of the open: here no production index is kept.
    tool.ok("create", "w.dbf", "A:C:3")
    os.remove(tool.path("w.mdx"))
    rc, out, err = tool.run("append", "w.dbf", "A=x")
    check(rc == 0 and out == "1\n" and err.startswith("zdbf: warning 10: Production index (w.dbf)"),
          f"append without its MDX file: {rc} {out!r} {err!r}")
    # --truncate cuts the text, --as-is stores it as given.
    tool.ok("append", "e.dbf", "NAME=elevenchars", "--truncate")
    rows = live_values(tool.path("e.dbf"))
    check(rows[1]["NAME"] == "elevenchar", f"--truncate stored {rows[1]['NAME']!r}")
    tool.ok("append", "e.dbf", "AGE=x", "--as-is")
    raw = open(tool.path("e.dbf"), "rb").read()
    check(b"x  " in raw, "--as-is did not store the text as given")


# ---- typed output -----------------------------------------------------------------------
def check_dump_formats(tool):
    tool.ok("create", "j.dbf", SCHEMA + ",RATE:F:10:3", "--memo3")
    tool.ok("append", "j.dbf", "NAME=Ann \"q\"", "AGE=31", "BAL=-0.5", "BORN=20240229", "OK=T",
            "NOTE=line\r\nnext\ttab \\ end", "RATE=1.125")
    tool.ok("append", "j.dbf", "NAME=Bob")
    tool.ok("append", "j.dbf", "NAME=Cy", "AGE=0", "BAL=0", "OK=n")
    tool.ok("delete", "j.dbf", "3")
    # Deleted records are left out unless --include-deleted asks for them
    # (then each record has _deleted).
    out = tool.ok("dump", "j.dbf", "--json", "--include-deleted")
    got = [json.loads(line) for line in out.splitlines()]
    want = [
        {"_recno": 1, "_deleted": False, "NAME": 'Ann "q"', "AGE": 31, "BAL": -0.5, "BORN": "2024-02-29",
         "OK": True, "NOTE": "line\r\nnext\ttab \\ end", "RATE": 1.125},
        {"_recno": 2, "_deleted": False, "NAME": "Bob", "AGE": None, "BAL": None, "BORN": None, "OK": None,
         "NOTE": "", "RATE": None},
        {"_recno": 3, "_deleted": True, "NAME": "Cy", "AGE": 0, "BAL": 0, "BORN": None, "OK": False,
         "NOTE": "", "RATE": None},
    ]
    check(got == want, f"dump --json --include-deleted gave {got}")
    live = [json.loads(line) for line in tool.ok("dump", "j.dbf", "--json").splitlines()]
    check(live == [{k: v for k, v in row.items() if k != "_deleted"} for row in want[:2]],
          f"dump --json gave {live}")
    check(all(type(got[0][k]) is t for k, t in [("AGE", int), ("BAL", float), ("OK", bool)]),
          "dump --json: numbers and logicals are not typed")
    # The same values dbfread reads (dates aside, which JSON holds as text).
    for row, (_, peer) in zip(got, sorted(records(tool.path("j.dbf"))[0], key=lambda r: r[1]["NAME"])):
        for name, value in peer.items():
            mine = row[name]
            if isinstance(value, datetime.date):
                value = value.isoformat()
            if name == "NOTE" and value is None:
                value = ""
            check(mine == value, f"dump --json {name}: {mine!r}, dbfread {value!r}")
    out = tool.ok("dump", "j.dbf", "--json", "--skip-deleted", "--fields", "AGE,NAME")
    check([json.loads(line) for line in out.splitlines()] ==
          [{"_recno": 1, "AGE": 31, "NAME": 'Ann "q"'},
           {"_recno": 2, "AGE": None, "NAME": "Bob"}], f"dump --json --fields: {out!r}")
    out = tool.ok("dump", "j.dbf", "--csv", "--fields", "NAME,BAL,NOTE")
    rows = list(csv.reader(io.StringIO(out, newline="")))
    check(rows == [["NAME", "BAL", "NOTE"], ['Ann "q"', "-0.50", "line\r\nnext\ttab \\ end"], ["Bob", "", ""]],
          f"dump --csv gave {rows}")
    out = tool.ok("dump", "j.dbf", "--csv", "--fields", "NAME", "--include-deleted")
    rows = list(csv.reader(io.StringIO(out, newline="")))
    check(rows == [["NAME", "_deleted"], ['Ann "q"', "false"], ["Bob", "false"], ["Cy", "true"]],
          f"dump --csv --include-deleted gave {rows}")
    # Numbers as other programs write them; a value that is no number stays text.
    tool.ok("create", "x.dbf", "R:F:12:2,D:D", "--no-production-index")
    for r, d in [("1.5E+003", "20240101"), ("-2e5", "0"), (".25", ""), ("007", "2024-1-1"), ("1e", ""),
                 ("1.2.3", "")]:
        tool.ok("append", "x.dbf", f"R={r}", f"D={d}", "--as-is")
    got = [json.loads(line) for line in tool.ok("dump", "x.dbf", "--json", "--fields", "R,D").splitlines()]
    check([(g["R"], g["D"]) for g in got] == [(1500.0, "2024-01-01"), (-200000.0, "0"), (0.25, None),
                                             (7, "2024-1-1"), ("1e", None), ("1.2.3", None)],
          f"dump --json of odd values: {got}")
    # Bytes that are not UTF-8 still make valid JSON (as Latin-1 characters).
    tool.ok("append", "j.dbf", b"NAME=caf\xe9")
    rc, raw, _ = tool.run("dump", "j.dbf", "--json")
    check(rc == 0 and json.loads(raw.encode("latin-1").decode("utf-8").splitlines()[-1])["NAME"] == "caf\u00e9",
          "dump --json of a Latin-1 byte")


# ---- import --------------------------------------------------------------------------------
CSV_INPUT = (
    "NAME,AGE,BAL,BORN,OK,NOTE\r\n"
    "Ann,31,1.5,2001-02-03,T,first\r\n"          # 2
    "Bob,x1,1,,F,\r\n"                           # 3 not a number
    "Cy,1000,1,,,\r\n"                           # 4 too wide
    "\"Dd\nd\",1,1,20010230,,\"two\nlines\"\r\n"  # 5 impossible date (a record over three lines)
    "Ee,1,123.456,,,\r\n"                        # 8 rounded: fits
    "Ff,1,1234567.5,,,\r\n"                      # 9 too wide for N 8.2
    "\r\n"                                       # 10 blank line, no record
    "Gg,,,,q,\r\n"                               # 11 bad logical
    "Hhhhhhhhhhh,,,,,\r\n"                       # 12 text too long
    "Ii,-5,-0.5,19991231,n,last\r\n"             # 13
)
CSV_REFUSALS = [(3, "AGE", "not a number"), (4, "AGE", "number too wide"), (5, "BORN", "not a date"),
                (9, "BAL", "number too wide"), (11, "OK", "not a logical"), (12, "NAME", "text longer")]


def refusals_of(err, source):
    found = []
    for line in err.splitlines():
        if line.startswith(f"zdbf: {source}:") and ": field " in line:
            head, rest = line[len(f"zdbf: {source}:"):].split(": field ", 1)
            name, reason = rest.split(": ", 1)
            found.append((int(head), name, reason))
    return found


def check_import(tool):
    tool.ok("create", "imp.dbf", SCHEMA, "--memo3")
    tool.ok("index", "create", "imp.dbf", "name.ndx", "NAME")
    with open(tool.path("in.csv"), "w", newline="") as f:
        f.write(CSV_INPUT)
    rc, out, err = tool.run("import", "imp.dbf", "in.csv", "--csv", "--index", "name.ndx")
    check(rc == 1, f"import with refusals exited {rc}")
    got = [(line, name, reason) for line, name, reason in refusals_of(err, "in.csv")]
    check([(l, n) for l, n, _ in got] == [(l, n) for l, n, _ in CSV_REFUSALS]
          and all(w in r for (_, _, r), (_, _, w) in zip(got, CSV_REFUSALS)), f"import refusals: {err!r}")
    check("error 1560: 6 of 9 lines of in.csv not appended" in err, f"import summary: {err!r}")
    clean_messages("import", err)
    rows = live_values(tool.path("imp.dbf"))
    check([(r["NAME"], r["AGE"], r["BAL"], r["NOTE"]) for r in rows] ==
          [("Ann", 31, 1.5, "first"), ("Ee", 1, 123.46, None), ("Ii", -5, -0.5, "last")],
          f"imported rows: {rows}")
    index_ok(tool, "imp.dbf", "name.ndx")
    # --truncate takes the long name; the rest are refused again.
    rc, _, err = tool.run("import", "imp.dbf", "in.csv", "--csv", "--truncate", "--index", "name.ndx")
    check(rc == 1 and len(refusals_of(err, "in.csv")) == 5, f"import --truncate: {rc} {err!r}")
    check("Hhhhhhhhhh" in [r["NAME"] for r in live_values(tool.path("imp.dbf"))], "import --truncate cut the name")
    index_ok(tool, "imp.dbf", "name.ndx")
    # Delimited text: one line a record; a refused line is named by its number.
    with open(tool.path("in.txt"), "wb") as f:
        f.write(b"Jj|12|zz\r\nKk|1|2.5|20200101|Y\r\nLl|1|1|2020-13-01\r\n")
    rc, _, err = tool.run("import", "imp.dbf", "in.txt", "--delimiter", "|")
    check(rc == 1 and refusals_of(err, "in.txt") ==
          [(1, "BAL", "not a number: 'zz'"), (3, "BORN", "not a date (YYYYMMDD or YYYY-MM-DD): '2020-13-01'")],
          f"delimited refusals: {err!r}")
    check(live_values(tool.path("imp.dbf"))[-1]["NAME"] == "Kk", "delimited import appended the valid line")
    # --as-is stores the text as read, as import always did.
    rc, _, err = tool.run("import", "imp.dbf", "in.txt", "--delimiter", "|", "--as-is")
    check(rc == 0 and err == "", f"import --as-is: {rc} {err!r}")
    raw = open(tool.path("imp.dbf"), "rb").read()
    check(b"Jj         12zz      " in raw, "import --as-is did not store 'zz' as read")
    # A CSV export imported into an empty copy: the values --as-is stored are refused.
    tool.ok("export", "imp.dbf", "out.csv", "--csv")
    tool.ok("create", "copy2.dbf", "--like", "imp.dbf")
    rc, _, err = tool.run("import", "copy2.dbf", "out.csv", "--csv")
    # ('zz' and '2020-13-', cut to 8)
    check(rc == 1 and [n for _, n, _ in refusals_of(err, "out.csv")] == ["BAL", "BORN"],
          f"import of an export refuses the lines stored as-is: {err!r}")
    rc, _, err = tool.run("import", "imp.dbf", "in.csv")
    check(rc == 2 and err == "zdbf: import: needs --csv or --delimiter C (zdbf help import shows the usage)\n",
          f"import without a format is a one-line usage error: {err!r}")
    rc, _, err = tool.run("import", "imp.dbf", "none.csv", "--csv")
    check(rc == 1 and "none.csv: error 1550" in err and "(No such file or directory)" in err,
          f"import of a missing file: {err!r}")


# ---- find ----------------------------------------------------------------------------------
def check_find(tool):
    tool.ok("create", "f.dbf", "NAME:C:8,AGE:N:3,BORN:D,NOTE:M", "--memo4")
    tool.ok("index", "add-tag", "f.dbf", "NAME", "NAME")
    for name, age, note in [("Ann", "31", "a\nb"), ("Bob", "44", "bob's"), ("Bobby", "7", "")]:
        tool.ok("append", "f.dbf", f"NAME={name}", f"AGE={age}", "BORN=20200101", f"NOTE={note}")
    tool.ok("index", "create", "f.dbf", "age.ndx", "AGE")
    cases = [
        (["NAME", "Bob"], 0, "2  |Bob     | 44|20200101|bob's\n"),
        (["NAME", "Bob", "--exact"], 0, "2  |Bob     | 44|20200101|bob's\n"),
        (["--exact", "NAME", "Ann"], 0, "1  |Ann     | 31|20200101|a\\nb\n"),
        (["NAME", "Bo", "--exact"], 1, ""),
        (["NAME", "Bo"], 0, "2  |Bob     | 44|20200101|bob's\n"),
        (["NAME", "Zed"], 1, ""),
        (["name", "Bobby"], 0, "3  |Bobby   |  7|20200101|\n"),
        (["age.ndx", "44", "--exact"], 0, "2  |Bob     | 44|20200101|bob's\n"),
        (["age.ndx", "43", "--exact"], 1, ""),
        (["age.ndx", "43"], 1, ""),
        (["age.ndx", "43", "--near"], 0, "2  |Bob     | 44|20200101|bob's\n"),
        (["NAME", "Bo", "--all"], 0, "2  |Bob     | 44|20200101|bob's\n3  |Bobby   |  7|20200101|\n"),
        (["NAME", "Zed", "--near"], 1, ""),
        (["age.ndx", "44", "--json"], 0, '{"_recno":2,"_deleted":false,"NAME":"Bob","AGE":44,"BORN":"2020-01-01",'
                                        '"NOTE":"bob\'s"}\n'),
        (["age.ndx", "forty"], 2, ""),
        (["NOPE", "x"], 2, ""),
        (["NAME"], 2, ""),
    ]
    for argv, status, out in cases:
        rc, got, err = tool.run("find", "f.dbf", *argv)
        label = "find " + " ".join(argv)
        check(rc == status, f"{label}: exit {rc}, expected {status} ({err.strip()})")
        check(got == out, f"{label}: printed {got!r}")
        clean_messages(label, err)
    rc, _, _ = tool.run("find", "missing.dbf", "NAME", "x")
    check(rc == 2, f"find on a missing table exited {rc}")
    # Messages name the table and the index; library messages that end in a
    # line feed give no blank line.
    for argv, status, text in [
            (["find", "f.dbf", "NAME", "Zed"], 1, "zdbf: f.dbf: NAME: no key starting with 'Zed'\n"),
            (["find", "f.dbf", "NAME", "Zed", "--near"], 1, "zdbf: f.dbf: NAME: no key at or above 'Zed'\n"),
            (["find", "f.dbf", "NAME", "Bo", "--exact"], 1, "zdbf: f.dbf: NAME: no key 'Bo'\n"),
            (["find", "f.dbf", "age.ndx", "forty"], 2, "zdbf: age.ndx: 'forty' is not a numeric key\n"),
            (["index", "add-tag", "f.dbf", "X", "NOPE"], 1, "zdbf: X: error 5250: "),
            (["index", "create", "f.dbf", "x.ndx", "NOPE"], 1, "zdbf: x.ndx: error 51")]:
        rc, _, err = tool.run(*argv)
        check(rc == status and err.startswith(text), f"{argv}: {rc} {err!r}")
        clean_messages(" ".join(argv), err)


# ---- outputs and --force -----------------------------------------------------------------------
def check_outputs(tool):
    tool.ok("create", "o.dbf", "NAME:C:5,AGE:N:3", "--no-production-index")
    for name in ["a", "b", "c"]:
        tool.ok("append", "o.dbf", f"NAME={name}")
    tool.ok("delete", "o.dbf", "2")
    for argv, out in [(["export", "o.dbf", "x.csv", "--csv"], "x.csv"),
                      (["export", "o.dbf", "x.txt", "--delimiter", "tab"], "x.txt"),
                      (["sort", "o.dbf", "s.dbf", "-NAME"], "s.dbf")]:
        with open(tool.path(out), "w") as f:
            f.write("keep")
        rc, _, err = tool.run(*argv)
        check(rc == 1 and f"{out}: exists; give --force to overwrite it" in err, f"{argv}: {rc} {err!r}")
        check(open(tool.path(out)).read() == "keep", f"{argv} overwrote {out}")
        tool.ok(*argv, "--force")
        check(open(tool.path(out), "rb").read() != b"keep", f"{argv} --force did not write {out}")
    # The memo file beside a sorted copy is an output too.
    tool.ok("create", "m.dbf", "NAME:C:5,NOTE:M", "--memo3")
    tool.ok("append", "m.dbf", "NAME=a", "NOTE=text")
    with open(tool.path("ms.dbt"), "w") as f:
        f.write("keep")
    rc, _, err = tool.run("sort", "m.dbf", "ms.dbf", "NAME")
    check(rc == 1 and "ms.dbt: exists" in err and not os.path.exists(tool.path("ms.dbf")),
          f"sort onto a memo file: {err!r}")
    tool.ok("sort", "m.dbf", "ms.dbf", "NAME", "--force")
    check(live_values(tool.path("ms.dbf"))[0]["NOTE"] == "text", "sort --force copied the memo file")
    rc, _, err = tool.run("sort", "o.dbf", "o.dbf", "NAME", "--force")
    check(rc == 1 and "error 1645" in err, f"sort onto its own table with --force: {err!r}")
    tool.ok("export", "o.dbf", "live.csv", "--csv", "--skip-deleted")
    check(open(tool.path("live.csv"), newline="").read() == "NAME,AGE\r\na,\r\nc,\r\n", "export --skip-deleted")
    tool.ok("export", "o.dbf", "live.txt", "--delimiter", ",", "--skip-deleted")
    check(open(tool.path("live.txt"), newline="").read() == "a    ,0\r\nc    ,0\r\n", "export --delimiter --skip-deleted")
    # No progress line and no other noise when stderr is not a terminal.
    rc, _, err = tool.run("export", "o.dbf", "quiet.csv", "--csv")
    check(rc == 0 and err == "", f"export wrote {err!r} to a stderr that is no terminal")
    # Output that cannot be written is a failure (find: 2, its 1 is "not found").
    if os.path.exists("/dev/full"):
        for argv, status in [(["dump", "o.dbf"], 1), (["dump", "o.dbf", "--json"], 1), (["info", "o.dbf"], 1)]:
            with open("/dev/full", "wb") as full:
                r = subprocess.run([tool.zdbf] + argv, cwd=tool.work, stdout=full, stderr=subprocess.PIPE)
            check(r.returncode == status and b"standard output" in r.stderr,
                  f"{argv} onto a full device: exit {r.returncode} {r.stderr!r}")


def check_progress(tool):
    """A command that runs past two seconds shows a progress line on a terminal
    and clears it at the end: an export into a FIFO (more than a pipe holds)
    that is read slowly, a little at a time, until the line shows."""
    with open(tool.path("many.csv"), "w") as f:
        f.write("NAME\n" + "".join(f"name{i:026d}\n" for i in range(5000)))
    tool.ok("create", "many.dbf", "NAME:C:30", "--no-production-index")
    tool.ok("import", "many.dbf", "many.csv", "--csv")
    fifo = tool.path("slow.csv")
    os.mkfifo(fifo)
    master, slave = pty.openpty()
    # The read end is open before zdbf starts, so its open of the FIFO never
    # waits. Until the progress line shows, the reader takes 4 KB every tenth
    # of a second: zdbf keeps waiting for it, however slowly it began, and
    # the whole export would take about four seconds that way.
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    child = subprocess.Popen([tool.zdbf, "export", "many.dbf", fifo, "--csv", "--force"], cwd=tool.work,
                             stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    text = b""
    shown = b""
    deadline = time.time() + 60
    while time.time() < deadline:
        if select.select([master], [], [], 0)[0]:
            try:
                shown += os.read(master, 4096)
            except OSError:
                pass
        slow = b"zdbf: export: " not in shown
        try:
            chunk = os.read(fd, 4096 if slow else 65536)
        except BlockingIOError:
            time.sleep(0.01)
            continue
        if not chunk:
            # No writer: zdbf has not opened the FIFO yet, or is done with it.
            if child.poll() is not None:
                break
            time.sleep(0.01)
            continue
        text += chunk
        if slow:
            time.sleep(0.1)
    os.close(fd)
    status = child.wait(timeout=30)
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    check(status == 0 and text.count(b"\r\n") == 5001, f"export into a FIFO: {status}, {len(text)} bytes")
    check(b"\r\x1b[Kzdbf: export: " in shown and shown.endswith(b"\r\x1b[K"), f"progress line: {shown!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zdbf", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        tool = Tool(os.path.abspath(args.zdbf), work)
        for layout in ["memo3", "memo4"]:
            check_edits(tool, layout)
        check_foxpro_edits(tool)
        check_edit_errors(tool)
        check_dump_formats(tool)
        check_import(tool)
        check_find(tool)
        check_outputs(tool)
        check_progress(tool)
    return report()


if __name__ == "__main__":
    sys.exit(main())
