#!/usr/bin/python3
"""zdbf import into Visual FoxPro tables with nullable columns, and of input that is no text.

    import_interop.py --zdbf PATH [--sanitized]

python3-dbf makes a Visual FoxPro table with nullable and plain columns;
zdbf imports a CSV file into it whose cells are often empty (the first line
entirely). dbfread reads the records back: it does not apply the _NullFlags
column itself, so the test decodes the bits (one a nullable column, in column
order) and reads the record bytes of the binary columns. Every empty cell of
a nullable column must be null, every empty cell of a plain one its type's
blank (binary zero for I, Y, B and T), never the line before's value.

`zdbf import TABLE /dev/zero` (and /dev/zero piped into `import TABLE -`)
runs under a memory limit (RLIMIT_AS; with --sanitized, AddressSanitizer's
own RSS limit) and must exit 1 at once with the line named, the table
unchanged and nothing copied aside.
Exits 0 when every check holds, 1 otherwise.
"""
import argparse
import datetime
import decimal
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile

import dbf
import dbfread

from checks import check, problems, report


NULLABLE = "NAME C(10) NULL; QTY I NULL; STAMP T NULL; PRICE Y NULL; RATE B NULL; NOTE M NULL"
PLAIN = "CNT I; WHEN T; AMT Y; DBL B; TAG C(4)"
HEADER = "NAME,QTY,STAMP,PRICE,RATE,NOTE,CNT,WHEN,AMT,DBL,TAG"
LINES = [
    ",,,,,,,,,,",  # the first line empty: no value before it to keep
    "ann,7,2021-03-04 05:06:07,12.5,0.25,memo one,3,2020-01-02 03:04:05,1.5,2.5,t1",
    ",,,,,,,,,,",  # empty again: nothing of the line before
    "bob,,2022-01-01 00:00:00,,1.5,,,2022-02-02 00:00:00,,,",
    "  ,8,,0,,memo two,4,,0,0,t2",  # blanks are empty too; zero is a value
]
A = datetime.datetime
D = decimal.Decimal
# Per line: the values dbfread should give after the null flags are applied.
WANT = [
    dict(NAME=None, QTY=None, STAMP=None, PRICE=None, RATE=None, NOTE=None,
         CNT=0, WHEN=None, AMT=D(0), DBL=0.0, TAG=""),
    dict(NAME="ann", QTY=7, STAMP=A(2021, 3, 4, 5, 6, 7), PRICE=D("12.5"), RATE=0.25, NOTE="memo one",
         CNT=3, WHEN=A(2020, 1, 2, 3, 4, 5), AMT=D("1.5"), DBL=2.5, TAG="t1"),
    dict(NAME=None, QTY=None, STAMP=None, PRICE=None, RATE=None, NOTE=None,
         CNT=0, WHEN=None, AMT=D(0), DBL=0.0, TAG=""),
    dict(NAME="bob", QTY=None, STAMP=A(2022, 1, 1), PRICE=None, RATE=1.5, NOTE=None,
         CNT=0, WHEN=A(2022, 2, 2), AMT=D(0), DBL=0.0, TAG=""),
    dict(NAME=None, QTY=8, STAMP=None, PRICE=D(0), RATE=None, NOTE="memo two",
         CNT=4, WHEN=None, AMT=D(0), DBL=0.0, TAG="t2"),
]
BINARY = {"I", "Y", "T", "B"}


def layout(path):
    """(header length, record length, [(name, type, offset, length, flags)]) of a DBF file."""
    with open(path, "rb") as f:
        data = f.read()
    header_length, record_length = struct.unpack_from("<HH", data, 8)
    fields, at, offset = [], 32, 1
    while at + 32 <= header_length and data[at] != 0x0D:
        d = data[at:at + 32]
        name = d[:11].split(b"\0")[0].decode("ascii")
        fields.append((name, chr(d[11]), offset, d[16], d[18]))
        offset += d[16]
        at += 32
    return data, header_length, record_length, fields


