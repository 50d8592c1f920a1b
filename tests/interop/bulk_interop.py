#!/usr/bin/python3
"""Tables defined, filled, sorted and exported with zdbf, read by other programs.

    bulk_interop.py --zdbf PATH

Every table is created with `zdbf create`, filled with `zdbf import --csv`
(each command opens and closes the table again) and read with dbfread,
python3-dbf and Perl XBase; a sorted copy and the CSV export are checked
against dbfread. Memos cleared by `zdbf update` (dBASE III, FoxPro 2) read as
empty in python3-dbf and XBase. Exits 0 when every check holds, 1 on a mismatch.
"""
import argparse
import csv
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

BASE = "NAME:C:20,AGE:N:3,BALANCE:N:10:2,BORN:D,OK:L,RATE:F:12:4"
FIELDS = [("NAME", "C", 20, 0), ("AGE", "N", 3, 0), ("BALANCE", "N", 10, 2), ("BORN", "D", 8, 0),
          ("OK", "L", 1, 0), ("RATE", "F", 12, 4)]
MEMO = ("NOTE", "M", 10, 0)
ROWS = [
    {"NAME": "smith", "AGE": "42", "BALANCE": "12.5", "BORN": "20240105", "OK": "T", "RATE": "1.25",
     "NOTE": "first memo\r\nwith two lines"},
    {"NAME": "jones, ann", "AGE": "7", "BALANCE": "-3.75", "BORN": "19991231", "OK": "F", "RATE": "-0.5",
     "NOTE": "x" * 700},
    {"NAME": 'say "hi"', "AGE": "100", "BALANCE": "99999.99", "BORN": "", "OK": "", "RATE": "",
     "NOTE": ""},
    {"NAME": "brown", "AGE": "", "BALANCE": "0", "BORN": "20000229", "OK": "T", "RATE": "12.3456",
     "NOTE": "short"},
]
# name, zdbf create options, memo column, peers that read the table
VARIANTS = [
    ("plain", ["--no-production-index"], False, 0x03, ["dbfread", "pydbf", "xbase"]),
    ("production", [], False, 0x03, ["dbfread", "pydbf", "xbase"]),
    ("memo3", ["--memo3"], True, 0x83, ["dbfread", "pydbf", "xbase"]),
    # python3-dbf reads no 0x8B table; XBase reads dBASE IV memo lengths
    # that count the block header (the default), dbfread those that do not
    # (memo4t: written with --dbase4-length-text-only).
    ("memo4", ["--memo4"], True, 0x8B, ["xbase"]),
    ("memo4t", ["--memo4"], True, 0x8B, ["dbfread"]),
]


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


def expected_value(kind, text):
    """A row's value as every peer should give it, normalised."""
    if kind == "C":
        return text
    if kind in "NF":
        return None if text == "" else round(float(text), 4)
    if kind == "D":
        return None if text == "" else text
    if kind == "L":
        return None if text == "" else text == "T"
    return text


def normal(kind, value):
    if kind == "C":
        return "" if value is None else str(value).rstrip(" \0")
    if kind in "NF":
        if value is None or str(value).strip() == "":
            return None
        return round(float(value), 4)
    if kind == "D":
        if value is None or value == "" or str(value).strip() == "":
            return None
        if isinstance(value, (datetime.date,)):
            return value.strftime("%Y%m%d")
        return str(value).strip()
    if kind == "L":
        if value is None or value in ("", "?", " "):
            return None
        if isinstance(value, str):
            return value.upper() in ("T", "Y", "1")
        return bool(value)
    if kind == "M":
        if value is None:
            return ""
        return value.decode("latin-1") if isinstance(value, bytes) else str(value)
    return value


def dbfread_doc(path):
    import dbfread
    t = dbfread.DBF(path, encoding="latin-1", char_decode_errors="strict")
    fields = [(f.name, f.type, f.length, f.decimal_count) for f in t.fields]
    return fields, [dict(r) for r in t.records], [dict(r) for r in t.deleted]


