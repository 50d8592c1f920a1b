#!/usr/bin/env python3
"""MDX interop with Free Pascal's TDbf (Debian fpc + fp-units-db).

1. TDbf writes a dBASE IV table of 3,000 records with a multi-level MDX
   (character, BCD numeric, descending, unique and C+C tags). `zdbf index
   check` passes; zdbf walks every tag in TDbf's order; `find` finds.
2. The library appends, updates keys (every tag then passes its check, the
   unique ones too: a key whose first record moved goes to the next),
   deletes and packs (tdbf_edit); `zdbf index check` passes and TDbf walks every tag with every record once, in
   the tag's order (a unique tag: the first record of each key).
3. A table made by `zdbf create` + `import` + `index add-tag` (a character
   and a numeric tag): TDbf walks each tag with every record in key order.
4. NDX files `zdbf index create` makes (character, UPPER(NAME), numeric and
   date keys, three levels deep): TDbf walks each with every record once,
   in zdbf's order, and finds sampled keys in each (the numeric one by
   value); again after deletions and `zdbf pack` rebuilt them.
5. dBASE IV memos of lengths around the block size written by zdbf (appends,
   a changed and a cleared memo) read exactly in TDbf; TDbf's read exactly
   in zdbf.
Exit status 1 also when fpc or the TDbf units are missing.
"""
import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile


def read_dbf(path):
    """Records of a DBF file as (deleted, {field: text}), and the field names."""
    data = open(path, "rb").read()
    count, header, length = struct.unpack_from("<IHH", data, 4)
    fields = []
    at = 32
    while data[at] != 0x0D:
        name = data[at:at + 11].split(b"\0")[0].decode()
        fields.append((name, data[at + 16]))
        at += 32
    rows = []
    for r in range(count):
        rec = data[header + r * length:header + (r + 1) * length]
        pos = 1
        row = {}
        for name, size in fields:
            row[name] = rec[pos:pos + size].decode("latin-1")
            pos += size
        rows.append((rec[0] == 0x2A, row))
    return rows


def key_of(tag, row):
    if tag in ("AMT", "AMTD"):
        return float(row["AMT"])
    if tag == "CN":
        return row["CITY"] + row["NAME"]
    if tag == "CITYU":
        return row["CITY"]
    return row[tag]


def tdbf_walk(peer, table, tag):
    d, name = os.path.split(table)
    out = subprocess.run([peer, "walk", d + "/", name, tag], check=True, capture_output=True, text=True,
                         timeout=120).stdout
    return [int(x) for x in out.split()]


def zdbf_walk(zdbf, table, tag):
    out = subprocess.run([zdbf, "index", "dump", table, tag], check=True, capture_output=True, text=True,
                         encoding="latin-1").stdout
    recs = []
    for line in out.splitlines():
        if line.startswith("|"):
            recs.append(int(line.rsplit("| ", 1)[1]))
        elif line[:1] in "-0123456789" and " " in line:
            recs.append(int(line.split(" ")[1]))
    return recs


def check_order(what, tag, walk, rows, problems, unique=False, descending=False):
    """Every record once (unique: the first of each key) in the tag's order."""
    keys = [key_of(tag, row) for _, row in rows]
    if unique:
        first = {}
        for r, k in enumerate(keys, 1):
            first.setdefault(k, r)
        want = sorted(first.values())
    else:
        want = list(range(1, len(rows) + 1))
    if sorted(walk) != want:
        problems.append(f"{what}, tag {tag}: TDbf walks {len(walk)} records ({len(set(walk))} distinct), "
                        f"expected {len(want)}")
        return
    seq = [keys[r - 1] for r in walk]
    for i in range(1, len(seq)):
        if (seq[i - 1] < seq[i]) if descending else (seq[i - 1] > seq[i]):
            problems.append(f"{what}, tag {tag}: out of order at position {i + 1}: {seq[i - 1]!r}, {seq[i]!r}")
            return


