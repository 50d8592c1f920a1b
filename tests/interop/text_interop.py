#!/usr/bin/python3
"""Code pages and FoxPro tables against other programs.

    text_interop.py --zdbf PATH [--fixtures DIR]

python3-dbf writes code-page-tagged dBASE III tables, FoxPro 2 and Visual
FoxPro tables with memo files; dbfread reads them (its `encoding` names the
code page it chose for the language driver byte, the oracle for ours) and
reads what zdbf writes; GDAL's ogrinfo reads the text of tables zdbf wrote.
Exits 0 when every check holds, 1 on a mismatch.
"""
import argparse
import csv
import datetime
import decimal
import io
import os
import shutil
import subprocess
import sys
import tempfile

import dbf
import dbfread

# dbfread's names for the code pages, and text each of them holds.
CODEPAGES = {
    "cp437": "Ça été Üñ", "cp850": "Ça été Øß", "cp852": "Žluťoučký kůň", "cp857": "Işık ğü",
    "cp860": "Ação ção", "cp861": "Þór ðæ", "cp863": "Ça été", "cp865": "Blåbær øl",
    "cp866": "Ёлка ёж", "cp874": "ภาษาไทย", "cp932": "日本語テキスト", "cp936": "中文文本",
    "cp949": "한국어", "cp950": "中文字", "cp1250": "Zażółć gęślą", "cp1251": "Ёлка ёж",
    "cp1252": "Zoë café €", "cp1253": "Ελληνικά", "cp1254": "Işık ğüş", "cp1255": "עברית",
    "cp1256": "عربي", "cp737": "Ελληνικά", "mac_roman": "Café ñ", "mac_cyrillic": "Ёлка",
    "mac_latin2": "Žluťoučký",
}


def run(args, **kw):
    return subprocess.run(args, capture_output=True, **kw)


def zdbf_info_codepage(zdbf, path):
    out = run([zdbf, "info", path], check=True).stdout.decode()
    for line in out.splitlines():
        if line.startswith("code page:"):
            return line.split(":", 1)[1].strip()
    return None


def export_rows(zdbf, path, work, extra=()):
    out = os.path.join(work, os.path.basename(path) + ".csv")
    run([zdbf, "export", path, out, "--csv", "--force", *extra], check=True)
    with open(out, "rb") as f:
        data = f.read()
    text = data.decode("utf-8")  # strict: the export must be valid UTF-8
    return list(csv.DictReader(io.StringIO(text, newline=""))), data


def same_value(kind, theirs, ours):
    """dbfread's value against our CSV text."""
    if theirs is None or theirs == b"":
        return ours in ("", "?") if kind == "L" else ours == ""
    if kind in "CVM":
        return str(theirs).rstrip(" ") == ours.rstrip(" ")
    if kind == "I":
        return int(ours) == theirs
    if kind == "Y":
        return decimal.Decimal(ours) == theirs
    if kind in "NFB":
        return float(ours) == float(theirs)
    if kind == "D":
        return ours == theirs.strftime("%Y%m%d")
    if kind == "T":
        return datetime.datetime.fromisoformat(ours) == theirs
    if kind == "L":
        return ours in ("T", "Y", "t", "y") if theirs else ours in ("F", "N", "f", "n")
    if kind == "0":
        return True  # _NullFlags: bits, not a value
    return str(theirs) == ours


def compare_export(zdbf, path, work, label, encoding=None, missing_memo_file=False):
    problems = []
    table = dbfread.DBF(path, encoding=encoding, ignore_missing_memofile=missing_memo_file)
    kinds = {f.name: f.type for f in table.fields}
    rows, _ = export_rows(zdbf, path, work, ["--encoding", encoding] if encoding else [])
    theirs = list(table)
    if len(rows) != len(theirs):
        return [f"{label}: {len(rows)} rows exported, dbfread reads {len(theirs)}"]
    for n, (mine, other) in enumerate(zip(rows, theirs), 1):
        mine = {k.upper(): v for k, v in mine.items()}  # field names are stored upper-case here
        for name, value in other.items():
            ours = mine.get(name.upper())
            if ours is None:
                problems.append(f"{label}: record {n}: no column {name}")
            elif not same_value(kinds[name], value, ours):
                problems.append(f"{label}: record {n} {name}: ours {ours!r}, dbfread {value!r}")
    return problems


