#!/usr/bin/python3
"""NDX indexes against Perl's XBase::Index as the reader.

    ndx_interop.py --zdbf PATH --edit PATH [--fixtures DIR]

Checks that XBase::Index reads, in the same order, the same keys and record
numbers as this library, for the fixtures' indexes, for indexes created here
(character keys of several lengths up to 100 bytes, numeric keys, a date and
a number in one key, tables of 0, 1, 1000 and 100,000 records) and for fixture indexes after appends,
key-changing updates, deletes and a pack made here; `zdbf index check` must
pass on every one. Exits 0 when all holds, 1 otherwise (also when the
fixtures are missing).
"""
import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def xbase_entries(path, numeric):
    out = subprocess.run(["perl", os.path.join(HERE, "xbase_index.pl"), path],
                         check=True, capture_output=True, text=True, encoding="latin-1").stdout
    entries = []
    for line in out.splitlines():
        key, record = line.rsplit("\t", 1)
        entries.append((float(key) if numeric else key.rstrip(" "), int(record)))
    return entries


def our_entries(zdbf, path):
    out = subprocess.run([zdbf, "index", "dump", path], check=True, capture_output=True,
                         text=True, encoding="latin-1").stdout.splitlines()
    numeric = any(line == "key type: numeric" for line in out)
    entries = []
    for line in out:
        if line.startswith("|"):
            key, record = line[1:].rsplit("| ", 1)
            entries.append((key.rstrip(" "), int(record)))
        elif numeric and line and line[0] in "-0123456789" and " " in line:
            key, record = line.split(" ")
            entries.append((float(key), int(record)))
    return numeric, entries


def write_dbf(path, fields, records):
    """fields: [(name, type, length, decimals)]; records: lists of texts."""
    record_length = 1 + sum(f[2] for f in fields)
    header_length = 32 + 32 * len(fields) + 1
    out = bytearray(struct.pack("<BBBBIHH20x", 3, 126, 1, 2, len(records), header_length, record_length))
    for name, kind, length, decimals in fields:
        out += struct.pack("<11sc4xBB14x", name.encode(), kind.encode(), length, decimals)
    out += b"\r"
    for rec in records:
        out += b" "
        for (name, kind, length, decimals), value in zip(fields, rec):
            value = value.encode("latin-1")[:length]
            out += value.rjust(length) if kind == "N" else value.ljust(length)
    out += b"\x1a"
    with open(path, "wb") as f:
        f.write(out)


def compare(what, zdbf, table, index, problems):
    check = subprocess.run([zdbf, "index", "check", table, index], capture_output=True, text=True)
    if check.returncode != 0:
        problems.append(f"{what}: zdbf index check failed: {check.stdout.strip()}")
    numeric, ours = our_entries(zdbf, index)
    theirs = xbase_entries(index, numeric)
    if ours != theirs:
        first = next((i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b), min(len(ours), len(theirs)))
        problems.append(f"{what}: {len(ours)} entries here, {len(theirs)} read by XBase::Index; "
                        f"first difference at entry {first + 1}")
    return ours


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zdbf", required=True)
    parser.add_argument("--edit", required=True)
    parser.add_argument("--fixtures")
    args = parser.parse_args()
    if not args.fixtures or not os.path.exists(os.path.join(args.fixtures, "ndx-char.ndx")):
        print(f"the fixtures are missing: {args.fixtures}")
        return 1
    problems = []
    work = tempfile.mkdtemp(prefix="zeldbf-ndx-")
    try:
        # The fixtures, as they are and after edits made here.
        for name, field, key in (("ndx-char", "V1", "1"), ("ndx-num", "FIELD1", "1001")):
            for ext in (".dbf", ".ndx"):
                shutil.copy(os.path.join(args.fixtures, name + ext), os.path.join(work, name + ext))
                os.chmod(os.path.join(work, name + ext), 0o644)
            table, index = os.path.join(work, name + ".dbf"), os.path.join(work, name + ".ndx")
            compare(name, args.zdbf, table, index, problems)
            found = subprocess.run([args.zdbf, "find", table, index, key], capture_output=True)
            if found.returncode != 0:
                problems.append(f"{name}: find of an existing key failed")
            edit = subprocess.run([args.edit, table, index, field], capture_output=True, text=True)
            if edit.returncode != 0:
                problems.append(f"{name}: edits failed: {edit.stderr.strip()}")
            compare(name + " after edits", args.zdbf, table, index, problems)

        # Indexes created here.
        rng = random.Random(7)
        layouts = [
            ("C 3", [("K", "C", 3, 0)], "K", lambda i: "".join(rng.choice("abc") for _ in range(3))),
            ("C 10", [("K", "C", 10, 0)], "K", lambda i: f"k{rng.randrange(10**6)}"),
            ("C 100", [("K", "C", 100, 0)], "K", lambda i: f"{rng.randrange(10**9):09d}" * 11),
            ("N 10.2", [("A", "N", 10, 2)], "A", lambda i: f"{rng.uniform(-1e5, 1e5):.2f}"),
            # A date and a number in one key: the fields' record bytes side by side.
            ("D + N 6", [("W", "D", 8, 0), ("A", "N", 6, 0)], "W+A",
             lambda i: [f"{rng.randrange(1990, 2030)}{rng.randrange(1, 13):02d}{rng.randrange(1, 29):02d}",
                        str(rng.randrange(-9999, 99999))]),
        ]
        for label, fields, expression, value in layouts:
            for n in (0, 1, 1000):
                table = os.path.join(work, f"t{n}.dbf")
                index = os.path.join(work, f"t{n}.ndx")
                rows = [value(i) for i in range(n)]
                write_dbf(table, fields, [r if isinstance(r, list) else [r] for r in rows])
                subprocess.run([args.zdbf, "index", "create", table, index, expression, "--force"], check=True)
                compare(f"{label} over {n} records", args.zdbf, table, index, problems)
        table, index = os.path.join(work, "big.dbf"), os.path.join(work, "big.ndx")
        write_dbf(table, [("K", "C", 12, 0)], [[f"r{rng.randrange(10**8)}"] for _ in range(100000)])
        subprocess.run([args.zdbf, "index", "create", table, index, "K"], check=True)
        compare("C 12 over 100000 records", args.zdbf, table, index, problems)
        write_dbf(table, [("A", "N", 10, 2)], [[f"{rng.uniform(-1e6, 1e6):.2f}"] for _ in range(100000)])
        subprocess.run([args.zdbf, "index", "create", table, index, "A", "--force"], check=True)
        compare("N 10.2 over 100000 records", args.zdbf, table, index, problems)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
