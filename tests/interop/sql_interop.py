#!/usr/bin/python3
"""Tables exported by `zdbf export --sql` loaded into a real PostgreSQL
server, and by `zdbf export --sqlite` into SQLite, every value compared with
dbfread's reading of the table.

    sql_interop.py --zdbf PATH [--fixtures DIR] [--sqlite-only]

A throw-away PostgreSQL server is started for the run (initdb into a
temporary directory, a Unix socket only, run as `nobody` when this runs as
root) and stopped at the end, also when a check fails. Exits 0 when every
check holds, 1 otherwise (also when PostgreSQL is not installed).
"""
import argparse
import datetime
import decimal
import glob
import json
import os
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


# ---- the server --------------------------------------------------------------------------
class Server:
    """A PostgreSQL cluster in a temporary directory, reached through a Unix
    socket in that directory; nothing listens on TCP."""

    def __init__(self, root):
        self.bin = self.find_bin()
        self.root = root
        self.data = os.path.join(root, "data")
        self.started = False
        self.user = None
        if os.geteuid() == 0:
            # The server refuses to run as root.
            self.user = "nobody"
            shutil.chown(root, user="nobody")

    @staticmethod
    def find_bin():
        dirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"),
                      key=lambda d: int(d.split("/")[-2]) if d.split("/")[-2].isdigit() else 0)
        for d in reversed(dirs):
            if os.path.exists(os.path.join(d, "initdb")):
                return d
        return None

    def run_as(self, args):
        if self.user:
            args = ["runuser", "-u", self.user, "--"] + args
        return subprocess.run(args, check=True, capture_output=True, text=True)

    def start(self):
        self.run_as([os.path.join(self.bin, "initdb"), "-D", self.data, "-A", "trust", "-U", "postgres",
                     "-E", "UTF8", "--locale=C.UTF-8"])
        self.run_as([os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-w", "-t", "60", "-l",
                     os.path.join(self.root, "server.log"), "-o",
                     f"-c listen_addresses='' -k {self.root} -c fsync=off", "start"])
        self.started = True

    def stop(self):
        if self.started:
            self.started = False
            subprocess.run(([ "runuser", "-u", self.user, "--"] if self.user else []) +
                           [os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", "immediate", "-w",
                            "stop"], capture_output=True)

    def psql(self, db, *args, check=True):
        cmd = ["psql", "-X", "-q", "-h", self.root, "-U", "postgres", "-d", db] + list(args)
        return subprocess.run(cmd, check=check, capture_output=True, text=True)

    def new_database(self, name):
        self.psql("postgres", "-c", f"CREATE DATABASE {name}")
        return name

    def rows(self, db, table):
        out = self.psql(db, "-At", "-c", f'SELECT row_to_json(t) FROM "{table}" t ORDER BY ctid').stdout
        return [json.loads(line, parse_float=decimal.Decimal) for line in out.splitlines() if line]

    def column_types(self, db, table):
        out = self.psql(db, "-At", "-F", "|", "-c",
                        "SELECT column_name, data_type FROM information_schema.columns "
                        f"WHERE table_name = '{table}' ORDER BY ordinal_position").stdout
        return [tuple(line.split("|")) for line in out.splitlines()]

    def indexes(self, db, table):
        out = self.psql(db, "-At", "-F", "|", "-c",
                        f"SELECT indexname, indexdef FROM pg_indexes WHERE tablename = '{table}' "
                        "ORDER BY indexname").stdout
        return dict(line.split("|", 1) for line in out.splitlines())


# ---- tables written here ------------------------------------------------------------------
def write_dbf(path, version, fields, records, deleted=(), ldid=0, memo_blocks=None, backlink=False):
    """A table: fields as (name, type, length, decimals), records as lists of
    stored bytes (each exactly the field's length)."""
    rec_len = 1 + sum(f[2] for f in fields)
    header_len = 32 + 32 * len(fields) + 1 + (263 if backlink else 0)
    head = struct.pack("<BBBBIHH", version, 126, 1, 2, len(records), header_len, rec_len)
    head += b"\0" * 17 + bytes([ldid]) + b"\0\0"
    desc = b""
    offset = 1
    for name, kind, length, dec in fields:
        desc += name.encode().ljust(11, b"\0") + kind.encode() + struct.pack("<I", offset)
        desc += bytes([length, dec]) + b"\0" * 14
        offset += length
    body = b""
    for i, rec in enumerate(records):
        assert len(rec) == len(fields)
        for value, f in zip(rec, fields):
            assert len(value) == f[2], (f, value)
        body += (b"*" if i in deleted else b" ") + b"".join(rec)
    with open(path, "wb") as out:
        out.write(head + desc + b"\r" + (b"\0" * 263 if backlink else b"") + body + b"\x1a")


