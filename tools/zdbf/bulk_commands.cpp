// zdbf: the bulk text commands: sort, export, import and pack.
#include <cstdio>
#include <cstring>
#include <string>

#include "common.h"

namespace zdbf {

namespace {

const char* kSortUsage =
    "usage: zdbf sort TABLE OUT KEYS\n"
    "Writes OUT, a copy of TABLE with every record (deleted ones too) in the order of\n"
    "KEYS: field names joined by + or -, each optionally led by its direction\n"
    "(-AMOUNT+NAME: AMOUNT descending, then NAME ascending). A table with memo\n"
    "columns gets a copy of its memo file beside OUT.\n";

const char* kExportUsage =
    "usage: zdbf export TABLE OUT (--delimiter C | --csv)\n"
    "--delimiter C: one line per record, the field texts separated by the byte C\n"
    "  (\\t or tab for a tab), CR LF line ends, no header, no quoting.\n"
    "--csv: RFC 4180 CSV with a header line of field names; values without\n"
    "  trailing blanks, quoted where needed.\n";

const char* kImportUsage =
    "usage: zdbf import TABLE IN (--delimiter C | --csv)\n"
    "Appends one record per line of IN, in the format export writes. With --csv the\n"
    "header line's names are matched to the fields (any order; fields it does not\n"
    "name are left blank).\n";

const char* kPackUsage =
    "usage: zdbf pack TABLE [FILE.ndx...]\n"
    "Removes the deleted records of TABLE, packs its memo file and rebuilds its\n"
    "production index and the NDX indexes named.\n";


bool parse_delimiter(const char* text, char* out) {
    std::string t = text;
    if (t == "\\t" || t == "tab") *out = '\t';
    else if (t.size() == 1) *out = t[0];
    else return false;
    return true;
}

int sort_table(const char* table_file, const char* out, const char* keys) {
    OpenTable open(table_file, OpenTable::kReadOnly);
    if (!open.ok()) return open.close(1);
    zel::Environment& ev = open.ev();
    int16_t rc = open.table().sort(&ev, out, keys);
    if (rc != 0) report(ev, out);
    return open.close(rc != 0 ? 1 : 0);
}

int delimited(bool is_export, int argc, char** argv) {
    const char* usage = is_export ? kExportUsage : kImportUsage;
    bool csv = false;
    char delimiter = 0;
    bool have = false;
    if (argc == 3 && std::strcmp(argv[2], "--csv") == 0) {
        csv = have = true;
    } else if (argc == 4 && std::strcmp(argv[2], "--delimiter") == 0) {
        have = parse_delimiter(argv[3], &delimiter);
    }
    if (!have) {
        std::fputs(usage, stderr);
        return 2;
    }
    OpenTable open(argv[0], is_export ? OpenTable::kReadOnly : OpenTable::kWritable);
    if (!open.ok()) return open.close(1);
    zel::Environment& ev = open.ev();
    zel::zeldbf& table = open.table();
    int16_t rc;
    if (is_export) {
        rc = csv ? table.export_csv(&ev, argv[1]) : table.export_(&ev, argv[1], delimiter);
    } else {
        rc = csv ? table.import_csv(&ev, argv[1]) : table.import(&ev, argv[1], delimiter);
    }
    if (rc != 0) report(ev, argv[1]);
    return open.close(rc != 0 ? 1 : 0);
}

int pack_table(int argc, char** argv) {
    OpenTable open(argv[0], OpenTable::kWritable);
    if (!open.ok()) return open.close(1);
    zel::Environment& ev = open.ev();
    zel::zeldbf& table = open.table();
    for (int i = 1; i < argc; ++i) {
        if (table.attach_index(&ev, argv[i]) != 0) {
            report(ev, argv[i]);
            return open.close(1);
        }
    }
    int16_t rc = table.Pack(&ev);
    if (rc != 0) report(ev, argv[0]);
    return open.close(rc != 0 ? 1 : 0);
}

// ---- the command table's entries ------------------------------------------------------------
int run_sort(int, char** argv) { return sort_table(argv[0], argv[1], argv[2]); }
int run_export(int argc, char** argv) { return delimited(true, argc, argv); }
int run_import(int argc, char** argv) { return delimited(false, argc, argv); }

}  // namespace

const Command kBulkCommands[] = {
    {"sort", nullptr, kSortUsage, 3, 3, run_sort},
    {"export", nullptr, kExportUsage, 0, -1, run_export},
    {"import", nullptr, kImportUsage, 0, -1, run_import},
    {"pack", nullptr, kPackUsage, 1, -1, pack_table},
    {nullptr, nullptr, nullptr, 0, 0, nullptr},
};

}  // namespace zdbf