def case_nullable(zdbf, work):
    base = os.path.join(work, "fox")
    t = dbf.Table(base, NULLABLE + "; " + PLAIN, dbf_type="vfp")
    t.open(dbf.READ_WRITE)
    t.close()
    table = base + ".dbf"
    src = os.path.join(work, "fox.csv")
    with open(src, "w", newline="") as f:
        f.write("\r\n".join([HEADER] + LINES) + "\r\n")
    r = subprocess.run([zdbf, "import", table, src, "--csv"], capture_output=True)
    check(r.returncode == 0, f"import into the Visual FoxPro table exited {r.returncode}: {r.stderr!r}")

    data, header_length, record_length, fields = layout(table)
    nullable = [name for name, _, _, _, flags in fields if flags & 0x02]
    check(nullable == ["NAME", "QTY", "STAMP", "PRICE", "RATE", "NOTE"], f"nullable columns {nullable}")
    kinds = {name: kind for name, kind, _, _, _ in fields}
    rows = list(dbfread.DBF(table))
    check(len(rows) == len(LINES), f"{len(rows)} records for {len(LINES)} lines")
    for n, (row, want) in enumerate(zip(rows, WANT), start=2):
        flags = int.from_bytes(row["_NULLFLAGS"], "little")
        record = data[header_length + (n - 2) * record_length:][:record_length]
        for name, kind, offset, length, field_flags in fields:
            if name not in want:
                continue
            value = row[name]
            if field_flags & 0x02:
                bit = nullable.index(name)
                if flags >> bit & 1:
                    # Null: the bytes under it are the type's blank, not the line before's.
                    if kind in BINARY:
                        check(record[offset:offset + length] == bytes(length),
                              f"line {n} {name}: null over bytes {record[offset:offset + length]!r}")
                    elif kind == "C":
                        check(value == "", f"line {n} {name}: null over {value!r}")
                    value = None
            elif kind in BINARY and want[name] in (None, 0, D(0), 0.0):
                check(record[offset:offset + length] == bytes(length),
                      f"line {n} {name}: blank stored as {record[offset:offset + length]!r}")
            if kind == "C" and isinstance(value, str):
                value = value.rstrip(" ")
            check(value == want[name], f"line {n} {name} ({kinds[name]}): dbfread reads {value!r}, "
                                       f"expected {want[name]!r}")
    # Columns the header does not name are null (nullable) or blank.
    src2 = os.path.join(work, "fox2.csv")
    with open(src2, "w", newline="") as f:
        f.write("NAME,CNT\r\ncy,5\r\n")
    r = subprocess.run([zdbf, "import", table, src2, "--csv"], capture_output=True)
    check(r.returncode == 0, f"second import exited {r.returncode}: {r.stderr!r}")
    data, header_length, record_length, fields = layout(table)
    last = list(dbfread.DBF(table))[-1]
    flags = int.from_bytes(last["_NULLFLAGS"], "little")
    check(flags == 0b111110, f"columns not named: null flags {flags:#x}, expected 0x3e")
    record = data[header_length + len(LINES) * record_length:][:record_length]
    for name, kind, offset, length, _ in fields:
        if kind in BINARY and name != "CNT":
            check(record[offset:offset + length] == bytes(length),
                  f"{name} not named: stored as {record[offset:offset + length]!r}")
    check((last["NAME"].rstrip(), last["CNT"]) == ("cy", 5), f"second import reads {last!r}")
    print("nullable Visual FoxPro import checked")


def case_dev_zero(zdbf, work, sanitized):
    """Input without a line end: exit 1 quickly in bounded memory, the table unchanged."""
    limit = 256 << 20
    env = dict(os.environ)

    def bounded():
        if not sanitized:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    if sanitized:
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":hard_rss_limit_mb=1024").lstrip(":")
    for fields in ("NAME:C:10,N:N:5", "NOTE:M,NAME:C:5"):
        table = os.path.join(work, "zero.dbf")
        for stale in ("zero.dbf", "zero.dbt"):
            if os.path.exists(os.path.join(work, stale)):
                os.remove(os.path.join(work, stale))
        subprocess.run([zdbf, "create", table, fields, "--no-production-index"], check=True)
        before = open(table, "rb").read()
        for mode, limit_text in ((["--delimiter", ","], "16777216"), (["--csv"], "16777216"),
                                 (["--delimiter", ",", "--as-is"], "16777216"),
                                 (["--csv", "--max-line", "1K"], "1024")):
            label = f"{fields} {' '.join(mode)}"
            try:
                r = subprocess.run([zdbf, "import", table, "/dev/zero", *mode], capture_output=True, env=env,
                                   preexec_fn=bounded, timeout=120)
            except subprocess.TimeoutExpired:
                problems.append(f"{label}: import of /dev/zero still running after 120 s")
                continue
            err = r.stderr.decode("latin-1")
            check(r.returncode == 1, f"{label}: exit {r.returncode}: {err[-300:]!r}")
            check("/dev/zero:1: line too long" in err, f"{label}: line not named: {err[-300:]!r}")
            check(f"Line 1 of /dev/zero is longer than {limit_text} bytes: import stopped" in err,
                  f"{label}: message {err[-300:]!r}")
            after = open(table, "rb").read()
            check(after == before,
                  f"{label}: the table changed")
        # The same endless input through a pipe into "-": read as a stream,
        # never copied aside (the temporary directory stays empty).
        spool = os.path.join(work, "spool")
        os.makedirs(spool, exist_ok=True)
        piped_env = dict(env, TMPDIR=spool)
        with open("/dev/zero", "rb") as zero:
            try:
                r = subprocess.run([zdbf, "import", table, "-", "--csv"], stdin=zero, capture_output=True,
                                   env=piped_env, preexec_fn=bounded, timeout=120)
                err = r.stderr.decode("latin-1")
                check(r.returncode == 1 and "standard input:1: line too long" in err,
                      f"{fields}: piped /dev/zero: exit {r.returncode}: {err[-300:]!r}")
            except subprocess.TimeoutExpired:
                problems.append(f"{fields}: import of piped /dev/zero still running after 120 s")
        check(os.listdir(spool) == [], f"{fields}: piped import left {os.listdir(spool)} in TMPDIR")
        check(open(table, "rb").read() == before, f"{fields}: piped /dev/zero changed the table")
    print("import of /dev/zero checked")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zdbf", required=True)
    parser.add_argument("--sanitized", action="store_true")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zeldbf-import-")
    try:
        case_nullable(args.zdbf, work)
        case_dev_zero(args.zdbf, work, args.sanitized)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report("MISMATCH:", summary=False)


if __name__ == "__main__":
    sys.exit(main())