def write_dbt3(path, texts):
    """dBASE III memo file: each text in its own blocks after the header
    block, ended by 0x1A 0x1A. Returns the block numbers (0 for None)."""
    blocks, data, next_block = [], b"", 1
    for t in texts:
        if t is None:
            blocks.append(0)
            continue
        blob = t + b"\x1a\x1a"
        n = (len(blob) + 511) // 512
        blocks.append(next_block)
        data += blob.ljust(n * 512, b"\0")
        next_block += n
    with open(path, "wb") as out:
        out.write(struct.pack("<I", next_block).ljust(512, b"\0") + data)
    return blocks


def c(text, n, enc="ascii"):
    return text.encode(enc).ljust(n)


def num(text, n):
    return text.encode().rjust(n)


def zdbf(args, *rest, check=True):
    run = subprocess.run([args.zdbf] + list(rest), capture_output=True)
    if check and run.returncode != 0:
        raise RuntimeError(f"zdbf {' '.join(rest)} failed: {run.stderr.decode(errors='replace')}")
    return run


PEOPLE = [
    # name, amt, qty, big, born, ok, note, rate
    ("Anna", "12.50", "3", "123456789012", "19800131", "T", "plain memo", "1.2500"),
    ("Jos\u00e9 \u20ac", "-0.75", "-42", "", "", "F", "tab\there \"quoted\" 'single'\r\nnext line\\end", ""),
    ("Back\\slash", "", "", "-5", "20000229", "", "", "-0.0001"),
    ("deleted one", "99999.99", "99999", "1", "19991231", "Y", "\\.\n\\N\nlast", "3.1416"),
    ("Tab\tin name", "0.00", "0", "0", "", "N", "\u00fcml\u00e4ut \u00e9t\u00e9\n", "0.0000"),
]


def make_people(args, work):
    """A cp1252 table with a production index: made by zdbf create, filled by
    zdbf import --csv, its language driver byte set to cp1252 (0x57), the
    fourth record deleted, and a tag over NAME and one over BORN."""
    path = os.path.join(work, "people.dbf")
    zdbf(args, "create", path, "NAME:C:20,AMT:N:10:2,QTY:N:5,BIG:N:15,BORN:D,OK:L,NOTE:M,RATE:F:12:4")
    csv_path = os.path.join(work, "people.csv")
    with open(csv_path, "wb") as out:
        out.write(b"NAME,AMT,QTY,BIG,BORN,OK,NOTE,RATE\r\n")
        for row in PEOPLE:
            cells = []
            for v in row:
                b = v.encode("cp1252")
                if any(ch in b for ch in b",\"\r\n"):
                    b = b'"' + b.replace(b'"', b'""') + b'"'
                cells.append(b)
            out.write(b",".join(cells) + b"\r\n")
    zdbf(args, "import", path, csv_path, "--csv")
    with open(path, "r+b") as f:
        head = f.read(12)
        header_len, rec_len = struct.unpack("<HH", head[8:12])
        f.seek(29)
        f.write(b"\x57")
        f.seek(header_len + 3 * rec_len)
        f.write(b"*")
    zdbf(args, "index", "add-tag", path, "NAME", "NAME")
    zdbf(args, "index", "add-tag", path, "BORN", "BORN")
    return path


def make_types(work):
    """A Visual FoxPro table with I, Y, T, B and V fields beside C and N."""
    path = os.path.join(work, "foxtypes.dbf")
    fields = [("ID", "I", 4, 0), ("PRICE", "Y", 8, 4), ("STAMP", "T", 8, 0), ("RATIO", "B", 8, 2),
              ("LABEL", "V", 10, 0), ("CODE", "C", 5, 0), ("N", "N", 4, 0)]

    def stamp(dt):
        if dt is None:
            return b"\0" * 8
        jd = dt.date().toordinal() + 1721425
        ms = ((dt.hour * 60 + dt.minute) * 60 + dt.second) * 1000 + dt.microsecond // 1000
        return struct.pack("<ii", jd, ms)

    records = [
        [struct.pack("<i", 1), struct.pack("<q", 123450), stamp(datetime.datetime(2024, 2, 29, 13, 45, 6, 789000)),
         struct.pack("<d", 0.1), c("short", 10), c("AB", 5), num("12", 4)],
        [struct.pack("<i", -2147483648), struct.pack("<q", -1), stamp(None), struct.pack("<d", -1e300),
         c("", 10), c("", 5), num("", 4)],
        [struct.pack("<i", 2147483647), struct.pack("<q", 9223372036854775807),
         stamp(datetime.datetime(1, 1, 1, 0, 0, 0)), struct.pack("<d", 12345.678), c("ten chars!", 10),
         c("x", 5), num("-999", 4)],
    ]
    write_dbf(path, 0x30, fields, records, deleted={1}, backlink=True)
    return path