def case_codepages(zdbf, work):
    """python3-dbf writes each code page; zdbf names it as dbfread does and
    exports the text dbfread reads."""
    problems = []
    for name, sample in CODEPAGES.items():
        path = os.path.join(work, f"cp_{name}")
        t = dbf.Table(path, "name C(30); note M", codepage=name, dbf_type="db3")
        t.open(dbf.READ_WRITE)
        t.append((sample, sample + " memo"))
        t.append(("plain", ""))
        t.close()
        path += ".dbf"
        encoding = dbfread.DBF(path).encoding
        info = zdbf_info_codepage(zdbf, path)
        if info is None or f"({encoding}," not in info:
            problems.append(f"{name}: zdbf info says {info!r}, dbfread {encoding}")
        problems += compare_export(zdbf, path, work, name)
    # Every language driver byte: our code page names dbfread's choice.
    with open(os.path.join(work, "cp_cp437.dbf"), "rb") as f:
        base = bytearray(f.read())
    probe = os.path.join(work, "probe.dbf")
    for byte in range(256):
        base[29] = byte
        with open(probe, "wb") as f:
            f.write(base)
        theirs = dbfread.DBF(probe, ignore_missing_memofile=True).encoding
        ours = zdbf_info_codepage(zdbf, probe)
        expected = "unknown" if theirs == "ascii" else f"({theirs},"
        if expected not in ours:
            problems.append(f"language driver 0x{byte:02X}: ours {ours!r}, dbfread {theirs}")
    print(f"{len(CODEPAGES)} code pages and 256 language driver bytes checked")
    return problems


def fox_tables(work):
    """A Visual FoxPro table and a FoxPro 2 table, as python3-dbf writes them."""
    vfp = os.path.join(work, "vfp")
    t = dbf.Table(vfp, "name C(20); cnt I; amt Y; ts T; dbl B; born D; ok L; num N(8,2); note M",
                  codepage="cp1252", dbf_type="vfp")
    t.open(dbf.READ_WRITE)
    t.append(("Zoë café €", 42, decimal.Decimal("12.345"), datetime.datetime(2021, 3, 4, 5, 6, 7), 3.14159,
              datetime.date(2020, 1, 2), True, 12.5, "memo été\r\nline two"))
    t.append(("second", -7, decimal.Decimal("-0.5"), None, -1e100, None, False, -3, ""))
    t.append(("quote \"and\", comma", 2147483000, decimal.Decimal("92233720368547.5807"),
              datetime.datetime(1999, 12, 31, 23, 59, 59), 0.1, datetime.date(1900, 1, 1), None, None,
              "x" * 3000))
    t.close()
    fp = os.path.join(work, "fp")
    t = dbf.Table(fp, "name C(20); amt N(10,2); born D; ok L; note M; f F(10,3)", codepage="cp850", dbf_type="fp")
    t.open(dbf.READ_WRITE)
    t.append(("Müller", 12.5, datetime.date(2020, 1, 2), True, "memo für", 1.25))
    t.append(("Ça", None, None, None, None, None))
    t.close()
    return vfp + ".dbf", fp + ".dbf"


def dbfread_values(path):
    return [{k: ("" if v is None and k_type == "M" else v) for (k, v), k_type in
             zip(r.items(), [f.type for f in dbfread.DBF(path).fields])} for r in dbfread.DBF(path)]


