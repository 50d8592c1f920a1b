#!/usr/bin/python3
"""MDX production indexes against Perl's XBase::Index as the reader.

    mdx_interop.py --zdbf PATH --edit PATH

Tables with a production index of 1, 2 and 47 tags (character, date and
numeric keys) over 0, 1, 1000 and 100,000 records are indexed here; then
XBase::Index reads every tag and must give exactly the keys and record
numbers, in the same order, that `zdbf index dump` gives, also after
appends, key-changing updates, drop_tag and Pack made here. `zdbf index
check` must pass on every table. Exits 0 when all holds, 1 otherwise (also
when Perl's XBase::Index is absent).
"""
import argparse
import os
import random
import resource
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIELDS = [("NAME", "C", 12, 0), ("AMOUNT", "N", 10, 2), ("WHEN", "D", 8, 0), ("CODE", "C", 3, 0)]
EXPRESSIONS = ["NAME", "AMOUNT", "WHEN", "CODE+NAME", "WHEN+CODE", "AMOUNT+CODE"]


def write_dbf(path, records):
    record_length = 1 + sum(f[2] for f in FIELDS)
    header_length = 32 + 32 * len(FIELDS) + 1
    # Byte 28: the production index flag.
    out = bytearray(struct.pack("<BBBBIHH16xB3x", 3, 126, 1, 2, len(records), header_length,
                                record_length, 1))
    for name, kind, length, decimals in FIELDS:
        out += struct.pack("<11sc4xBB14x", name.encode(), kind.encode(), length, decimals)
    out += b"\r"
    for rec in records:
        out += b" "
        for (name, kind, length, decimals), value in zip(FIELDS, rec):
            value = value.encode("latin-1")[:length]
            out += value.rjust(length) if kind == "N" else value.ljust(length)
    out += b"\x1a"
    with open(path, "wb") as f:
        f.write(out)


def write_empty_mdx(path, name):
    """An MDX file without tags, as a new production index starts."""
    header = bytearray(576)
    header[0] = 2
    header[4:4 + len(name)] = name.upper().encode()[:16]
    struct.pack_into("<HH", header, 20, 2, 1024)
    header[24], header[25], header[26], header[31] = 1, 0x30, 0x20, 0x1B
    struct.pack_into("<I", header, 32, 4)
    struct.pack_into("<II", header, 48, 25, 1)
    with open(path, "wb") as f:
        f.write(header)


def record(rng):
    return [rng.choice(["ab", "abc", "b", "zz", "m"]) + str(rng.randrange(10**5)),
            f"{rng.uniform(-1e5, 1e5):.2f}",
            f"{rng.randrange(1900, 2100)}{rng.randrange(1, 13):02d}{rng.randrange(1, 29):02d}",
            rng.choice(["A", "B", "C", "DD"])]


def ours(zdbf, table, tag):
    out = subprocess.run([zdbf, "index", "dump", table, tag], check=True, capture_output=True,
                         text=True, encoding="latin-1").stdout.splitlines()
    numeric = any(line.startswith("key type: ") and line != "key type: character" for line in out)
    entries = []
    for line in out:
        if line.startswith("|"):
            key, rec = line[1:].rsplit("| ", 1)
            entries.append((key.rstrip(" "), int(rec)))
        elif numeric and line and line[0] in "-0123456789" and " " in line:
            key, rec = line.split(" ")
            entries.append((float(f"{float(key):.15g}"), int(rec)))
    return numeric, entries


def bcd_value(raw):
    """The value of a dBASE IV 12-byte BCD key."""
    count = (raw[1] & 0x7F) >> 2
    digits = "".join(f"{b:02x}" for b in raw[2:12])[:count] or "0"
    value = float("0." + digits) * 10.0 ** (raw[0] - 0x34)
    return float(f"{-value if raw[1] & 0x80 else value:.15g}")


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


def theirs(mdx, tag, numeric):
    # A reader that loops on a file must not take the machine with it.
    out = subprocess.run(["perl", os.path.join(HERE, "xbase_mdx.pl"), mdx, tag], check=True,
                         capture_output=True, text=True, timeout=300, preexec_fn=limit_memory).stdout
    entries = []
    for line in out.splitlines():
        key, rec = line.split("\t")
        raw = bytes.fromhex(key)
        if numeric and len(raw) == 12:
            entries.append((bcd_value(raw), int(rec)))
        elif numeric:
            entries.append((struct.unpack("<d", raw[:8])[0], int(rec)))
        else:
            entries.append((raw.decode("latin-1").rstrip(" \0"), int(rec)))
    return entries


def tags_of(zdbf, table):
    out = subprocess.run([zdbf, "index", "tags", table], check=True, capture_output=True,
                         text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def compare(what, args, table, problems, want_tags=None):
    mdx = table[:-4] + ".mdx"
    check = subprocess.run([args.zdbf, "index", "check", table], capture_output=True, text=True)
    if check.returncode != 0:
        problems.append(f"{what}: zdbf index check failed: {check.stdout.strip()[:300]}")
    tags = tags_of(args.zdbf, table)
    if want_tags is not None and len(tags) != want_tags:
        problems.append(f"{what}: {len(tags)} tags, expected {want_tags}")
    for tag in tags:
        numeric, here = ours(args.zdbf, table, tag)
        try:
            there = theirs(mdx, tag, numeric)
        except (subprocess.SubprocessError, OSError) as e:
            problems.append(f"{what}, tag {tag}: XBase::Index failed: {e}")
            continue
        if here != there:
            first = next((i for i, (a, b) in enumerate(zip(here, there)) if a != b),
                         min(len(here), len(there)))
            problems.append(f"{what}, tag {tag}: {len(here)} entries here, {len(there)} read by "
                            f"XBase::Index; first difference at entry {first + 1}")


def make(args, work, name, n, tag_count, rng):
    table = os.path.join(work, name + ".dbf")
    write_dbf(table, [record(rng) for _ in range(n)])
    write_empty_mdx(os.path.join(work, name + ".mdx"), name)
    for i in range(tag_count):
        subprocess.run([args.zdbf, "index", "add-tag", table, f"T{i}",
                        EXPRESSIONS[i % len(EXPRESSIONS)]], check=True)
    return table


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zdbf", required=True)
    parser.add_argument("--edit", required=True)
    args = parser.parse_args()
    if subprocess.run(["perl", "-MXBase::Index", "-e", "1"], capture_output=True).returncode != 0:
        print("Perl XBase::Index absent (Debian package: libdbd-xbase-perl; the test command installs it)")
        return 1
    problems = []
    work = tempfile.mkdtemp(prefix="zeldbf-mdx-")
    rng = random.Random(9)
    try:
        for tag_count in (1, 2, 47):
            for n in (0, 1, 1000):
                table = make(args, work, f"t{tag_count}x{n}", n, tag_count, rng)
                compare(f"{tag_count} tags over {n} records", args, table, problems, tag_count)
        table = make(args, work, "big", 100000, 3, rng)
        compare("3 tags over 100000 records", args, table, problems, 3)

        table = make(args, work, "edits", 1000, 6, rng)
        for step in (["append"], ["update"], ["drop", "T1"], ["pack"], ["append"], ["pack"]):
            done = subprocess.run([args.edit, table] + step, capture_output=True, text=True)
            if done.returncode != 0:
                problems.append(f"edit {step}: {done.stderr.strip()}")
            compare(f"after {' '.join(step)}", args, table, problems)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