def make_binary(work):
    """A dBASE III table whose memos hold NUL bytes (a picture): bytea."""
    path = os.path.join(work, "pictures.dbf")
    images = [bytes(range(256)) * 3, None, b"\x00\x01\x02\\\t\n"]
    blocks = write_dbt3(os.path.join(work, "pictures.dbt"), images)
    fields = [("NAME", "C", 8, 0), ("IMAGE", "M", 10, 0)]
    records = [[c(f"pic{i}", 8), (b"%10d" % b if b else b" " * 10)] for i, b in enumerate(blocks)]
    write_dbf(path, 0x83, fields, records)
    return path, images


def make_cp866(work):
    """A table in code page 866 (Russian DOS, language driver 0x65)."""
    path = os.path.join(work, "cyrillic.dbf")
    texts = ["\u041f\u0440\u0438\u0432\u0435\u0442", "\u0451\u0416\u0449"]
    write_dbf(path, 0x03, [("WORD", "C", 12, 0)], [[c(t, 12, "cp866")] for t in texts], ldid=0x65)
    return path


def set_tag_expression(mdx_path, slot, expression):
    """Replaces the key expression of the tag in tag table slot `slot` (from
    0) by `expression` (bytes): dBASE programs key tags with literals and
    functions that zdbf's own key builder does not take."""
    with open(mdx_path, "r+b") as f:
        f.seek(544 + 32 * slot)
        header_block = struct.unpack("<I", f.read(4))[0]
        f.seek(header_block * 512 + 24)
        f.write(expression.ljust(100, b"\0"))


def make_names866(work):
    """A cp866 table whose field names are Cyrillic, written by python3-dbf
    (which stores them in lower case)."""
    import dbf
    path = os.path.join(work, "names866.dbf")
    table = dbf.Table(path, "\u0418\u041c\u042f C(10); \u0413\u041e\u0414 N(4,0); CODE C(3)", codepage="cp866")
    table.open(dbf.READ_WRITE)
    for row in [("\u0418\u0432\u0430\u043d", 1990, "a"), ("\u0401\u0436", None, "b"), ("Anna", 2024, "c")]:
        table.append(row)
    table.close()
    return path


def make_visits(args, work):
    """A cp866 table with MDX tags keyed TRIM(NAME)+"-"+DTOS(DAY), by a
    literal alone, UPPER(NAME+"-Ж") (the literal in cp866) and DAY."""
    path = os.path.join(work, "visits.dbf")
    zdbf(args, "create", path, "NAME:C:10,DAY:D", "--codepage", "866")
    csv_path = os.path.join(work, "visits.csv")
    with open(csv_path, "wb") as out:
        out.write("NAME,DAY\r\n\u0418\u0432\u0430\u043d,20240131\r\nBo,19991231\r\nAnna,\r\n".encode())
    zdbf(args, "import", path, csv_path, "--csv")
    for tag in ("NDAY", "DASH", "WORD", "DAY"):
        zdbf(args, "index", "add-tag", path, tag, "DAY" if tag == "DAY" else "NAME")
    mdx = os.path.splitext(path)[0] + ".mdx"
    set_tag_expression(mdx, 0, b'TRIM(NAME)+"-"+DTOS(DAY)')
    set_tag_expression(mdx, 1, b'("-")')
    set_tag_expression(mdx, 2, 'UPPER(NAME+"-\u0416")'.encode("cp866"))
    return path


# ---- what dbfread reads -------------------------------------------------------------------
def deletion_flags(path):
    with open(path, "rb") as f:
        head = f.read(32)
        count, header_len, rec_len = struct.unpack("<IHH", head[4:12])
        flags = []
        for i in range(count):
            f.seek(header_len + i * rec_len)
            flags.append(f.read(1) == b"*")
    return flags


def dbfread_rows(path, encoding, skip_deleted=False, binary=()):
    """Every record in record order (deleted ones too unless skipped), as
    dbfread reads it: lists of values in field order (a table may name two
    fields alike); `binary` columns as bytes."""
    import dbfread
    memo = any(os.path.exists(os.path.splitext(path)[0] + e) for e in (".dbt", ".DBT", ".fpt", ".FPT"))
    table = dbfread.DBF(path, encoding=encoding, char_decode_errors="strict", ignore_missing_memofile=not memo,
                        recfactory=list)
    fields = [(f.name, f.type) for f in table.fields if f.type != "0"]
    live, deleted = iter(list(table.records)), iter(list(table.deleted))
    rows = []
    for flag in deletion_flags(path):
        row = next(deleted) if flag else next(live)
        if flag and skip_deleted:
            continue
        rows.append([(v.encode(encoding) if n in binary and isinstance(v, str) else v)
                     for n, v in row if n != "_NullFlags"])
    return fields, rows