def zdbf_check(zdbf, table, what, problems):
    check = subprocess.run([zdbf, "index", "check", table], capture_output=True, text=True)
    if check.returncode != 0:
        problems.append(f"{what}: zdbf index check failed: {(check.stdout + check.stderr).strip()[:400]}")


def ndx_keys(zdbf, index):
    """(key text, record) in the order zdbf's dump lists an NDX file."""
    out = subprocess.run([zdbf, "index", "dump", index], check=True, capture_output=True, text=True,
                         encoding="latin-1").stdout
    entries = []
    for line in out.splitlines():
        if line.startswith("|"):
            key, rec = line[1:].rsplit("| ", 1)
            entries.append((key, int(rec)))
        elif line[:1] in "-0123456789" and " " in line:
            key, rec = line.split(" ")
            entries.append((key, int(rec)))
    return entries


def check_ndx(zdbf, peer, work, problems):
    table = os.path.join(work, "keys.dbf")
    subprocess.run([zdbf, "create", table, "NAME:C:10,AMT:N:10:2,D:D"], check=True)
    rng = random.Random(9)
    csv = os.path.join(work, "keys.csv")
    with open(csv, "w") as f:
        f.write("NAME,AMT,D\n")
        for _ in range(2500):
            name = "".join(rng.choice("abcXYZ") for _ in range(3)) + f"{rng.randrange(10**4):04d}"
            f.write(f"{name},{rng.uniform(-1e4, 1e4):.2f},{rng.randrange(1950, 2050)}"
                    f"{rng.randrange(1, 13):02d}{rng.randrange(1, 29):02d}\n")
    subprocess.run([zdbf, "import", table, csv, "--csv"], check=True)
    # name, expression, TDbf's key type for a search, the key of a row
    indexes = [("k_name.ndx", "NAME", "C", lambda row: row["NAME"].rstrip()),
               ("k_upper.ndx", "UPPER(NAME)", "C", lambda row: row["NAME"].rstrip().upper()),
               ("k_amt.ndx", "AMT", "N", lambda row: row["AMT"].strip()),
               ("k_date.ndx", "D", "C", lambda row: row["D"])]
    for name, expression, _, _ in indexes:
        subprocess.run([zdbf, "index", "create", table, os.path.join(work, name), expression], check=True)

    def compare(what):
        rows = read_dbf(table)
        for name, expression, kind, key_of_row in indexes:
            index = os.path.join(work, name)
            check = subprocess.run([zdbf, "index", "check", table, index], capture_output=True, text=True)
            if check.returncode != 0:
                problems.append(f"{what}, NDX {expression}: zdbf index check failed: {check.stdout.strip()[:300]}")
            with open(index, "rb") as f:
                letter = f.read(10)[9:10]
            if letter != kind.encode():
                problems.append(f"{what}, NDX {expression}: anchor byte 9 is {letter!r}, not {kind!r}")
            out = subprocess.run([peer, "walk-ndx", work + "/", "keys.dbf", name], capture_output=True, text=True,
                                 timeout=120)
            theirs = [int(x) for x in out.stdout.split()]
            ours = [rec for _, rec in ndx_keys(zdbf, index)]
            if out.returncode != 0 or sorted(theirs) != list(range(1, len(rows) + 1)):
                problems.append(f"{what}, NDX {expression}: TDbf walks {len(theirs)} entries "
                                f"({len(set(theirs))} distinct) of {len(rows)} {out.stderr.strip()[:200]}")
            elif theirs != ours:
                problems.append(f"{what}, NDX {expression}: TDbf and zdbf walk apart")
            for r in rng.sample(range(len(rows)), 25):
                key = key_of_row(rows[r][1])
                out = subprocess.run([peer, "seek-ndx", work + "/", "keys.dbf", name, key, kind],
                                     capture_output=True, text=True, timeout=60)
                got = out.stdout.split()
                found = int(got[1]) if len(got) == 2 and got[0] == "found" else None
                if found is None or key_of_row(rows[found - 1][1]) != key:
                    problems.append(f"{what}, NDX {expression}: TDbf's search for {key!r} gives "
                                    f"{out.stdout.strip() or out.stderr.strip()[:200]}")
                    break

    compare("zdbf's NDX files")
    deleted = [str(r) for r in range(1, 2501, 7)]
    subprocess.run([zdbf, "delete", table] + deleted, check=True, capture_output=True)
    subprocess.run([zdbf, "pack", table] + [os.path.join(work, name) for name, _, _, _ in indexes], check=True,
                   capture_output=True)
    compare("after zdbf pack")


