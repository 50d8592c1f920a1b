#!/usr/bin/env python3
"""Derives the collation tables of MDX character keys from Free Pascal's TDbf.

TDbf (Debian fpc + fp-units-db) is run as a black box through
derive_collation.pas: it builds an index over keys we give it under a
language driver byte and hands back the order of the records.

For every driver byte 1 to 255:
  1. one record per byte value 1..255 (a one-byte key): the order of the
     ordinary tag sorts the bytes, the unique tag keeps the first record of
     each run of equal keys, so its records start the classes of bytes the
     driver holds equal. Weight of a byte = its class (1 up; byte 0, which
     TDbf cannot store, gets 0).
  2. drivers whose weights are not the bytes themselves are checked against
     every pair of byte values (a two-byte key, 65025 records): TDbf's order
     of the ordinary tag must be the pairs sorted by (weight, weight, record
     number) -- keys compare weight by weight, equal keys stay in record
     order -- and the unique tag must keep the first record of each pair of
     weights. A driver that fails is reported and left out.

Writes the tables as C++ data (src/index/collation_tables.inc): one row of
256 weights per driver TDbf collates, and the list of drivers it orders by
bytes. Rerun after a TDbf update:
    tests/interop/tdbf/derive_collation.py [--out FILE] [--drivers 0x58,0x61]
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))


def stored_keys(path):
    data = open(path, "rb").read()
    count, header, length = struct.unpack_from("<IHH", data, 4)
    return [data[header + i * length + 1:header + (i + 1) * length] for i in range(count)]


def run(peer, work, driver, width, keys):
    """TDbf's order of the keys under `driver`: (records of tag K, of tag KU, stored keys)."""
    listing = os.path.join(work, "keys.txt")
    with open(listing, "w") as f:
        f.write("\n".join(k.hex() for k in keys) + "\n")
    out = subprocess.run([peer, work, str(driver), str(width), listing], check=True, capture_output=True,
                         text=True, timeout=600).stdout.split("\n")
    stored = stored_keys(os.path.join(work, "probe.dbf"))
    if stored != keys:
        raise SystemExit(f"driver 0x{driver:02X}: TDbf stored other bytes than it was given")
    return [int(x) for x in out[0].split()], [int(x) for x in out[1].split()], stored


def weights_of(peer, work, driver):
    keys = [bytes([b]) for b in range(1, 256)]
    order, unique, _ = run(peer, work, driver, 1, keys)
    if sorted(order) != list(range(1, 256)):
        raise SystemExit(f"driver 0x{driver:02X}: TDbf walks {len(order)} of 255 records")
    firsts = set(unique)
    weights = [0] * 256
    klass = 0
    for rec in order:
        if rec in firsts:
            klass += 1
        weights[keys[rec - 1][0]] = klass
    return weights


def pairs_hold(peer, work, driver, weights):
    keys = [bytes([a, b]) for a in range(1, 256) for b in range(1, 256)]
    order, unique, _ = run(peer, work, driver, 2, keys)
    rank = lambda r: (weights[keys[r - 1][0]], weights[keys[r - 1][1]], r)
    want = sorted(range(1, len(keys) + 1), key=rank)
    if order != want:
        at = next(i for i, (x, y) in enumerate(zip(order, want)) if x != y)
        print(f"driver 0x{driver:02X}: pairs out of the weight order at {at}: "
              f"{keys[order[at] - 1].hex()} / {keys[want[at] - 1].hex()}", file=sys.stderr)
        return False
    first = {}
    for r in range(1, len(keys) + 1):
        first.setdefault(rank(r)[:2], r)
    if sorted(unique) != sorted(first.values()):
        print(f"driver 0x{driver:02X}: the unique tag keeps other records", file=sys.stderr)
        return False
    return True


def write_tables(path, tables, byte_order):
    lines = [
        "// Collation tables of MDX character keys, one per language driver byte",
        "// (header byte 29) that orders keys other than by their bytes. Generated",
        "// by tests/interop/tdbf/derive_collation.py from the order Free Pascal's",
        "// TDbf gives keys of every byte value and every pair of them; do not edit.",
        "//",
        "// Keys compare weight by weight over the key length; keys of equal weights",
        "// are equal (they stay in record order). Byte 0 weighs 0.",
        "// kByteOrderDrivers: the drivers TDbf orders by bytes.",
        "",
        "struct CollationTable {",
        "    unsigned char driver;",
        "    unsigned char weight[256];",
        "};",
        "",
        "constexpr unsigned char kByteOrderDrivers[] = {",
    ]
    ids = [f"0x{d:02X}," for d in byte_order]
    for i in range(0, len(ids), 12):
        lines.append("    " + " ".join(ids[i:i + 12]))
    lines += ["};", "", "constexpr CollationTable kCollationTables[] = {"]
    for driver, weights in tables:
        lines.append(f"    {{0x{driver:02X},")
        lines.append("     {")
        for i in range(0, 256, 16):
            lines.append("         " + " ".join(f"{w:3d}," for w in weights[i:i + 16]))
        lines.append("     }},")
    lines += ["};", ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.join(ROOT, "src", "index", "collation_tables.inc"))
    ap.add_argument("--drivers", help="comma-separated driver bytes (default: 1 to 255)")
    args = ap.parse_args()
    if shutil.which("fpc") is None:
        print("fpc is not installed (Debian packages fpc, fp-units-db)")
        return 1
    drivers = [int(x, 0) for x in args.drivers.split(",")] if args.drivers else list(range(1, 256))
    work = tempfile.mkdtemp(prefix="collate-")
    try:
        build = subprocess.run(["fpc", "-O1", "-FE" + work, "-FU" + work,
                                os.path.join(HERE, "derive_collation.pas")], capture_output=True, text=True)
        peer = os.path.join(work, "derive_collation")
        if build.returncode != 0 or not os.path.exists(peer):
            print(build.stdout[-2000:], build.stderr[-2000:])
            return 1
        identity = [0] + list(range(1, 256))
        tables, byte_order = [], []
        for d in drivers:
            w = weights_of(peer, work, d)
            if w == identity:
                byte_order.append(d)
            elif pairs_hold(peer, work, d, w):
                tables.append((d, w))
                print(f"driver 0x{d:02X}: {max(w)} weights", file=sys.stderr)
        write_tables(args.out, tables, byte_order)
        print(f"{len(tables)} tables, {len(byte_order)} drivers in byte order: {args.out}")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