def canon(kind, value):
    """One comparable form of a value of DBF type `kind`, from dbfread or a database."""
    if value is None:
        return "" if kind == "M" else None
    if kind in "CV":
        return str(value).rstrip(" \0")
    if kind in "NFBIY":
        return decimal.Decimal(str(value)) if kind == "Y" else float(value)
    if kind == "D":
        return value.isoformat() if isinstance(value, datetime.date) else str(value)
    if kind == "T":
        if isinstance(value, str):
            value = datetime.datetime.fromisoformat(value.replace(" ", "T"))
        return value.isoformat(timespec="milliseconds")
    if kind == "L":
        return bool(value)
    if kind == "M" and isinstance(value, (bytes, bytearray)):
        return bytes(value)
    if kind == "M":
        return value.rstrip("\0")  # text cannot hold NUL bytes: trailing ones are dropped
    return value


def from_pg(kind, value, binary):
    if binary and isinstance(value, str) and value.startswith("\\x"):
        return bytes.fromhex(value[2:])
    return value


class Checks:
    def __init__(self):
        self.failures = []
        self.count = 0

    def expect(self, cond, what):
        self.count += 1
        if not cond:
            self.failures.append(what)
            print("FAIL:", what)

    def rows(self, label, fields, expected, got, binary=(), pg=True, same=None):
        """Rows from dbfread (lists) against rows from a database (dicts in
        column order), value by value. `same(want, got)` may accept memo
        values that differ."""
        self.expect(len(expected) == len(got), f"{label}: {len(got)} rows, dbfread reads {len(expected)}")
        for i, (want, have) in enumerate(zip(expected, got)):
            values = list(have.values())
            for j, (name, kind) in enumerate(fields):
                h = values[j] if j < len(values) else "<missing>"
                if pg:
                    h = from_pg(kind, h, name in binary)
                a, b = canon(kind, want[j]), canon(kind, h)
                if a != b and not (kind == "M" and same and same(a, b)):
                    self.expect(False, f"{label}: row {i + 1} {name}: {b!r}, dbfread {a!r}")
                    return
        self.count += 1


# ---- the cases ---------------------------------------------------------------------------
# How to read some fixtures: "pre" options of zdbf; the encoding dbfread
# reads them in (cp1252 otherwise); "binary" memo columns, read with Perl's
# XBase (dbfread ends a dBASE III memo at the first 0x1A, XBase and this
# library at 0x1A 0x1A); "same", memo values that may differ (see
# run_interop's dbfread_reads_past_db4_text).
FIXTURE_NOTES = {
    "dbase_8b.dbf": {"same": "db4"},
    "php_dbase3_binary.dbf": {"encoding": "latin-1", "binary": ["IMAGE"]},
}


def copy_fixture(src, work):
    dst = os.path.join(work, os.path.basename(src).lower())
    shutil.copy(src, dst)
    for ext in (".dbt", ".DBT"):
        memo = os.path.splitext(src)[0] + ext
        if os.path.exists(memo):
            shutil.copy(memo, os.path.splitext(dst)[0] + ".dbt")
    return dst


def sqlite_rows(path, table):
    con = sqlite3.connect(path)
    try:
        cur = con.execute(f'SELECT * FROM "{table}" ORDER BY rowid')
        names = [d[0] for d in cur.description]
        rows = [dict(zip(names, r)) for r in cur.fetchall()]
        types = [(r[1], r[2]) for r in con.execute(f'PRAGMA table_info("{table}")')]
        indexes = {r[0]: r[1] for r in con.execute(
            "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ?", (table,))}
    finally:
        con.close()
    return rows, types, indexes


def xbase_binary(path, column):
    """Perl XBase's bytes of a memo column (dbfread ends a dBASE III memo at
    the first 0x1A; XBase, as this library, at 0x1A 0x1A)."""
    from run_interop import xbase_doc
    doc = xbase_doc(path)
    out = []
    live, deleted = iter(doc["live"]), iter(doc["deleted"])
    for flag in deletion_flags(path):
        row = next(deleted) if flag else next(live)
        v = row[column]
        out.append(b"" if v is None else v.encode("latin-1"))
    return out


