#!/usr/bin/python3
"""Interop checks between this library and other dBASE readers and writers.

    run_interop.py CASE --tool PATH [--fixtures DIR] [--zdbf PATH]

CASE is one of: fixtures, fixtures-pack, fixtures-zdbf, built-tables,
edits-dbfread, edits-xbase, written-by-python-dbf, written-by-xbase. Exits 0
when every check holds, 1 on a mismatch or when the fixtures (tests/fixtures)
are missing.
"""
import argparse
import datetime
import glob
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def ours(tool, path, text_only=False, stderr=None):
    """The table as this library reads it (`text_only`: with the dBASE IV
    text-only length setting); `stderr`, a list, receives the tool's warnings."""
    args = [tool, "dump"] + (["--dbase4-length-text-only"] if text_only else []) + [path]
    run = subprocess.run(args, check=True, capture_output=True)
    if stderr is not None:
        stderr.append(run.stderr.decode("latin-1"))
    return json.loads(run.stdout)


def dbfread_doc(path, missing_memo_file=False):
    """The table as dbfread reads it. `missing_memo_file`: the table has memo
    columns but no memo file beside it (dbfread then reads them as None)."""
    import dbfread
    table = dbfread.DBF(path, encoding="latin-1", char_decode_errors="strict",
                        ignore_missing_memofile=missing_memo_file)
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
    """Perl XBase 1.08 misreads one kind of dBASE III memo, its own included:
    a text of 511 more than a multiple of 512 bytes (it does not see the
    0x1A 0x1A pair that crosses into the next block). Empty memos (blank
    references) it reads as empty."""
    return kind == "M" and value is not None and len(value) % 512 == 511


def dbfread_reads_past_db4_text(want, got):
    """dbfread takes a dBASE IV length word as the text length and stops at
    the 0x1F filler. In a file whose length words count the 8 block header
    bytes, as dBASE IV and this library write them, it therefore reads up to
    8 bytes past the text (filler, zero bytes in this library's files), or
    stops inside them at a 0x1F; the text itself must be its start."""
    if not (isinstance(want, str) and isinstance(got, str)):
        return False
    if want.startswith(got):
        return len(want) - len(got) <= 8
    return got.startswith(want) and len(got) - len(want) <= 8


def compare(label, expected, actual, skip=lambda kind, value: False, same=None):
    """Compares two documents field by field; returns the list of mismatches.
    `same(want, got)` may accept memo values that differ."""
    kinds = {name.upper(): kind for name, kind in expected["fields"]}
    problems = []
    want_fields = [[n.upper(), k] for n, k in expected["fields"]]
    got_fields = [[n.upper(), k] for n, k in actual["fields"]]
    if want_fields != got_fields:
        problems.append(f"{label}: fields {got_fields}, expected {want_fields}")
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


# How the peers read some fixtures.
#   dbase4_length: its dBASE IV memo lengths count the 8 block header bytes
#     (as this library writes them by default; others hold the text length).
#   xbase_columns: dbfread ends a dBASE III memo at the first 0x1A byte, so
#     these columns (pictures) are read with Perl's XBase, which ends it at
#     the first 0x1A 0x1A pair, as this library does.
FIXTURE_NOTES = {
    "dbase_8b.dbf": {"dbase4_length": True},
    "php_dbase3_binary.dbf": {"xbase_columns": ["IMAGE"]},
}


def note(path, key, default=None):
    return FIXTURE_NOTES.get(os.path.basename(path).lower(), {}).get(key, default)


def fixture_paths(args):
    if not args.fixtures or not os.path.isdir(args.fixtures):
        return None
    return sorted(glob.glob(os.path.join(args.fixtures, "*.dbf")))


def memo_of(dbf):
    """The memo file beside a table copied with copy_table, or None."""
    memo = os.path.splitext(dbf)[0] + ".dbt"
    return memo if os.path.exists(memo) else None


def layout(data):
    """Header facts of a table image: version, count, header and record
    length, and the fields as (name, type, offset in the record, length)."""
    version = data[0]
    count, header_length, record_length = struct.unpack_from("<IHH", data, 4)
    fields, at, offset = [], 32, 1
    while at + 32 <= header_length and data[at] != 0x0D:
        d = data[at:at + 32]
        kind = chr(d[11])
        length = d[16] + 256 * d[17] if kind == "C" else d[16]
        fields.append((d[:11].split(b"\0")[0].decode("latin-1"), kind, offset, length))
        offset += length
        at += 32
    return version, count, header_length, record_length, fields