def case_foxpro(zdbf, work):
    """FoxPro tables: exported values are dbfread's; a table made with
    create --like and filled from the export reads back the same, and its
    export is byte-identical."""
    problems = []
    for path in fox_tables(work):
        label = os.path.basename(path)
        problems += compare_export(zdbf, path, work, label)
        sub = tempfile.mkdtemp(dir=work)
        copy = os.path.join(sub, "copy.dbf")
        _, first = export_rows(zdbf, path, work)
        csv_path = os.path.join(work, label + ".csv")
        run([zdbf, "create", copy, "--like", path], check=True)
        r = run([zdbf, "import", copy, csv_path, "--csv"])
        if r.returncode != 0:
            problems.append(f"{label}: import into the copy failed: {r.stderr.decode()}")
            continue
        # Empty memos: python3-dbf writes a block for them, this library none
        # (dbfread reads '' and None); both are empty.
        if dbfread_values(copy) != dbfread_values(path):
            problems.append(f"{label}: the copy reads {dbfread_values(copy)} in dbfread, the original "
                            f"{dbfread_values(path)}")
        _, second = export_rows(zdbf, copy, sub)
        if first != second:
            problems.append(f"{label}: export of the copy differs from the original's")
        with open(copy, "rb") as f:
            if f.read(1) != open(path, "rb").read(1):
                problems.append(f"{label}: the copy has another version byte")
        # Written by us, the copy goes round byte for byte.
        again = os.path.join(sub, "again.dbf")
        run([zdbf, "create", again, "--like", copy], check=True)
        run([zdbf, "import", again, os.path.join(sub, "copy.dbf.csv"), "--csv"], check=True)
        a, b = open(copy, "rb").read(), open(again, "rb").read()
        hl = a[8] | a[9] << 8
        if a[hl:] != b[hl:] or a[4:8] != b[4:8]:
            problems.append(f"{label}: a copy of a copy has other record bytes")
        memo_a, memo_b = os.path.splitext(copy)[0] + ".fpt", os.path.splitext(again)[0] + ".fpt"
        if os.path.exists(memo_a) and open(memo_a, "rb").read() != open(memo_b, "rb").read():
            problems.append(f"{label}: a copy of a copy has another memo file")
        # Pack keeps every value.
        run([zdbf, "pack", copy], check=True)
        if dbfread_values(copy) != dbfread_values(path):
            problems.append(f"{label}: values changed by pack")
    print("FoxPro tables checked")
    return problems