def case_fixtures(args, server, checks, work):
    if not args.fixtures or not os.path.isdir(args.fixtures):
        checks.expect(False, f"fixtures: no fixture directory {args.fixtures!r}")
        return
    db = server.new_database("fixtures")
    for src in sorted(glob.glob(os.path.join(args.fixtures, "*.dbf"))):
        base = os.path.basename(src).lower()
        notes = FIXTURE_NOTES.get(base, {})
        path = copy_fixture(src, work)
        name = os.path.splitext(base)[0].replace("-", "_")
        out = os.path.join(work, name + ".sql")
        zdbf(args, *notes.get("pre", []), "export", path, out, "--sql", "--table", name)
        load = server.psql(db, "-f", out, check=False)
        checks.expect(load.returncode == 0, f"{base}: psql -f failed: {load.stderr.strip()[:300]}")
        if load.returncode != 0:
            continue
        binary = notes.get("binary", [])
        fields, want = dbfread_rows(path, notes.get("encoding", "cp1252"), binary=binary)
        for col in binary:
            j = [n for n, _ in fields].index(col)
            for row, whole in zip(want, xbase_binary(path, col)):
                checks.expect(whole.startswith(row[j] or b""), f"{base}: dbfread's {col} is not XBase's start")
                row[j] = whole
        from run_interop import dbfread_reads_past_db4_text
        same = dbfread_reads_past_db4_text if notes.get("same") == "db4" else None
        checks.rows(f"{base} in PostgreSQL", fields, want, server.rows(db, name), binary=binary, same=same)
        if sqlite_ok(args):
            dbfile = os.path.join(work, "fixtures.db")
            zdbf(args, *notes.get("pre", []), "export", path, dbfile, "--sqlite", "--table", name)
            rows, _, _ = sqlite_rows(dbfile, name)
            checks.rows(f"{base} in SQLite", fields, want, rows, binary=binary, pg=False, same=same)
    # The NDX fixture's key became an index.
    nd = os.path.join(work, "ndx-char.dbf")
    if os.path.exists(nd):
        shutil.copy(os.path.join(args.fixtures, "ndx-char.ndx"), os.path.join(work, "ndx-char.ndx"))
        out = os.path.join(work, "ndx_char_idx.sql")
        zdbf(args, "export", nd, out, "--sql", "--table", "ndx_char_idx", "--index",
             os.path.join(work, "ndx-char.ndx"))
        server.psql(db, "-f", out)
        idx = server.indexes(db, "ndx_char_idx")
        checks.expect(idx.get("ndx_char_idx_ndx-char", "").endswith("(v1)"), f"ndx-char index: {idx}")


def sqlite_ok(args):
    return args.sqlite


