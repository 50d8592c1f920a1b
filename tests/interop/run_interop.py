#!/usr/bin/python3
"""Interop checks between this library and other dBASE readers and writers.

    run_interop.py CASE --tool PATH [--fixtures DIR]

CASE is one of: fixtures, edits-dbfread, edits-xbase, written-by-python-dbf,
written-by-xbase. Exits 0 when every value matches, 1 on a mismatch, 77 when
the shared fixtures are absent (fixtures case only).
"""
import argparse
import datetime
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77


def ours(tool, path, dbase4_length=False):
    args = [tool, "dump"] + (["--dbase4-length"] if dbase4_length else []) + [path]
    return json.loads(subprocess.run(args, check=True, capture_output=True).stdout)


def dbfread_doc(path):
    import dbfread
    table = dbfread.DBF(path, encoding="latin-1", char_decode_errors="strict",
                        ignore_missing_memofile=False)
    fields = [[f.name, f.type] for f in table.fields]
    return {"fields": fields, "live": [dict(r) for r in table.records],
            "deleted": [dict(r) for r in table.deleted]}


def xbase_doc(path):
    out = subprocess.run(["perl", os.path.join(HERE, "xbase_peer.pl"), "read", path],
                         check=True, capture_output=True).stdout
    return json.loads(out)


def normal(kind, value):
    if kind == "C":
        return "" if value is None else str(value).rstrip(" \0")
    if kind in "NF":
        if value is None or str(value).strip() in ("", "."):
            return None
        return float(str(value).strip())
    if kind == "D":
        if isinstance(value, datetime.date):
            return value.strftime("%Y%m%d")
        if value is None or str(value).strip() in ("", "00000000"):
            return None
        return str(value).strip()
    if kind == "L":
        if value in (True, 1, "1", "T", "t", "Y", "y"):
            return True
        if value in (False, 0, "0", "F", "f", "N", "n"):
            return False
        return None
    if kind == "M":
        return "" if value is None else value
    return value


def xbase_misreads_db3_memo(kind, value):
    """Perl XBase 1.08 misreads two kinds of dBASE III memo, its own included:
    a text of 511 more than a multiple of 512 bytes (it does not see the
    0x1A 0x1A pair that crosses into the next block) and the reference
    '0000000000' of an empty memo (it reads block 0, the header)."""
    return kind == "M" and (value in ("", None) or len(value) % 512 == 511)


def dbfread_reads_past_db4_text(want, got):
    """dbfread takes a dBASE IV length word as the text length (this library's
    own layout) and stops at the 0x1F filler. In a file whose length words
    count the 8 block header bytes, as dBASE IV writes them, it therefore
    reads up to 8 bytes past the text; the text itself must be its start."""
    return isinstance(want, str) and isinstance(got, str) and want.startswith(got) \
        and len(want) - len(got) <= 8


def compare(label, expected, actual, skip=lambda kind, value: False, same=None):
    """Compares two documents field by field; returns the list of mismatches.
    `same(want, got)` may accept memo values that differ."""
    kinds = {name.upper(): kind for name, kind in expected["fields"]}
    problems = []
    for part in ("live", "deleted"):
        exp, act = expected[part], actual[part]
        if len(exp) != len(act):
            problems.append(f"{label}: {len(act)} {part} records, expected {len(exp)}")
            continue
        for i, (e, a) in enumerate(zip(exp, act)):
            a = {k.upper(): v for k, v in a.items()}
            for name, value in e.items():
                kind = kinds[name.upper()]
                if skip(kind, value):
                    continue
                want, got = normal(kind, value), normal(kind, a.get(name.upper()))
                if want != got and not (kind == "M" and same and same(want, got)):
                    problems.append(f"{label}: {part} record {i + 1} field {name}: "
                                    f"expected {want!r:.120}, got {got!r:.120}")
    return problems


def copy_table(src_dbf, dst_dir):
    base = os.path.splitext(os.path.basename(src_dbf))[0].lower()
    dst = os.path.join(dst_dir, base + ".dbf")
    shutil.copy(src_dbf, dst)
    for ext in (".dbt", ".DBT"):
        memo = os.path.splitext(src_dbf)[0] + ext
        if os.path.exists(memo):
            shutil.copy(memo, os.path.join(dst_dir, base + ".dbt"))
    return dst