def case_import(zdbf, work):
    """UTF-8 CSV into a cp866 table: dbfread reads the same text; a line
    with a character cp866 cannot hold is refused whole, named, exit 1."""
    problems = []
    path = os.path.join(work, "ru.dbf")
    run([zdbf, "create", path, "NAME:C:8,N:N:3,NOTE:M", "--codepage", "866", "--no-production-index"], check=True)
    lines = ["NAME,N,NOTE", "Ёлка,1,ёж и ель", "Ёлка ёлка,2,x", "€uro,3,y", "Мир,4,€ in the memo", "Ж,5,"]
    src = os.path.join(work, "ru.csv")
    with open(src, "w", encoding="utf-8", newline="") as f:
        f.write("\r\n".join(lines) + "\r\n")
    # --truncate: the overlong name is cut, never inside a character.
    r = run([zdbf, "import", path, src, "--csv", "--truncate"])
    err = r.stderr.decode()
    if r.returncode == 0:
        problems.append("import of an unconvertible line exited 0")
    for line in (4, 5):
        if f"ru.csv:{line}: " not in err or "code page cannot hold" not in err:
            problems.append(f"line {line} not reported: {err!r}")
    table = dbfread.DBF(path)
    if table.encoding != "cp866":
        problems.append(f"dbfread reads the table as {table.encoding}")
    got = [(r["NAME"], r["N"], r["NOTE"]) for r in table]
    want = [("Ёлка", 1, "ёж и ель"), ("Ёлка ёлк", 2, "x"), ("Ж", 5, None)]
    if got != want:
        problems.append(f"dbfread reads {got}, expected {want}")
    # Lengths count the code page's bytes: 7 letters fit a C 8 field
    # although their UTF-8 takes 13 bytes; 9 letters do not (no --truncate).
    src2 = os.path.join(work, "ru2.csv")
    with open(src2, "w", encoding="utf-8", newline="") as f:
        f.write("NAME,N\r\nЁлка ёл,6\r\nЁлка ёлка,7\r\n")
    r = run([zdbf, "import", path, src2, "--csv"])
    if r.returncode == 0 or "ru2.csv:3: field NAME: text longer than the field" not in r.stderr.decode():
        problems.append(f"overlong cp866 text: {r.stderr!r}")
    got = [(r["NAME"], r["N"]) for r in dbfread.DBF(path)][len(want):]
    if got != [("Ёлка ёл", 6)]:
        problems.append(f"dbfread reads {got} after the second import")
    # Stored in cp866: the raw dump shows the code page's bytes.
    raw = run([zdbf, "dump", path, "--raw"], check=True).stdout
    if "Ёлка".encode("cp866") not in raw:
        problems.append("raw dump does not show cp866 bytes")
    # find takes the key in UTF-8 and shows the record in UTF-8.
    ndx = os.path.join(work, "ru.ndx")
    run([zdbf, "index", "create", path, ndx, "NAME"], check=True)
    found = run([zdbf, "find", path, ndx, "Ж"], check=True).stdout.decode("utf-8")
    if "|Ж " not in found:
        problems.append(f"find Ж: {found!r}")
    # A wrong header byte is overridden with --encoding.
    blob = bytearray(open(path, "rb").read())
    blob[29] = 0
    wrong = os.path.join(work, "ru_unknown.dbf")
    open(wrong, "wb").write(blob)
    shutil.copy(os.path.join(work, "ru.dbt"), os.path.join(work, "ru_unknown.dbt"))
    out = run([zdbf, "dump", wrong, "--encoding", "cp866"], check=True).stdout.decode("utf-8")
    if "Ёлка" not in out:
        problems.append(f"dump --encoding cp866: {out!r}")
    # GDAL reads the text in its code page too.
    if shutil.which("ogrinfo"):
        ogr = run(["ogrinfo", "-q", "-al", path], check=True).stdout.decode("utf-8")
        for name in ("Ёлка", "Ж"):
            if f"NAME (String) = {name}" not in ogr:
                problems.append(f"ogrinfo does not read {name}: {ogr!r}")
        t = os.path.join(work, "cp_cp1252.dbf")
        if not os.path.exists(t):
            problems.append(f"{t} was not made: ogrinfo not checked on cp1252")
        else:
            ogr = run(["ogrinfo", "-q", "-al", t], check=True).stdout.decode("utf-8")
            if CODEPAGES["cp1252"] not in ogr:
                problems.append(f"ogrinfo does not read the cp1252 text: {ogr!r}")
    else:
        problems.append("ogrinfo (Debian gdal-bin) is not installed")
    print("import into a cp866 table checked")
    return problems


def case_fixtures(zdbf, fixtures, work):
    """Tables of public test suites: the export gives dbfread's values."""
    problems = []
    # dbase_83.dbf names no code page and holds cp1252 text: --encoding says it.
    names = [("foxpro_pr90.dbf", True, None), ("dbase_03.dbf", False, None), ("dbase_83.dbf", False, "cp1252")]
    present = [c for c in names if fixtures and os.path.exists(os.path.join(fixtures, c[0]))]
    if not present:
        return [f"fixtures absent from {fixtures}: fixture exports not checked"]
    for name, missing_memo, encoding in present:
        problems += compare_export(zdbf, os.path.join(fixtures, name), work, name, encoding=encoding,
                                   missing_memo_file=missing_memo)
    print(f"{len(present)} fixture tables checked")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zdbf", required=True)
    parser.add_argument("--fixtures")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zeldbf-text-")
    try:
        problems = (case_codepages(args.zdbf, work) + case_foxpro(args.zdbf, work) + case_import(args.zdbf, work) +
                    case_fixtures(args.zdbf, args.fixtures, work))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for p in problems:
        print("MISMATCH:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