# Memo lengths around the block size (512 bytes with the 8-byte block header
# and the 8 header bytes the length word counts).
MEMO_LENGTHS = [0, 1, 7, 8, 495, 496, 497, 503, 504, 505, 511, 512, 1000, 1008, 5000]


def memo_text(n):
    return "".join(chr(ord("a") + (i * 7 + n) % 26) for i in range(n))


def check_memos(zdbf, peer, work, problems):
    mine = os.path.join(work, "memos.dbf")
    subprocess.run([zdbf, "create", mine, "ID:N:5,NOTE:M", "--memo4"], check=True)
    want = []
    for i, n in enumerate(MEMO_LENGTHS):
        subprocess.run([zdbf, "append", mine, f"ID={i + 1}", "NOTE=" + memo_text(n)], check=True,
                       capture_output=True)
        want.append(memo_text(n))
    # A memo changed and one cleared by later runs of zdbf.
    subprocess.run([zdbf, "update", mine, "3", "NOTE=" + memo_text(600)], check=True)
    want[2] = memo_text(600)
    subprocess.run([zdbf, "update", mine, "5", "NOTE="], check=True)
    want[4] = ""
    out = subprocess.run([peer, "memos", work + "/", "memos.dbf", "NOTE"], check=True, capture_output=True,
                         text=True, timeout=120).stdout.split("\n")
    got = [bytes.fromhex(line).decode("latin-1") for line in out[:len(want)]]
    for i, (w, g) in enumerate(zip(want, got)):
        if w != g:
            problems.append(f"TDbf reads the memo of record {i + 1} as {len(g)} bytes {g[-12:]!r}, "
                            f"expected {len(w)} bytes {w[-12:]!r}")
    if len(got) != len(want):
        problems.append(f"TDbf reads {len(got)} memos, expected {len(want)}")

    theirs = os.path.join(work, "tdbfmemo.dbf")
    subprocess.run([peer, "make-memos", work + "/", "tdbfmemo.dbf"] + [str(n) for n in MEMO_LENGTHS],
                   check=True, timeout=120)
    dump = subprocess.run([zdbf, "dump", theirs, "--json"], check=True, capture_output=True, text=True,
                          encoding="latin-1").stdout.splitlines()
    got = [json.loads(line)["NOTE"] for line in dump]
    for i, n in enumerate(MEMO_LENGTHS):
        g = got[i] if i < len(got) else None
        if g != memo_text(n):
            problems.append(f"TDbf's memo {i + 1} ({n} letters) reads here as "
                            f"{'nothing' if g is None else str(len(g)) + ' bytes'}")