def case_people(args, server, checks, work):
    path = make_people(args, work)
    db = server.new_database("people")
    out = os.path.join(work, "people.sql")
    run = zdbf(args, "export", path, out, "--sql")
    checks.expect(run.stderr == b"", f"people: warnings {run.stderr!r}")
    script = open(out, "rb").read()
    checks.expect(script.count(b"BEGIN;") == 1 and script.rstrip().endswith(b"COMMIT;"),
                  "people: one transaction")
    server.psql(db, "-f", out)
    types = dict(server.column_types(db, "people"))
    checks.expect(types == {"name": "character varying", "amt": "numeric", "qty": "integer", "big": "bigint",
                            "born": "date", "ok": "boolean", "note": "text", "rate": "numeric"},
                  f"people: column types {types}")
    idx = server.indexes(db, "people")
    checks.expect(idx.get("people_name", "").endswith("(name)") and idx.get("people_born", "").endswith("(born)"),
                  f"people: indexes {idx}")
    fields, want = dbfread_rows(path, "cp1252")
    checks.rows("people in PostgreSQL", fields, want, server.rows(db, "people"))
    checks.expect(want[1][0] == "Jos\u00e9 \u20ac" and want[1][4] is None, f"people: dbfread's values {want[:3]}")

    # --table and --skip-deleted.
    out2 = os.path.join(work, "people_live.sql")
    zdbf(args, "export", path, out2, "--sql", "--table", "Live People", "--skip-deleted")
    server.psql(db, "-f", out2)
    _, live = dbfread_rows(path, "cp1252", skip_deleted=True)
    checks.rows("people --skip-deleted", fields, live, server.rows(db, "Live People"))
    checks.expect(len(live) == 4, "people: one record deleted")

    # A key this export cannot express: a comment, a warning, the rest loads.
    ndx = os.path.join(work, "odd.ndx")
    zdbf(args, "index", "create", path, ndx, "NAME")
    with open(ndx, "r+b") as f:
        f.seek(24)
        f.write(b"IIF(OK,NAME,'x')\0")
    fn = os.path.join(work, "fn.ndx")
    zdbf(args, "index", "create", path, fn, "NAME")
    with open(fn, "r+b") as f:
        f.seek(24)
        f.write(b"UPPER(NAME)+DTOS(BORN)+STR(AMT,10,2)+SUBSTR(NAME,2,3)+LEFT(NAME,4)\0")
    out3 = os.path.join(work, "people_keys.sql")
    run = zdbf(args, "export", path, out3, "--sql", "--table", "keys", "--index", ndx, "--index", fn)
    checks.expect(b"odd.ndx" in run.stderr and b"IIF" in run.stderr and b"warning" in run.stderr,
                  f"people: warning for the unmapped key: {run.stderr!r}")
    checks.expect(b"-- NDX " in open(out3, "rb").read(), "people: comment for the unmapped key")
    server.psql(db, "-f", out3)
    idx = server.indexes(db, "keys")
    checks.expect(set(idx) == {"keys_name", "keys_born", "keys_fn"}, f"keys: indexes {sorted(idx)}")
    # The function key's elements compute what dBASE's functions give.
    got = server.psql(db, "-At", "-F", "|", "-c",
                      "SELECT upper(name), (lpad(extract(year from born)::text, 4, '0') || "
                      "lpad(extract(month from born)::text, 2, '0') || lpad(extract(day from born)::text, 2, '0')), "
                      "lpad(round((amt)::numeric, 2)::text, 10) FROM keys ORDER BY ctid LIMIT 1").stdout.strip()
    checks.expect(got == "ANNA|19800131|     12.50", f"keys: function values {got!r}")

    if sqlite_ok(args):
        dbfile = os.path.join(work, "people.db")
        zdbf(args, "export", path, dbfile, "--sqlite", "--index", fn)
        rows, types, indexes = sqlite_rows(dbfile, "people")
        checks.rows("people in SQLite", fields, want, rows, pg=False)
        checks.expect({k: v.lower() for k, v in types} ==
                      {"name": "varchar(20)", "amt": "numeric(10,2)", "qty": "integer", "big": "bigint",
                       "born": "date", "ok": "boolean", "note": "text", "rate": "numeric(12,4)"},
                      f"people: SQLite types {types}")
        checks.expect(set(indexes) == {"people_name", "people_born", "people_fn"}, f"SQLite indexes {indexes}")
        checks.expect(isinstance(rows[0]["qty"], int) and rows[0]["ok"] == 1 and rows[0]["born"] == "1980-01-31",
                      f"people: SQLite storage classes {rows[0]}")
        con = sqlite3.connect(dbfile)
        key = con.execute("SELECT upper(name), strftime('%Y%m%d', born), printf('%10.2f', amt) "
                          "FROM people ORDER BY rowid LIMIT 1").fetchone()
        con.close()
        checks.expect(key == ("ANNA", "19800131", "     12.50"), f"SQLite function values {key}")
        # A second export of the same name fails and leaves the database as it was.
        before = open(dbfile, "rb").read()
        run = zdbf(args, "export", path, dbfile, "--sqlite", check=False)
        checks.expect(run.returncode == 1 and b"1665" in run.stderr, f"SQLite: table exists {run.stderr!r}")
        checks.expect(open(dbfile, "rb").read() == before, "SQLite: database unchanged by the refused export")


def case_types(args, server, checks, work):
    path = make_types(work)
    db = server.new_database("types")
    out = os.path.join(work, "foxtypes.sql")
    zdbf(args, "export", path, out, "--sql")
    server.psql(db, "-f", out)
    types = dict(server.column_types(db, "foxtypes"))
    checks.expect(types == {"id": "integer", "price": "numeric", "stamp": "timestamp without time zone",
                            "ratio": "double precision", "label": "character varying",
                            "code": "character varying", "n": "integer"}, f"foxtypes: column types {types}")
    fields, want = dbfread_rows(path, "ascii")
    checks.rows("foxtypes in PostgreSQL", fields, want, server.rows(db, "foxtypes"))
    if sqlite_ok(args):
        dbfile = os.path.join(work, "foxtypes.db")
        zdbf(args, "export", path, dbfile, "--sqlite")
        rows, _, _ = sqlite_rows(dbfile, "foxtypes")
        # SQLite has no decimal type: currency comes back as a real.
        for r in rows:
            if r["price"] is not None:
                r["price"] = decimal.Decimal(repr(r["price"])).quantize(decimal.Decimal("0.0001"))
        for r in want:
            if abs(r[1]) > 10**14:
                r[1] = None
        for r in rows:
            if r["price"] is not None and abs(r["price"]) > 10**14:
                r["price"] = None
        checks.rows("foxtypes in SQLite", fields, want, rows, pg=False)


