#!/usr/bin/env python3
"""Lists the C++ functions in src/, include/ and tools/ longer than a limit.

A function counts from the first line of its declaration to its closing
brace; lambdas and local classes count toward the function that holds them.
Functions are found by their braces: a brace at namespace or class scope
that follows a parenthesised header (not a control statement, not an
initialiser) opens a function body.

Usage: long_functions.py [--limit N] [--strict] [ROOT]
Prints one line per long function (lines, file:line, name). Exits 0 unless
--strict is given and there is one.
"""
import argparse
import os
import re
import sys

SOURCE_DIRS = ("src", "include", "tools")
SUFFIXES = (".cpp", ".cc", ".h", ".hpp")
CONTAINERS = re.compile(r"\b(namespace|class|struct|union|enum)\b|\bextern\s*\"C\"")
CONTROL = re.compile(r"^\s*(if|for|while|switch|catch|do|else|return|case)\b")


def blank_out(text):
    """The text with comments, string and character literals replaced by
    blanks (newlines kept), so that braces inside them do not count."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i + 2)
            delim = text[i + 2:k] if k >= 0 else ""
            j = text.find(")" + delim + '"', k)
            j = n if k < 0 or j < 0 else j + len(delim) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator (1'000)
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else " " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def header_name(header):
    """The function's name in its header: the word before its first '('."""
    m = re.search(r"([~\w:<>=!+\-*/&|\[\]]+)\s*\(", header)
    return m.group(1) if m else header.strip()[:40]


def functions(text):
    """(first line, last line, name) of each function body in `text`."""
    clean = blank_out(text)
    found = []
    stack = []  # (kind, start line, name) per open brace: "c" container, "f" function, "o" other
    header_start = 0  # where the statement before the next brace begins
    for i, c in enumerate(clean):
        if c in ";":
            header_start = i + 1
        elif c == "{":
            header = clean[header_start:i]
            # Leading preprocessor lines and access labels are not the header.
            lines = [ln for ln in header.split("\n") if not ln.strip().startswith("#")]
            header_text = "\n".join(lines)
            header_text = re.sub(r"^\s*(public|private|protected)\s*:", "", header_text)
            inside_function = any(kind != "c" for kind, _, _ in stack)
            kind = "o"
            if not inside_function:
                if CONTAINERS.search(header_text) and "(" not in header_text.split("{")[0].split(":")[0]:
                    kind = "c"
                elif CONTAINERS.search(header_text) and not re.search(r"\)\s*(const\s*)?(noexcept\s*)?$", header_text.strip()):
                    kind = "c"
                elif "(" in header_text and not CONTROL.match(header_text) and not re.search(r"=\s*$", header_text.strip()) \
                        and not re.search(r"^[^(]*=", header_text):
                    kind = "f"
            offset = header_start + (len(header) - len(header.lstrip()))
            start_line = clean.count("\n", 0, offset) + 1
            stack.append((kind, start_line, header_name(header_text)))
            header_start = i + 1
        elif c == "}":
            if stack:
                kind, start_line, name = stack.pop()
                if kind == "f" and not any(k != "c" for k, _, _ in stack):
                    found.append((start_line, clean.count("\n", 0, i) + 1, name))
            header_start = i + 1
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=int, default=120)
    parser.add_argument("--strict", action="store_true", help="exit 1 when a function is over the limit")
    parser.add_argument("root", nargs="?", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    long_ones = []
    for top in SOURCE_DIRS:
        for base, _, files in os.walk(os.path.join(root, top)):
            for f in sorted(files):
                if not f.endswith(SUFFIXES):
                    continue
                path = os.path.join(base, f)
                with open(path, encoding="utf-8", errors="replace") as fh:
                    text = fh.read()
                for first, last, name in functions(text):
                    if last - first + 1 > args.limit:
                        long_ones.append((last - first + 1, os.path.relpath(path, root), first, name))
    for lines, path, first, name in sorted(long_ones, reverse=True):
        print(f"{lines:5d} {path}:{first} {name}")
    if long_ones:
        print(f"{len(long_ones)} function(s) over {args.limit} lines")
        return 1 if args.strict else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