def has_memo_columns(dbf):
    return any(kind == "M" for _, kind, _, _ in layout(open(dbf, "rb").read())[4])


def peer_doc(path, has_memo_file):
    """The table as the peers read it: dbfread, with XBase's values for the
    columns FIXTURE_NOTES gives it (dbfread's must then be their start)."""
    doc = dbfread_doc(path, missing_memo_file=has_memo_columns(path) and not has_memo_file)
    columns = note(path, "xbase_columns", []) if has_memo_file else []
    problems = []
    if columns:
        xb = xbase_doc(path)
        for part in ("live", "deleted"):
            for i, (row, xrow) in enumerate(zip(doc[part], xb[part])):
                for c in columns:
                    short, whole = normal("M", row[c]), normal("M", xrow[c])
                    if not whole.startswith(short):
                        problems.append(f"{path}: dbfread's {c} of {part} record {i + 1} "
                                        "is not the start of XBase's")
                    row[c] = whole
    return doc, problems


def case_fixtures(args, work):
    paths = fixture_paths(args)
    if paths is None:
        return [f"the fixtures are missing: {args.fixtures}"], 1
    problems = []
    for src in paths:
        path = copy_table(src, work)
        db4 = note(src, "dbase4_length", False)
        warnings = []
        mine = ours(args.tool, path, stderr=warnings)
        expected, p = peer_doc(path, memo_of(path) is not None)
        problems += p
        # dbfread stops at the 0x1F filler; with lengths that count the block
        # header it may read up to 8 bytes past the text.
        problems += compare(os.path.basename(src), expected, mine,
                            same=dbfread_reads_past_db4_text if db4 else None)
        print(f"{os.path.basename(src)}: compared{(' (' + warnings[0].strip() + ')') if warnings[0] else ''}")
    return problems, 0


# ---- pack ---------------------------------------------------------------------------
def memo_reader(path, dbase_iv, length_with_header):
    """A function from a memo reference (the record's ten bytes) to the
    memo's bytes as stored, read here from the file itself."""
    data = open(path, "rb").read()
    block_size = struct.unpack_from("<H", data, 20)[0] if dbase_iv else 512

    def read(ref):
        """None for a reference that leads to no memo."""
        if not ref.strip(b" ").isdigit():
            return b"" if ref.strip(b" ") == b"" else None
        block = int(ref)
        if block == 0:
            return b""
        at = block * block_size
        if at >= len(data):
            return None
        if dbase_iv:
            mark, length = struct.unpack_from("<II", data + bytes(8), at)
            if mark != 0x0008FFFF:
                return None
            return data[at + 8:at + length] if length_with_header else data[at + 8:at + 8 + length]
        end = data.find(b"\x1a\x1a", at)
        return data[at:end if end >= 0 else len(data)]
    return read