def case_binary(args, server, checks, work):
    path, images = make_binary(work)
    db = server.new_database("pictures")
    out = os.path.join(work, "pictures.sql")
    zdbf(args, "export", path, out, "--sql")
    server.psql(db, "-f", out)
    types = dict(server.column_types(db, "pictures"))
    checks.expect(types.get("image") == "bytea", f"pictures: column types {types}")
    got = [from_pg("M", r["image"], True) for r in server.rows(db, "pictures")]
    checks.expect(got == [i or b"" for i in images], "pictures: bytea values")
    if sqlite_ok(args):
        dbfile = os.path.join(work, "pictures.db")
        zdbf(args, "export", path, dbfile, "--sqlite")
        rows, types, _ = sqlite_rows(dbfile, "pictures")
        checks.expect([r["image"] for r in rows] == [i or b"" for i in images], "pictures: SQLite blobs")


def case_cp866(args, server, checks, work):
    path = make_cp866(work)
    if not args.codepages:
        print("cp866: skipped, this build has no code page conversion")
        return
    db = server.new_database("cyrillic")
    out = os.path.join(work, "cyrillic.sql")
    zdbf(args, "export", path, out, "--sql")
    server.psql(db, "-f", out)
    fields, want = dbfread_rows(path, "cp866")
    checks.rows("cp866 in PostgreSQL", fields, want, server.rows(db, "cyrillic"))


def case_names866(args, server, checks, work):
    """Cyrillic field names reach both databases as UTF-8 (psql refuses a
    script with cp866 bytes whole)."""
    if not args.codepages:
        print("cp866 names: skipped, this build has no code page conversion")
        return
    path = make_names866(work)
    db = server.new_database("names866")
    out = os.path.join(work, "names866.sql")
    run = zdbf(args, "export", path, out, "--sql")
    checks.expect(run.stderr == b"", f"names866: warnings {run.stderr!r}")
    script = open(out, "rb").read()
    try:
        script.decode("utf-8")
        utf8 = True
    except UnicodeDecodeError:
        utf8 = False
    checks.expect(utf8, "names866: the script is UTF-8")
    load = server.psql(db, "-f", out, check=False)
    checks.expect(load.returncode == 0, f"names866: psql -f failed: {load.stderr.strip()[:300]}")
    if load.returncode != 0:
        return
    name, year = "\u0438\u043c\u044f", "\u0433\u043e\u0434"
    types = server.column_types(db, "names866")
    checks.expect(types == [(name, "character varying"), (year, "integer"), ("code", "character varying")],
                  f"names866: columns {types}")
    fields, want = dbfread_rows(path, "cp866")
    checks.expect(want[0][0] == "\u0418\u0432\u0430\u043d", f"names866: dbfread's values {want}")
    checks.rows("names866 in PostgreSQL", fields, want, server.rows(db, "names866"))
    if sqlite_ok(args):
        dbfile = os.path.join(work, "names866.db")
        zdbf(args, "export", path, dbfile, "--sqlite")
        rows, _, _ = sqlite_rows(dbfile, "names866")
        checks.expect(list(rows[0]) == [name, year, "code"], f"names866: SQLite columns {list(rows[0])}")
        checks.rows("names866 in SQLite", fields, want, rows, pg=False)


