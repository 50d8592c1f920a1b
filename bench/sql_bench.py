#!/usr/bin/python3
"""SQL export benchmark: a table of N records (1,000,000 by default; fields
C 20, N 10.2, N 6, D, L, C 40) exported with `zdbf export --sql` and with
pgdbf (Debian package pgdbf) when installed, then each script loaded with
`psql -f` into a throw-away PostgreSQL server (Debian package postgresql)
when installed, and the SQLite export beside them.

    bench/sql_bench.py --zdbf build/release/zdbf [--records N] [--json FILE]

Prints one line per step: seconds, records per second and the script's
size. A missing pgdbf or PostgreSQL is said and its steps are left out.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "interop"))
from sql_interop import Server  # noqa: E402


def make_table(zdbf, work, n):
    path = os.path.join(work, "bench.dbf")
    subprocess.run([zdbf, "create", path, "NAME:C:20,AMT:N:10:2,QTY:N:6,BORN:D,OK:L,CITY:C:40",
                    "--no-production-index"], check=True)
    rnd = random.Random(7)
    csv = os.path.join(work, "bench.csv")
    with open(csv, "w", newline="") as out:
        out.write("NAME,AMT,QTY,BORN,OK,CITY\r\n")
        lines = []
        for i in range(n):
            born = "" if i % 50 == 0 else f"{1950 + i % 60:04d}{1 + i % 12:02d}{1 + i % 28:02d}"
            lines.append(f"name {rnd.randrange(10**9):09d},{rnd.randrange(-10**7, 10**7) / 100:.2f},"
                         f"{i % 100000},{born},{'TF'[i % 2]},city\t{i % 977}\\x\r\n")
            if len(lines) == 10000:
                out.write("".join(lines))
                lines = []
        out.write("".join(lines))
    subprocess.run([zdbf, "import", path, csv, "--csv"], check=True)
    os.remove(csv)
    return path


def timed(args, **kw):
    start = time.perf_counter()
    subprocess.run(args, check=True, **kw)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zdbf", required=True)
    ap.add_argument("--records", type=int, default=1000000)
    ap.add_argument("--json")
    args = ap.parse_args()
    n = args.records
    work = tempfile.mkdtemp(prefix="zeldbf_sqlbench_")
    figures = {"records": n}

    def line(what, seconds, size=None):
        extra = f", {size / 1e6:.1f} MB" if size is not None else ""
        print(f"{what:<34} {seconds:7.2f} s  {n / seconds:12,.0f} rec/s{extra}")
        figures[what] = seconds

    server = None
    try:
        table = make_table(args.zdbf, work, n)
        print(f"table: {n:,} records, {os.path.getsize(table) / 1e6:.1f} MB")
        ours = os.path.join(work, "zdbf.sql")
        line("zdbf export --sql", timed([args.zdbf, "export", table, ours, "--sql"]), os.path.getsize(ours))
        theirs = None
        if shutil.which("pgdbf"):
            theirs = os.path.join(work, "pgdbf.sql")
            with open(theirs, "wb") as out:
                line("pgdbf", timed(["pgdbf", table], stdout=out), os.path.getsize(theirs))
        else:
            print("pgdbf is not installed (Debian package pgdbf): its figures are left out")
        db = os.path.join(work, "bench.db")
        run = subprocess.run([args.zdbf, "export", table, db, "--sqlite"], capture_output=True)
        if run.returncode == 0:
            os.remove(db)
            line("zdbf export --sqlite", timed([args.zdbf, "export", table, db, "--sqlite"]))
        else:
            print("zdbf export --sqlite:", run.stderr.decode().strip())
        if Server.find_bin() and shutil.which("psql"):
            root = tempfile.mkdtemp(prefix="zeldbf_pg_")
            server = Server(root)
            server.start()
            for label, script in (("zdbf", ours), ("pgdbf", theirs)):
                if script is None:
                    continue
                name = server.new_database(f"load_{label}")
                cmd = ["psql", "-X", "-q", "-h", root, "-U", "postgres", "-d", name, "-f", script]
                env = dict(os.environ, PGOPTIONS="-c client_min_messages=warning")
                line(f"psql -f ({label} script)", timed(cmd, stdout=subprocess.DEVNULL, env=env))
        else:
            print("PostgreSQL is not installed (Debian package postgresql): load times are left out")
    finally:
        if server:
            server.stop()
            shutil.rmtree(server.root, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(figures, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