def pydbf_doc(path):
    import dbf
    t = dbf.Table(path, codepage="cp1252")
    t.open(dbf.READ_ONLY)
    try:
        fields = []
        for name in t.field_names:
            info = t.field_info(name)
            fields.append((name.upper(), chr(info[0]), info[1], info[2]))
        live, deleted = [], []
        for r in t:
            row = {}
            for n in t.field_names:
                row[n.upper()] = r[n]
            for k, v in row.items():
                if isinstance(v, str):
                    row[k] = v.rstrip()
            (deleted if dbf.is_deleted(r) else live).append(row)
    finally:
        t.close()
    return fields, live, deleted


def xbase_doc(path):
    script = r'''
use strict; use warnings; use XBase; use JSON::PP;
my $t = XBase->new(name => $ARGV[0]) or die XBase->errstr;
my @n = $t->field_names; my @ty = $t->field_types; my @l = $t->field_lengths; my @d = $t->field_decimals;
my (@live, @del);
for my $i (0 .. $t->last_record) {
    my ($x, @v) = $t->get_record($i); die $t->errstr unless defined $x;
    my %r; @r{@n} = @v; push @{ $x ? \@del : \@live }, \%r;
}
print JSON::PP->new->canonical->encode({fields => [map { [$n[$_], $ty[$_], $l[$_], $d[$_] // 0] } 0..$#n],
                                         live => \@live, deleted => \@del});
'''
    doc = json.loads(run(["perl", "-e", script, path]).stdout)
    return [tuple(f) for f in doc["fields"]], doc["live"], doc["deleted"]


READERS = {"dbfread": dbfread_doc, "pydbf": pydbf_doc, "xbase": xbase_doc}


def compare_rows(label, fields, want_rows, got_rows, problems):
    if len(want_rows) != len(got_rows):
        problems.append(f"{label}: {len(got_rows)} records, expected {len(want_rows)}")
        return
    for i, (w, g) in enumerate(zip(want_rows, got_rows)):
        for name, kind, _, _ in fields:
            a = expected_value(kind, w[name]) if kind != "M" else w[name]
            b = normal(kind, g.get(name))
            if a != b:
                problems.append(f"{label}: record {i + 1} {name}: {b!r:.80}, expected {a!r:.80}")


def write_csv(path, fields, rows):
    with open(path, "w", newline="", encoding="latin-1") as f:
        w = csv.writer(f)
        w.writerow([n for n, _, _, _ in fields])
        for r in rows:
            w.writerow([r[n] for n, _, _, _ in fields])