def case_literal_keys(args, server, checks, work):
    """A tag keyed TRIM(NAME)+"-"+DTOS(DAY) is an index over its other parts;
    a tag keyed by a literal alone is left out with a comment and a warning;
    a literal inside a function is UTF-8 in the script."""
    if not args.codepages:
        print("literal keys: skipped, this build has no code page conversion")
        return
    path = make_visits(args, work)
    db = server.new_database("visits")
    out = os.path.join(work, "visits.sql")
    run = zdbf(args, "export", path, out, "--sql")
    checks.expect(b"warning" in run.stderr and b"DASH" in run.stderr and b"constant" in run.stderr,
                  f"visits: warning for the constant key: {run.stderr!r}")
    script = open(out, "rb").read()
    checks.expect(b'-- tag DASH (("-")) left out: the key is a constant\n' in script,
                  "visits: comment for the constant key")
    load = server.psql(db, "-f", out, check=False)
    checks.expect(load.returncode == 0, f"visits: psql -f failed: {load.stderr.strip()[:300]}")
    if load.returncode != 0:
        return
    fields, want = dbfread_rows(path, "cp866")
    checks.expect(want[0][0] == "\u0418\u0432\u0430\u043d", f"visits: dbfread's values {want}")
    checks.rows("visits in PostgreSQL", fields, want, server.rows(db, "visits"))
    idx = server.indexes(db, "visits")
    checks.expect(set(idx) == {"visits_nday", "visits_word", "visits_day"} and "rtrim" in idx["visits_nday"] and
                  "'-\u0416'" in idx["visits_word"], f"visits: indexes {idx}")
    got = server.psql(db, "-At", "-F", "|", "-c",
                      "SELECT upper(name || '-\u0416'), rtrim(name), (lpad(extract(year from day)::text, 4, '0') || "
                      "lpad(extract(month from day)::text, 2, '0') || lpad(extract(day from day)::text, 2, '0')) "
                      "FROM visits ORDER BY ctid LIMIT 1").stdout.strip()
    checks.expect(got == "\u0418\u0412\u0410\u041d-\u0416|\u0418\u0432\u0430\u043d|20240131",
                  f"visits: key values {got!r}")
    # The index serves a search on the key's parts.
    plan = server.psql(db, "-At", "-c", "SET enable_seqscan = off; EXPLAIN SELECT * FROM visits "
                       "WHERE rtrim(name) = 'Anna'").stdout
    checks.expect("visits_nday" in plan, f"visits: plan {plan!r}")
    if sqlite_ok(args):
        dbfile = os.path.join(work, "visits.db")
        run = zdbf(args, "export", path, dbfile, "--sqlite")
        checks.expect(b"DASH" in run.stderr and b"constant" in run.stderr, f"visits: SQLite warning {run.stderr!r}")
        rows, _, indexes = sqlite_rows(dbfile, "visits")
        checks.rows("visits in SQLite", fields, want, rows, pg=False)
        checks.expect(set(indexes) == {"visits_nday", "visits_word", "visits_day"} and
                      "'-\u0416'" in indexes["visits_word"], f"visits: SQLite indexes {indexes}")
        con = sqlite3.connect(dbfile)
        plan = " ".join(str(r) for r in con.execute(
            "EXPLAIN QUERY PLAN SELECT * FROM visits WHERE rtrim(name) = 'Anna'"))
        con.close()
        checks.expect("visits_nday" in plan, f"visits: SQLite plan {plan!r}")


def case_errors(args, checks, work):
    path = make_types(work)
    run = zdbf(args, "export", path, path, "--sql", check=False)
    checks.expect(run.returncode == 1 and b"give --force" in run.stderr, f"existing output: {run.stderr!r}")
    run = zdbf(args, "export", path, path, "--sql", "--force", check=False)
    checks.expect(run.returncode == 1 and b"error 1645" in run.stderr, f"own file: {run.stderr!r}")
    run = zdbf(args, "export", path, os.path.join(work, "no", "such", "dir.sql"), "--sql", check=False)
    checks.expect(run.returncode == 1 and b"error 1660" in run.stderr, f"unwritable: {run.stderr!r}")
    run = zdbf(args, "export", path, os.path.join(work, "x.sql"), "--sql", "--index",
               os.path.join(work, "missing.ndx"), check=False)
    checks.expect(run.returncode == 1 and b"error 1675" in run.stderr, f"missing NDX: {run.stderr!r}")
    run = zdbf(args, "export", path, os.path.join(work, "x.sql"), "--sql", "--sqlite", check=False)
    checks.expect(run.returncode == 2, "both --sql and --sqlite: usage")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zdbf", required=True)
    ap.add_argument("--fixtures")
    ap.add_argument("--no-sqlite", dest="sqlite", action="store_false",
                    help="this build has no SQLite export")
    ap.add_argument("--codepages", action="store_true", help="the library converts code pages")
    args = ap.parse_args()
    checks = Checks()
    root = tempfile.mkdtemp(prefix="zeldbf_pg_")
    server = Server(root)
    if server.bin is None or shutil.which("psql") is None:
        shutil.rmtree(root, ignore_errors=True)
        print("PostgreSQL is not installed (Debian package: postgresql; the test command installs it)")
        return 1
    work = tempfile.mkdtemp(prefix="zeldbf_sql_")
    # A stop by ctest's timeout still stops the server.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        server.start()
        case_errors(args, checks, work)
        case_people(args, server, checks, work)
        case_types(args, server, checks, work)
        case_binary(args, server, checks, work)
        case_cp866(args, server, checks, work)
        case_names866(args, server, checks, work)
        case_literal_keys(args, server, checks, work)
        case_fixtures(args, server, checks, work)
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks.count - len(checks.failures)} passed, {len(checks.failures)} failed")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
