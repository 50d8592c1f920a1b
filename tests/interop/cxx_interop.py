#!/usr/bin/python3
"""The C++ layer (zeldbf/cxx.hpp) between other programs' readers and writers.

    cxx_interop.py --consumer PATH

PATH is tests/consumer/cxx_consumer.cpp built. Its `write` makes a table of
1,001 records (and checks it through zel::cxx itself); dbfread must read the
same values. python3-dbf writes a Visual FoxPro table with I, Y, B, T and a
nullable I column, which the program's `read` must print as python3-dbf
wrote it. Exits 0 when all holds.
"""
import argparse
import datetime
import decimal
import os
import subprocess
import sys
import tempfile

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def written_table(consumer, work):
    import dbfread
    run = subprocess.run([consumer, "write", work], capture_output=True, text=True)
    check(run.returncode == 0, f"cxx_consumer write: exit {run.returncode}: {run.stderr.strip()}")
    rows = list(dbfread.DBF(os.path.join(work, "cxx.dbf"), char_decode_errors="strict"))
    check(len(rows) == 1001, f"dbfread reads {len(rows)} records")
    for i, r in enumerate(rows[:1000]):
        want = {"NAME": "name %03d" % i, "AMT": "%.2f" % (i * 1000.01), "QTY": 100000000000 + i * 7919,
                "BORN": datetime.date(2000, 1, 1) + datetime.timedelta(days=i), "OK": i % 3 == 0,
                "NOTE": "memo of name %03d" % i}
        got = dict(r)
        got["AMT"] = "%.2f" % got["AMT"]
        # dbfread takes a dBASE IV memo's length word as the text length
        # alone; dBASE IV and the others (and this library) count the 8
        # block header bytes in it, so dbfread reads 8 bytes of the zero
        # filler after each text.
        if got["NOTE"].endswith("\0" * 8):
            got["NOTE"] = got["NOTE"][:-8]
        if got != want:
            check(False, f"record {i + 1}: dbfread {got}, written {want}")
            break
    if len(rows) > 1000:
        last = dict(rows[1000])
        check(last["NAME"] == "partly" and last["AMT"] is None and last["QTY"] is None and last["BORN"] is None
              and last["OK"] is None and not last["NOTE"], f"the partly given record: {last}")


def foxpro_table(consumer, work):
    import dbf
    path = os.path.join(work, "vfp.dbf")
    t = dbf.Table(path, "MAYBE I NULL; ID I; PRICE Y; RATIO B; STAMP T; NAME C(10)", dbf_type="vfp")
    t.open(dbf.READ_WRITE)
    t.append((dbf.Null, 1, decimal.Decimal("-0.0001"), 2.5, datetime.datetime(2024, 1, 2, 3, 4, 5), "Ann"))
    t.append((42, -2147483647, decimal.Decimal("922337203685477.5807"), -1e-300,
              datetime.datetime(1999, 12, 31, 23, 59, 59), "Bob"))
    t.close()
    epoch = datetime.datetime(1970, 1, 1)
    ms = lambda d: int((d - epoch).total_seconds()) * 1000
    want = [
        "1 MAYBE=null ID=1 PRICE=-0.0001 PRICE_DOUBLE=-0.0001 RATIO=2.5 STAMP_MS=%d NAME=Ann"
        % ms(datetime.datetime(2024, 1, 2, 3, 4, 5)),
        "2 MAYBE=42 ID=-2147483647 PRICE=922337203685477.5807 PRICE_DOUBLE=%.4f RATIO=%.17g STAMP_MS=%d NAME=Bob"
        % (float(9223372036854775807) / 10000.0, -1e-300, ms(datetime.datetime(1999, 12, 31, 23, 59, 59))),
    ]
    run = subprocess.run([consumer, "read", path], capture_output=True, text=True)
    check(run.returncode == 0, f"cxx_consumer read: exit {run.returncode}: {run.stderr.strip()}")
    got = run.stdout.splitlines()
    check(got == want, f"the Visual FoxPro table through zel::cxx:\n  got  {got}\n  want {want}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--consumer", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        written_table(args.consumer, work)
        foxpro_table(args.consumer, work)
    print("cxx interop:", "FAILED" if failures else "all holds")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