def case_fixtures(args, work):
    if not args.fixtures or not os.path.isdir(args.fixtures):
        print("shared fixtures are absent: the fixture checks are skipped")
        return [], SKIP
    problems, seen = [], 0
    for src in sorted(glob.glob(os.path.join(args.fixtures, "*.dbf"))):
        path = copy_table(src, work)
        # dbase_8b's memo lengths count the 8 block header bytes, as dBASE IV writes them.
        db4 = "8b" in os.path.basename(src)
        mine = ours(args.tool, path, dbase4_length=db4)
        problems += compare(os.path.basename(src), dbfread_doc(path), mine,
                            same=dbfread_reads_past_db4_text if db4 else None)
        seen += 1
    print(f"{seen} fixture tables compared with dbfread")
    return problems, 0


def edited_tables(args, work):
    subprocess.run([args.tool, "edit", work], check=True)
    return sorted(glob.glob(os.path.join(work, "*.expect.json")))


def case_edits(args, work, reader, skip_layout, skip_value=lambda name: lambda kind, value: False):
    problems = []
    for expect_path in edited_tables(args, work):
        name = os.path.basename(expect_path)[: -len(".expect.json")]
        expected = json.load(open(expect_path))
        path = os.path.join(work, name + ".dbf")
        problems += compare(name + " (read back here)", expected,
                            ours(args.tool, path, dbase4_length=name.startswith("memo4h")))
        if skip_layout(name):
            continue
        problems += compare(name, expected, reader(path), skip_value(name))
        print(f"{name}: checked")
    return problems, 0


def case_python_dbf(args, work):
    import dbf
    path = os.path.join(work, "pydbf.dbf")
    table = dbf.Table(path, "name C(20); qty N(6,0); price N(10,2); day D; ok L; note M",
                      dbf_type="db3", codepage="cp1252")
    table.open(dbf.READ_WRITE)
    rows = [("first", 1, 1.25, datetime.date(2026, 12, 22), True, "memo one\r\nwith two lines"),
            ("second", -20, 0.5, datetime.date(1999, 1, 31), False, "x" * 600),
            ("third", 300, 99999.99, None, True, ""),
            ("fourth", 0, -3.75, datetime.date(2000, 2, 29), False, "y" * 1023)]
    for row in rows:
        table.append(row)
    dbf.delete(table[1])
    table.close()
    names = ["NAME", "QTY", "PRICE", "DAY", "OK", "NOTE"]
    expected = {"fields": [[n, k] for n, k in zip(names, "CNNDLM")],
                "live": [dict(zip(names, r)) for i, r in enumerate(rows) if i != 1],
                "deleted": [dict(zip(names, rows[1]))]}
    return compare("python3-dbf table", expected, ours(args.tool, path)), 0


def case_xbase(args, work):
    subprocess.run(["perl", os.path.join(HERE, "xbase_peer.pl"), "write", work], check=True)
    problems = []
    for version in (3, 4):
        path = os.path.join(work, f"xbase{version}.dbf")
        if version == 4:
            # XBase marks its dBASE IV tables 0x84; the memo layout is that of 0x8B.
            with open(path, "r+b") as f:
                assert f.read(1) == b"\x84"
                f.seek(0)
                f.write(b"\x8b")
        expected = json.load(open(os.path.join(work, f"xbase{version}.expect.json")))
        problems += compare(f"XBase version {version} table", expected,
                            ours(args.tool, path, dbase4_length=version == 4))
    return problems, 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case")
    parser.add_argument("--tool", required=True)
    parser.add_argument("--fixtures")
    args = parser.parse_args()
    cases = {
        "fixtures": case_fixtures,
        "edits-dbfread": lambda a, w: case_edits(a, w, dbfread_doc, lambda n: n.startswith("memo4h")),
        "edits-xbase": lambda a, w: case_edits(
            a, w, xbase_doc, lambda n: n.startswith("memo4") and not n.startswith("memo4h"),
            lambda n: xbase_misreads_db3_memo if n.startswith("memo3") else (lambda kind, value: False)),
        "written-by-python-dbf": case_python_dbf,
        "written-by-xbase": case_xbase,
    }
    work = tempfile.mkdtemp(prefix="zeldbf-interop-")
    try:
        problems, status = cases[args.case](args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for p in problems:
        print(p)
    if problems:
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