def check_variant(zdbf, work, variant, problems):
    name, options, memo, version, peers = variant
    fields = FIELDS + ([MEMO] if memo else [])
    definition = BASE + (",NOTE:M" if memo else "")
    path = os.path.join(work, name + ".dbf")
    pre = ["--dbase4-length-text-only"] if name == "memo4t" else []
    run([zdbf] + pre + ["create", path, definition] + options)
    with open(path, "rb") as f:
        head = f.read(32)
    if head[0] != version:
        problems.append(f"{name}: version 0x{head[0]:02X}, expected 0x{version:02X}")
    production = name in ("production", "memo4", "memo4t")
    if production and (head[28] != 1 or not os.path.exists(os.path.join(work, name + ".mdx"))):
        problems.append(f"{name}: no production index (flag {head[28]})")
    want_fields = [(n, k, l, d) for n, k, l, d in fields]
    for peer in peers:
        got, live, deleted = READERS[peer](path)
        if got != want_fields or live or deleted:
            problems.append(f"{name}: {peer} reads fields {got} and {len(live) + len(deleted)} records")

    rows = ROWS if memo else [{k: v for k, v in r.items() if k != "NOTE"} for r in ROWS]
    src = os.path.join(work, name + ".csv")
    # The second import holds an empty memo right after a long one.
    write_csv(src, fields, rows[:1])
    run([zdbf] + pre + ["import", path, src, "--csv"])
    write_csv(src, fields, rows[1:])
    run([zdbf] + pre + ["import", path, src, "--csv"])
    for peer in peers:
        _, live, deleted = READERS[peer](path)
        compare_rows(f"{name} appended, {peer}", fields, rows, live, problems)

    # The CSV export reads as dbfread reads the table.
    out = os.path.join(work, name + ".out.csv")
    run([zdbf] + pre + ["export", path, out, "--csv"])
    with open(out, newline="", encoding="latin-1") as f:
        exported = list(csv.reader(f))
    if exported[0] != [n for n, _, _, _ in fields]:
        problems.append(f"{name}: export header {exported[0]}")
    if "dbfread" in peers:
        _, live, _ = dbfread_doc(path)
        for i, (line, rec) in enumerate(zip(exported[1:], live)):
            for (fname, kind, _, _), text in zip(fields, line):
                if kind == "M" or kind == "C":
                    same = text == normal(kind, rec[fname])
                else:
                    same = normal(kind, text if text != "" else None) == normal(kind, rec[fname])
                if not same:
                    problems.append(f"{name}: export line {i + 2} {fname}: {text!r}, dbfread {rec[fname]!r}")
        if len(exported) != len(live) + 1:
            problems.append(f"{name}: export has {len(exported) - 1} records, dbfread {len(live)}")

    # A sorted copy: records in key order (-AGE+NAME), deletion flags kept.
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        hl = data[8] | data[9] << 8
        rl = data[10] | data[11] << 8
        for rec in (1, 3):
            data[hl + rec * rl] = ord("*")
        f.seek(0)
        f.write(data)
    deleted_flags = [i in (1, 3) for i in range(len(rows))]
    sorted_path = os.path.join(work, name + ".sorted.dbf")
    run([zdbf] + pre + ["sort", path, sorted_path, "-AGE+NAME"])

    def key(i):
        age = rows[i]["AGE"].rjust(3)
        return (bytes(256 - b if b else 0 for b in age.encode()), rows[i]["NAME"].ljust(20).encode(), i)
    order = sorted(range(len(rows)), key=key)
    if "dbfread" in peers:
        _, live, deleted = dbfread_doc(sorted_path)
        compare_rows(f"{name} sorted live", fields, [rows[i] for i in order if not deleted_flags[i]], live, problems)
        compare_rows(f"{name} sorted deleted", fields, [rows[i] for i in order if deleted_flags[i]], deleted,
                     problems)
        with open(sorted_path, "rb") as f:
            s = f.read()
        flags = [s[hl + k * rl] == ord("*") for k in range(len(rows))]
        if flags != [deleted_flags[i] for i in order] or s[28] != 0:
            problems.append(f"{name}: sorted flags {flags}, byte 28 {s[28]}")


def check_cleared(zdbf, work, problems):
    """Memos cleared by `zdbf update` in a dBASE III table (made by zdbf) and a
    FoxPro 2 table (made by python3-dbf): the reference becomes ten blanks and
    python3-dbf and XBase read the memo as empty, the others unchanged."""
    for name in ("cleared3", "clearedfox"):
        path = os.path.join(work, name + ".dbf")
        if name == "cleared3":
            run([zdbf, "create", path, "NAME:C:10,NOTE:M", "--memo3"])
            for who, text in (("a", "first memo"), ("b", "second"), ("c", "third")):
                run([zdbf, "append", path, "NAME=" + who, "NOTE=" + text])
        else:
            import dbf
            t = dbf.Table(path, "name C(10); note M", dbf_type="fp")
            t.open(dbf.READ_WRITE)
            for row in (("a", "first memo"), ("b", "second"), ("c", "third")):
                t.append(row)
            t.close()
        run([zdbf, "update", path, "2", "NOTE="])
        run([zdbf, "update", path, "3", "NOTE=changed"])
        run([zdbf, "update", path, "3", "NOTE="])
        with open(path, "rb") as f:
            data = f.read()
        hl, rl = data[8] | data[9] << 8, data[10] | data[11] << 8
        for rec in (1, 2):
            ref = data[hl + rec * rl + 11:hl + rec * rl + 21]
            if ref != b" " * 10:
                problems.append(f"{name}: record {rec + 1}: cleared memo reference {ref!r}")
        want = ["first memo", "", ""]
        for peer in ("pydbf", "xbase"):
            try:
                _, live, _ = READERS[peer](path)
            except Exception as e:  # the peers raise whatever their parsers raise
                problems.append(f"{name}: {peer} cannot read the table: {e!r}")
                continue
            got = [normal("M", r.get("NOTE")).rstrip() for r in live]
            if got != want:
                problems.append(f"{name}: {peer} reads the memos {got}, expected {want}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zdbf", required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zeldbf-bulk-")
    problems = []
    try:
        for variant in VARIANTS:
            check_variant(args.zdbf, work, variant, problems)
        check_cleared(args.zdbf, work, problems)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
