#!/usr/bin/python3
"""Every code the library raises or returns has a name in include/zeldbf/codes.h.

    codes_check.py ROOT

Reads the literal codes of src/ and the other public headers (raised with fail, raise, raise_error or
refuse, returned as four-digit numbers, or named by constants of the form
`constexpr intNN_t kName = N;`) and the codes of the code table (docs/formats.md), and
lists every one codes.h does not name. Exits 0 when there is none.
"""
import os
import re
import sys

root = sys.argv[1]
header = open(os.path.join(root, "include/zeldbf/codes.h")).read()
named = {int(v) for v in re.findall(r"inline constexpr int16_t k\w+ = (-?\d+);", header)}

used = {}
patterns = [r"\b(?:fail|raise|raise_error|refuse)\(ev, (-?\d+),", r"\breturn ([1-9]\d{3});",
            r"constexpr int16_t k\w+ = (-?\d+);", r"constexpr int32_t k\w+ = ([1-9]\d{3});"]
for folder, _, files in [w for top in ("src", "include") for w in os.walk(os.path.join(root, top))]:
    for name in files:
        if not name.endswith((".cpp", ".h")) or name == "codes.h":
            continue
        path = os.path.join(folder, name)
        text = open(path).read()
        for pattern in patterns:
            for m in re.finditer(pattern, text):
                used.setdefault(int(m.group(1)), os.path.relpath(path, root))
# The code table lives in docs/formats.md (the README links to it); the
# README and every other guide are read too, wherever a table row names codes.
guides = ["README.md"] + sorted(os.path.join("docs", n) for n in os.listdir(os.path.join(root, "docs"))
                                 if n.endswith(".md"))
table_rows = 0
for guide in guides:
    text = open(os.path.join(root, guide)).read()
    for m in re.finditer(r"^\| ([\d, ]+) \| `", text, re.M):
        table_rows += 1
        for code in m.group(1).split(","):
            used.setdefault(int(code), guide)
if table_rows == 0:
    print("no code table found in README.md or docs/*.md")
    sys.exit(1)
# Block sizes and other numbers that a constant of that form holds are not codes.
not_codes = {1024}
missing = sorted(c for c in used if c not in named and c not in not_codes)
for code in missing:
    print(f"code {code} ({used[code]}) has no name in include/zeldbf/codes.h")
sys.exit(1 if missing else 0)
