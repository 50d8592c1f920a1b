#!/usr/bin/python3
"""DBF header dates between python3-dbf, dbfread and zdbf.

    header_interop.py --zdbf PATH [--fixtures DIR]

1. Tables python3-dbf writes (dBASE III 'db3', FoxPro 2 'fp' with a memo,
   Visual FoxPro 'vfp'), their date set to 2015-04-28 as each flavour keeps
   it (FoxPro: 15, dBASE: 115): `zdbf info` shows 2015-04-28, as dbfread
   reads it.
2. The same tables changed by zdbf (a record deleted, which writes the
   header back): the year byte is the flavour's (FoxPro the year of the
   century, dBASE the years since 1900), dbfread and python3-dbf read
   today's date.
3. A header without a date (three zero bytes) shows `none`; the fixture
   dbase_03.dbf (year byte 5) shows 2005, as dbfread reads it.
Exits 0 when all holds, 1 otherwise.
"""
import argparse
import datetime
import os
import subprocess
import sys
import tempfile

import dbf
import dbfread

from checks import check, problems, report


def shown_date(zdbf, path):
    out = subprocess.run([zdbf, "info", path], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("last update:"):
            return line.split(":", 1)[1].strip()
    return None


def set_date(path, year_byte, month, day):
    with open(path, "r+b") as f:
        f.seek(1)
        f.write(bytes([year_byte, month, day]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zdbf", required=True)
    ap.add_argument("--fixtures")
    args = ap.parse_args()
    today = datetime.date.today()
    with tempfile.TemporaryDirectory() as work:
        flavours = [("db3", "NAME C(10); AGE N(3,0)", 0x03, False),
                    ("fp", "NAME C(10); AGE N(3,0); NOTE M", 0xF5, True),
                    ("vfp", "NAME C(10); AGE N(3,0)", 0x30, True)]
        for kind, columns, version, foxpro in flavours:
            path = os.path.join(work, f"{kind}.dbf")
            t = dbf.Table(path, columns, dbf_type=kind)
            t.open(dbf.READ_WRITE)
            for i in range(3):
                t.append(tuple([f"n{i}", i] + ([f"memo {i}"] if "NOTE" in columns else [])))
            t.close()
            head = open(path, "rb").read(4)
            check(head[0] == version, f"{kind}: python3-dbf wrote version 0x{head[0]:02X}")
            # What python3-dbf writes for today: the flavour's year byte.
            want_byte = today.year % 100 if foxpro else today.year - 1900
            check(head[1] == want_byte, f"{kind}: python3-dbf writes year byte {head[1]}, expected {want_byte}")

            # 1. An old date, as the flavour keeps it.
            set_date(path, 15 if foxpro else 115, 4, 28)
            check(dbfread.DBF(path).date == datetime.date(2015, 4, 28), f"{kind}: dbfread reads the date set")
            shown = shown_date(args.zdbf, path)
            check(shown == "2015-04-28", f"{kind}: zdbf info shows {shown!r} for 2015-04-28")

            # 2. Changed by zdbf: today's date, the year as the flavour writes it.
            r = subprocess.run([args.zdbf, "delete", path, "2"], capture_output=True, text=True)
            check(r.returncode == 0, f"{kind}: zdbf delete exited {r.returncode}: {r.stderr.strip()}")
            head = open(path, "rb").read(4)
            check(head[1] == want_byte, f"{kind}: zdbf wrote year byte {head[1]}, expected {want_byte}")
            check(dbfread.DBF(path).date == today,
                  f"{kind}: dbfread reads {dbfread.DBF(path).date} after zdbf's change, expected {today}")
            t = dbf.Table(path)
            t.open(dbf.READ_ONLY)
            check(t.last_update == today, f"{kind}: python3-dbf reads {t.last_update}, expected {today}")
            t.close()
            shown = shown_date(args.zdbf, path)
            check(shown == today.isoformat(), f"{kind}: zdbf info shows {shown!r} after the change")

        # 3. No date at all, and a fixture's year byte below 80.
        path = os.path.join(work, "db3.dbf")
        set_date(path, 0, 0, 0)
        shown = shown_date(args.zdbf, path)
        check(shown == "none", f"zdbf info shows {shown!r} for a header without a date")
        if args.fixtures:
            fixture = os.path.join(args.fixtures, "dbase_03.dbf")
            theirs = dbfread.DBF(fixture).date
            shown = shown_date(args.zdbf, fixture)
            check(shown == theirs.isoformat() and theirs.year == 2005,
                  f"dbase_03.dbf: zdbf info shows {shown!r}, dbfread reads {theirs}")
    return report()


if __name__ == "__main__":
    sys.exit(main())