TAGS = [("NAME", False, False), ("AMT", False, False), ("AMTD", False, True), ("CITYU", True, False),
        ("CN", False, False), ("UID", True, False)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zdbf", required=True)
    ap.add_argument("--edit", required=True)
    ap.add_argument("--peer-source", required=True)
    args = ap.parse_args()
    if shutil.which("fpc") is None:
        print("fpc is not installed (Debian packages fpc, fp-units-db, installed by the test command)")
        return 1
    work = tempfile.mkdtemp(prefix="tdbf-")
    try:
        build = subprocess.run(["fpc", "-O1", "-FE" + work, "-FU" + work, args.peer_source],
                               capture_output=True, text=True)
        peer = os.path.join(work, "tdbf_peer")
        if build.returncode != 0 or not os.path.exists(peer):
            if "Can't find unit dbf" in build.stdout or "Can't find unit" in build.stdout:
                print("the TDbf units are missing (Debian package fp-units-db, installed by the test command)")
                return 1
            print(build.stdout[-2000:], build.stderr[-2000:])
            return 1
        problems = []

        # 1. TDbf's table, read by the library.
        table = os.path.join(work, "people.dbf")
        subprocess.run([peer, "make", work + "/", "people.dbf", "3000"], check=True, timeout=300)
        zdbf_check(args.zdbf, table, "TDbf's file", problems)
        rows = read_dbf(table)
        for tag, unique, descending in TAGS:
            theirs = tdbf_walk(peer, table, tag)
            ours = zdbf_walk(args.zdbf, table, tag)
            if ours != theirs:
                problems.append(f"TDbf's file, tag {tag}: zdbf walks {len(ours)} records, TDbf {len(theirs)}, "
                                f"first difference at {next((i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b), min(len(ours), len(theirs)))}")
            check_order("TDbf's file", tag, theirs, rows, problems, unique, descending)
        for tag, key, field in [("NAME", rows[99][1]["NAME"].rstrip(), "NAME"), ("AMT", "-99.75", "AMT"),
                                ("AMTD", "399.75", "AMT"), ("UID", "U001234", "UID")]:
            out = subprocess.run([args.zdbf, "find", table, tag, key], capture_output=True, text=True)
            found = out.stdout.split("|")
            ok = out.returncode == 0 and len(found) > 1
            if ok:
                names = ["NAME", "CITY", "AMT", "UID"]
                ok = found[names.index(field) + 1].strip() == key
            if not ok:
                problems.append(f"TDbf's file: find {tag} {key}: {out.stdout.strip()} {out.stderr.strip()}")

        # 2. Changed by the library, walked by TDbf.
        edit = subprocess.run([args.edit, table, "2000"], capture_output=True, text=True)
        if edit.returncode != 0:
            problems.append(f"tdbf_edit failed: {edit.stderr.strip()[:400]}")
        zdbf_check(args.zdbf, table, "after the library's changes", problems)
        rows = read_dbf(table)
        for tag, unique, descending in TAGS:
            theirs = tdbf_walk(peer, table, tag)
            check_order("after the library's changes", tag, theirs, rows, problems, unique, descending)
            if zdbf_walk(args.zdbf, table, tag) != theirs:
                problems.append(f"after the library's changes, tag {tag}: zdbf and TDbf walk apart")

        # 3. zdbf's own MDX, walked by TDbf.
        mine = os.path.join(work, "mine.dbf")
        subprocess.run([args.zdbf, "create", mine, "NAME:C:20,AMT:N:10:2"], check=True)
        rng = random.Random(14)
        csv = os.path.join(work, "in.csv")
        with open(csv, "w") as f:
            f.write("NAME,AMT\n")
            for _ in range(3000):
                f.write(f"n{rng.randrange(10**5):05d},{rng.uniform(-1e4, 1e4):.2f}\n")
        subprocess.run([args.zdbf, "import", mine, csv, "--csv"], check=True)
        subprocess.run([args.zdbf, "index", "add-tag", mine, "NAME", "NAME"], check=True)
        subprocess.run([args.zdbf, "index", "add-tag", mine, "AMT", "AMT"], check=True)
        zdbf_check(args.zdbf, mine, "zdbf's file", problems)
        rows = read_dbf(mine)
        for tag in ("NAME", "AMT"):
            check_order("zdbf's file", tag, tdbf_walk(peer, mine, tag), rows, problems)

        # 4. zdbf's NDX files, walked and searched by TDbf.
        check_ndx(args.zdbf, peer, work, problems)
        # 5. dBASE IV memos: written here, read exactly by TDbf; written by
        # TDbf, read exactly here.
        check_memos(args.zdbf, peer, work, problems)

        for p in problems:
            print(p)
        return 1 if problems else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