def doomed(count):
    """Records (from 0) a pack test marks deleted."""
    return {i for i in (0 if count >= 10 else -1, 1, count // 2, count - 2) if 0 <= i < count}


def mark_deleted(path, records):
    with open(path, "r+b") as f:
        _, _, header_length, record_length, _ = layout(f.read(32 * 256))
        for r in records:
            f.seek(header_length + r * record_length)
            f.write(b"*")


def check_pack(args, src, work, with_memo):
    """Packs a copy of `src` (its memo file left out unless `with_memo`) with
    a few more records marked deleted, and checks the packed files against the
    copy: header, descriptor area, record bytes, memo bytes, dbfread's view."""
    sub = tempfile.mkdtemp(dir=work)
    path = copy_table(src, sub)
    label = f"{os.path.basename(src)} packed"
    if memo_of(path):
        label += " with its memo file" if with_memo else " without its memo file"
        if not with_memo:
            os.remove(memo_of(path))
    memo = memo_of(path)
    before = open(path, "rb").read()
    version, count, header_length, record_length, fields = layout(before)
    count = min(count, (len(before) - header_length) // record_length)
    mark_deleted(path, doomed(count))
    before = open(path, "rb").read()
    kept = [r for r in range(count) if before[header_length + r * record_length] != ord("*")]
    db4 = note(src, "dbase4_length", False)
    expected = dbfread_doc(path, missing_memo_file=has_memo_columns(path) and not memo)
    memo_fields = [(o, n) for _, kind, o, n in fields if kind == "M"]
    old_memo = memo_reader(memo, version == 0x8B, db4) if memo else None
    old_memo_bytes = open(memo, "rb").read() if memo else None

    run = subprocess.run([args.tool, "pack", path], capture_output=True)
    if run.returncode != 0:
        return [f"{label}: pack failed: {run.stderr.decode('latin-1').strip()}"]
    after = open(path, "rb").read()
    problems = []
    left = sorted(set(os.listdir(sub)) - {os.path.basename(path), os.path.basename(memo or "")})
    if left:
        problems.append(f"{label}: files left beside the table: {left}")
    if after[0] != before[0] or after[8:32] != before[8:32]:
        problems.append(f"{label}: header bytes 0 and 8 to 31 changed")
    if struct.unpack_from("<I", after, 4)[0] != len(kept):
        problems.append(f"{label}: header counts {struct.unpack_from('<I', after, 4)[0]} "
                        f"records, expected {len(kept)}")
    if after[32:header_length] != before[32:header_length]:
        problems.append(f"{label}: the descriptor area changed")
    tail = after[header_length + len(kept) * record_length:]
    if tail not in (b"", b"\x1a"):
        problems.append(f"{label}: {len(tail)} bytes after the last record: {tail[:16]!r}")
    # The packed file's lengths count the block header (the default form).
    new_memo = memo_reader(memo, version == 0x8B, True) if memo else None
    for i, r in enumerate(kept):
        old = before[header_length + r * record_length:][:record_length]
        new = after[header_length + i * record_length:][:record_length]
        if memo:
            # A memo pack renumbers the references: the memos they lead to
            # must hold the same bytes; blank references stay blank.
            for o, n in memo_fields:
                a, b = old[o:o + n], new[o:o + n]
                if a.strip(b" ") == b"" and b != a:
                    problems.append(f"{label}: record {r + 1}: blank memo reference became {b!r}")
                elif new_memo(b) is None or old_memo(a) != new_memo(b):
                    problems.append(f"{label}: record {r + 1}: the memo at offset {o} "
                                    f"({a!r}, now {b!r}) changed")
                old = old[:o] + b"#" * n + old[o + n:]
                new = new[:o] + b"#" * n + new[o + n:]
        if old != new:
            at = next(k for k in range(record_length) if old[k] != new[k])
            problems.append(f"{label}: record {r + 1} (now {i + 1}) differs from byte {at}: "
                            f"{old[at:at + 12]!r} became {new[at:at + 12]!r}")
    if not memo and memo_of(path):
        problems.append(f"{label}: the pack created a memo file")
    if memo:
        problems += check_memo_header(label, old_memo_bytes, open(memo, "rb").read(),
                                      version == 0x8B)
    expected["deleted"] = []
    # dbfread misreads memos whose lengths count the block header (see
    # dbfread_reads_past_db4_text); their bytes were compared above.
    try:
        packed = dbfread_doc(path, missing_memo_file=has_memo_columns(path) and not memo)
    except Exception as e:  # dbfread raises whatever its parsers raise
        return problems + [f"{label}: dbfread cannot read the packed table: {e!r}"]
    problems += compare(label + " (dbfread)", expected, packed,
                        skip=lambda kind, value: db4 and kind == "M")
    print(f"{label}: {len(kept)} of {count} records kept")
    return problems


def check_memo_header(label, old, new, dbase_iv):
    """The packed memo file keeps its next free block (bytes 0 to 3) right when
    the original gave it, and a dBASE IV file what the other program wrote in
    bytes 4 to 23 (table name, reserved bytes, block size)."""
    problems = []
    if dbase_iv and new[4:24] != old[4:24]:
        problems.append(f"{label}: memo header bytes 4 to 23 {old[4:24].hex(' ')} "
                        f"became {new[4:24].hex(' ')}")
    block = struct.unpack_from("<H", old, 20)[0] if dbase_iv else 512
    next_free = lambda data: (len(data) + block - 1) // block
    if struct.unpack_from("<I", old, 0)[0] == next_free(old) and \
            struct.unpack_from("<I", new, 0)[0] != next_free(new):
        problems.append(f"{label}: memo header gives next free block "
                        f"{struct.unpack_from('<I', new, 0)[0]}, the file ends at block {next_free(new)}")
    return problems


def case_fixtures_pack(args, work):
    paths = fixture_paths(args)
    if paths is None:
        return [f"the fixtures are missing: {args.fixtures}"], 1
    problems = []
    for src in paths:
        copy = copy_table(src, tempfile.mkdtemp(dir=work))
        for with_memo in ([True, False] if memo_of(copy) else [True]):
            problems += check_pack(args, src, work, with_memo)
    return problems, 0


# ---- zdbf reads nothing into the files -----------------------------------------------
def digests(paths):
    return [hashlib.sha256(open(p, "rb").read()).hexdigest() for p in paths]


def as_unprivileged(command):
    """Root writes files whatever their mode: run as nobody there."""
    if os.geteuid() != 0:
        return command
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command


def check_zdbf(args, table, label, short=False):
    """zdbf info and dump on a copy, writable and then unwritable (mode 0444):
    same output, exit 0, files byte-identical. A table opened for writing
    while unwritable opens with warning 6 and refuses the pack (1004)."""
    files = [table] + ([memo_of(table)] if memo_of(table) else [])
    original = digests(files)
    pre = []
    problems, outputs = [], {}
    for mode in ("writable", "unwritable"):
        if mode == "unwritable":
            for f in files:
                os.chmod(f, 0o444)
            # Unprivileged runs must reach the copy.
            os.chmod(os.path.dirname(table), 0o755)
            os.chmod(os.path.dirname(os.path.dirname(table)), 0o755)
        for command in ("info", "dump"):
            argv = [args.zdbf] + pre + [command, table]
            run = subprocess.run(as_unprivileged(argv) if mode == "unwritable" else argv,
                                 capture_output=True)
            err = run.stderr.decode("latin-1")
            if run.returncode != 0:
                problems.append(f"{label}: zdbf {command} ({mode}) exited {run.returncode}: {err.strip()}")
            if "error" in err or (short and "warning 7" not in err):
                problems.append(f"{label}: zdbf {command} ({mode}) said: {err.strip()!r}")
            if digests(files) != original:
                problems.append(f"{label}: zdbf {command} ({mode}) changed the files")
            outputs.setdefault(command, run.stdout)
            if run.stdout != outputs[command]:
                problems.append(f"{label}: zdbf {command} prints otherwise when the file is unwritable")
    run = subprocess.run(as_unprivileged([args.tool, "pack"] + pre + [table]), capture_output=True)
    err = run.stderr.decode("latin-1")
    # Open warns (6, or the table's own warning 4 or 7, which the code shows
    # instead); the pack is refused with 1004.
    if run.returncode != 3 or "warning " not in err or ": 1004 " not in err:
        problems.append(f"{label}: pack of an unwritable copy: exit {run.returncode}, {err.strip()!r}")
    if digests(files) != original:
        problems.append(f"{label}: a pack of an unwritable copy changed the files")
    return problems


def case_fixtures_zdbf(args, work):
    paths = fixture_paths(args)
    if paths is None:
        return [f"the fixtures are missing: {args.fixtures}"], 1
    problems = []
    for src in paths:
        table = copy_table(src, tempfile.mkdtemp(dir=work))
        problems += check_zdbf(args, table, os.path.basename(src))
    print(f"{len(paths)} fixture tables shown by zdbf")
    return problems, 0


# ---- built tables ----------------------------------------------------------------------
def build_table(path, version, fields, records, deleted=(), count=None, after=b"",
                cut=0, flags=0):
    """Writes a table image: `fields` as (name, type, length, decimals), each
    record as the bytes of its fields in order, `after` the bytes between the
    0x0D terminator and the first record, `count` the header's record count,
    `cut` bytes taken off the end."""
    header_length = 32 + 32 * len(fields) + 1 + len(after)
    record_length = 1 + sum(f[2] for f in fields)
    out = struct.pack("<4BIHH", version, 126, 12, 22, len(records) if count is None else count,
                      header_length, record_length) + bytes(16) + bytes([flags, 3, 0, 0])
    offset = 1
    for name, kind, length, decimals in fields:
        out += (name.encode().ljust(11, b"\0") + kind.encode() + struct.pack("<I", offset)
                + bytes([length, decimals]) + bytes(14))
        offset += length
    out += b"\r" + after
    for i, r in enumerate(records):
        record = (b"*" if i in deleted else b" ") + r
        assert len(record) == record_length
        out += record
    out += b"\x1a"
    with open(path, "wb") as f:
        f.write(out[:len(out) - cut])


# A Visual FoxPro table: version 0x30, a path to its database in the 263
# bytes after the terminator, a memo column with 4-byte binary references and
# no memo file beside it.
VFP_FIELDS = [("NAME", "C", 12, 0), ("QTY", "N", 6, 0), ("PRICE", "N", 9, 2), ("DAY", "D", 8, 0),
              ("OK", "L", 1, 0), ("NOTE", "M", 4, 0)]
VFP_RECORDS = [b"anvil       " + b"    12" + b"    19.50" + b"20261222" + b"T" + struct.pack("<I", 8),
               b"bellows     " + b"     0" + b"     0.25" + b"19991231" + b"F" + bytes(4),
               b"crucible    " + b"  -300" + b"         " + b"        " + b"?" + struct.pack("<I", 71),
               b"dross       " + b"     7" + b"   100.00" + b"20000229" + b"T" + b"    "]
VFP_BACKLINK = b"..\\data\\forge.dbc".ljust(263, b"\0")


def build_vfp(path):
    build_table(path, 0x30, VFP_FIELDS, VFP_RECORDS, deleted={1}, after=VFP_BACKLINK, flags=0x04)


def case_built(args, work):
    problems = []
    vfp = os.path.join(work, "forge.dbf")
    build_vfp(vfp)
    mine = ours(args.tool, vfp)
    if mine["fields"] != [[n, k] for n, k, _, _ in VFP_FIELDS]:
        problems.append(f"Visual FoxPro table: fields {mine['fields']}")
    problems += compare("Visual FoxPro table", dbfread_doc(vfp, missing_memo_file=True), mine)
    problems += check_pack(args, vfp, work, with_memo=False)
    problems += check_zdbf(args, copy_table(vfp, tempfile.mkdtemp(dir=work)), "Visual FoxPro table")

    # Header counts 6 records; the file holds 3 (cut after the third record),
    # or 3 and part of the fourth (read as dbfread reads it: what is there).
    fields = [("NAME", "C", 8, 0), ("QTY", "N", 4, 0)]
    records = [b"one     " + b"   1", b"two     " + b"   2", b"three   " + b"   3", b"four    " + b"   4"]
    whole = {"fields": [["NAME", "C"], ["QTY", "N"]],
             "live": [{"NAME": "one", "QTY": "1"}, {"NAME": "three", "QTY": "3"}],
             "deleted": [{"NAME": "two", "QTY": "2"}]}
    for cut, label in ((1 + 13, "short table"), (1 + 7, "short table ending in part of a record")):
        short = os.path.join(tempfile.mkdtemp(dir=work), "short.dbf")
        build_table(short, 0x03, fields, records, deleted={1}, count=6, cut=cut)
        warnings = []
        mine = ours(args.tool, short, stderr=warnings)
        if "warning 7" not in warnings[0]:
            problems.append(f"{label}: no warning 7: {warnings[0].strip()!r}")
        if cut == 1 + 13:
            problems += compare(label, whole, mine)
            problems += compare(label + " (dbfread)", whole, dbfread_doc(short))
        else:
            problems += compare(label, dbfread_doc(short), mine)
        problems += check_zdbf(args, short, label, short=True)
    print("built tables checked")
    return problems, 0


def edited_tables(args, work):
    subprocess.run([args.tool, "edit", work], check=True)
    return sorted(glob.glob(os.path.join(work, "*.expect.json")))


def case_edits(args, work, reader, skip_layout, skip_value=lambda name: lambda kind, value: False,
               same=lambda name: None):
    problems = []
    for expect_path in edited_tables(args, work):
        name = os.path.basename(expect_path)[: -len(".expect.json")]
        expected = json.load(open(expect_path))
        path = os.path.join(work, name + ".dbf")
        # The memo4t tables (text-only length words) read exactly in the
        # default mode too, and with the text-only setting.
        problems += compare(name + " (read back here)", expected, ours(args.tool, path))
        if name.startswith("memo4t"):
            problems += compare(name + " (read back, text-only setting)", expected,
                                ours(args.tool, path, text_only=True))
        if skip_layout(name):
            continue
        problems += compare(name, expected, reader(path), skip_value(name), same(name))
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
        problems += compare(f"XBase version {version} table", expected, ours(args.tool, path))
    return problems, 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case")
    parser.add_argument("--tool", required=True)
    parser.add_argument("--fixtures")
    parser.add_argument("--zdbf")
    args = parser.parse_args()
    cases = {
        "fixtures": case_fixtures,
        "fixtures-pack": case_fixtures_pack,
        "fixtures-zdbf": case_fixtures_zdbf,
        "built-tables": case_built,
        # dbfread reads dBASE IV memos as if their length words held the text
        # length alone (see dbfread_reads_past_db4_text); XBase reads them as
        # counting the block header, so it skips the memo4t tables.
        "edits-dbfread": lambda a, w: case_edits(
            a, w, dbfread_doc, lambda n: False,
            same=lambda n: dbfread_reads_past_db4_text if n.startswith("memo4") and not n.startswith("memo4t")
            else None),
        "edits-xbase": lambda a, w: case_edits(
            a, w, xbase_doc, lambda n: n.startswith("memo4t"),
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
