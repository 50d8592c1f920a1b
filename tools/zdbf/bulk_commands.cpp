// zdbf: the bulk text commands: sort, export, import and pack.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"

namespace zdbf {

namespace {

// Turns the arguments of the bulk commands into library calls and returns an exit status: 0 for
// success, 1 for a failed run, 2 for wrong usage. kBulkCommands ties each command name to its
// usage text and handler. The library does its work between the start and the stop of a Progress
// display, so that errors and refusals are printed after the display has ended. Once a table is
// open, the status is returned through its close, and exports then pass it on to the finish of
// their output spool.
const char* kSortUsage =
    "usage: zdbf sort TABLE OUT KEYS [--force]\n"
    "Writes OUT, a copy of TABLE with every record (deleted ones too) in the order of\n"
    "KEYS: field names joined by + or -, each optionally led by its direction\n"
    "(-AMOUNT+NAME: AMOUNT descending, then NAME ascending). A table with memo\n"
    "columns gets a copy of its memo file beside OUT. An existing OUT is refused\n"
    "unless --force is given.\n";

const char* kExportUsage =
    "usage: zdbf export TABLE OUT|- (--delimiter C | --csv) [--skip-deleted] [--force]\n"
    "                   [--include-deleted]\n"
    "       zdbf export TABLE OUT (--sql | --sqlite) [--table NAME] [--skip-deleted] [--force]\n"
    "                   [--index FILE.ndx]...\n"
    "--delimiter C: one line per record, the field texts separated by the byte C\n"
    "  (\\t or tab for a tab), CR LF line ends, no header, no quoting.\n"
    "OUT '-' is standard output.\n"
    "--csv: RFC 4180 CSV with a header line of field names; values without\n"
    "  trailing blanks, quoted where needed; memo values of bytes (pictures, G, P\n"
    "  and blob columns) as base64:BASE64, which import reads back. Deleted\n"
    "  records are left out unless --include-deleted is given: then every record\n"
    "  is written, with a last column _deleted (true or false).\n"
    "--skip-deleted: (--delimiter, --sql, --sqlite) leave out deleted records.\n"
    "--force: overwrite an existing OUT.\n"
    "Text is written as UTF-8 when the table's code page is known (--encoding NAME:\n"
    "the code page the text is in; --raw: the stored bytes).\n"
    "--sql: a PostgreSQL script for psql -f: CREATE TABLE with typed columns, the\n"
    "  records through COPY, an index for every tag of the production index and\n"
    "  every --index file, in one transaction.\n"
    "--sqlite: the same into the SQLite database OUT (created when absent).\n"
    "  --table NAME     the table's name (default: TABLE's base name, lower case)\n"
    "Keys that cannot be expressed in SQL are left out with a warning.\n";

const char* kImportUsage =
    "usage: zdbf import TABLE IN|- (--delimiter C | --csv) [--truncate | --as-is] [--max-line BYTES]\n"
    "                   [--index FILE.ndx...]\n"
    "Appends one record per line of IN, in the format export writes. With --csv the\n"
    "header line's names are matched to the fields (any order; fields it does not\n"
    "name are left blank). IN '-' is standard input; IN may be a pipe.\n"
    "A CSV memo value base64:BASE64 is stored as the bytes it encodes; a column\n"
    "_deleted (export --include-deleted) marks the records that are true deleted.\n"
    "Each value is checked: a number that is no number or too wide for its field,\n"
    "a date not given as YYYYMMDD or YYYY-MM-DD (or not a real date), a logical\n"
    "other than T F Y N ?, a text longer than its field or a NUL byte refuses its\n"
    "line, and so do more values than the table has fields and (CSV) a quote still\n"
    "open at the end of IN. Each refused line is reported on stderr with its line\n"
    "number and field; the other lines go in and the exit status is 1. A field a\n"
    "line leaves out or empty is blank (null where the column may be null).\n"
    "A line longer than BYTES (default 16M; K, M, G suffixes) is refused and stops\n"
    "the import there, the lines before it appended.\n"
    "  --truncate  cut texts longer than their field instead of refusing them\n"
    "  --as-is     store every value as read, refusing nothing but an over-long line\n"
    "  --index FILE.ndx...  NDX indexes kept in step (the production index always is)\n"
    "Text is converted from UTF-8 into the table's code page (--encoding NAME: that\n"
    "code page; --raw: stored as it is); a line with a character the code page\n"
    "cannot hold is refused whole and named.\n";

const char* kPackUsage =
    "usage: zdbf pack TABLE [FILE.ndx...]\n"
    "Removes the deleted records of TABLE, packs its memo file and rebuilds its\n"
    "production index and the NDX indexes named.\n";


// A byte count: digits, optionally followed by K, M or G (powers of 1024).
bool parse_bytes(const char* text, size_t* out) {
    size_t value = 0;
    const char* p = text;
    // At least one digit is needed, so a suffix alone such as "K" is refused.
    if (*p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Keeps value * 10 + 9 within size_t, whatever the next digit is.
        if (value > (SIZE_MAX - 9) / 10) return false;
        value = value * 10 + static_cast<size_t>(*p - '0');
    }
    int shift = 0;
    if (*p == 'K' || *p == 'k') shift = 10;
    else if (*p == 'M' || *p == 'm') shift = 20;
    else if (*p == 'G' || *p == 'g') shift = 30;
    // Steps over the suffix, so that the end test below refuses anything after it, as in "16MB".
    if (shift != 0) ++p;
    // Zero is refused, as is a value whose top bits the shift would push out. "16M" passes and
    // gives 16 << 20 = 16777216. On failure *out keeps its old value.
    if (*p != '\0' || value == 0 || value > (SIZE_MAX >> shift)) return false;
    *out = value << shift;
    return true;
}

// A value of a refusal as stderr shows it: a NUL byte as <NUL>.
std::string shown_value(const std::string& value) {
    std::string out;
    for (char c : value) {
        // The result is printed through %s, where a real NUL byte would cut the message short.
        if (c == '\0') out += "<NUL>";
        else out.push_back(c);
    }
    return out;
}

// Accepts a backslash followed by t, the word tab, or exactly one byte. A character of several
// UTF-8 bytes, such as €, is refused because records are split at a single byte. On failure *out
// is left alone.
bool parse_delimiter(const char* text, char* out) {
    std::string t = text;
    if (t == "\\t" || t == "tab") *out = '\t';
    else if (t.size() == 1) *out = t[0];
    else return false;
    return true;
}

// "N records" of a table file that grows from `start` bytes by `record_length` a record.
std::string records_status(const std::string& file, long start, long record_length) {
    const long size = file_size(file.c_str());
    // An empty status when the size makes no sense; the second test also keeps the division from
    // dividing by zero. A file grown from 1000 to 1500 bytes with records of 50 bytes shows 10
    // records.
    if (size < start || record_length <= 0) return std::string();
    return std::to_string((size - start) / record_length) + " records";
}

std::string percent_status(const std::string& file, long expected) {
    const long size = file_size(file.c_str());
    // A negative size or an expected size of zero or less gives no percentage, which also rules
    // out dividing by zero.
    if (size < 0 || expected <= 0) return std::string();
    // Multiplies before dividing, because integer division first would give 0 until the file is
    // complete: 500 of 2000 bytes is 50000 / 2000 = 25%.
    return std::to_string(size * 100 / expected) + "%";
}

// Both outputs, the table copy and its memo copy, are checked for existing files before the sort
// starts, so a refusal leaves nothing half written.
int sort_table(const char* table_file, const char* out, const char* keys, bool force) {
    if (refuse_existing(out, force)) return 1;
    OpenTable open(table_file, OpenTable::kReadOnly);
    if (!open.ok()) return open.close(1);
    zel::Environment& ev = open.ev();
    // The copy of the memo file goes beside OUT, named as the table's memo
    // file is (the last letter of the name made a 't'): it is an output too.
    zel::MemoFileInfo memo{};
    if (open.table().memo_file_info(&memo) && memo.open) {
        std::string memo_out = out;
        // Trailing blanks and tabs are passed over to find the last real letter: "out.dbf" gives
        // "out.dbt".
        const size_t last = memo_out.find_last_not_of(" \t");
        if (last != std::string::npos) memo_out[last] = 't';
        // When OUT already ends in t the two names are equal, and that file was checked at the
        // top.
        if (memo_out != out && refuse_existing(memo_out.c_str(), force)) return open.close(1);
    }
    const zel::TableHeader h = open.table().header_fields();
    // The size the finished copy will have, for the percentage. The cast comes before the
    // multiplication so that it is done in long.
    const long expected = h.header_length + static_cast<long>(h.record_count) * h.record_length;
    const std::string out_name = out;
    // The callback captures its own copies of the name and the size, so it does not depend on the
    // caller's pointer.
    Progress progress("sort", [out_name, expected] { return percent_status(out_name, expected); });
    // Clears any old value, so that an errno found after the call was set since this point.
    errno = 0;
    int16_t rc = open.table().sort(&ev, out, keys);
    progress.stop();
    if (rc != 0) report(ev, out);
    return open.close(rc != 0 ? 1 : 0);
}

// The options of export and import after TABLE and FILE. Each export
// format is one flag here and one branch in run_export.
struct BulkArgs {
    bool csv = false;
    // Says whether --delimiter was given, so that delimiter itself needs no reserved value.
    bool have_delimiter = false;
    char delimiter = 0;
    bool skip_deleted = false;
    bool include_deleted = false;
    bool force = false;
    // Filled directly by the option parser and handed to the library unchanged.
    zel::ImportOptions import;
    std::vector<const char*> indexes;
};

// 0, or 2 (the usage said) for options that are unknown, missing or in conflict.
int parse_bulk_args(bool is_export, int argc, char** argv, BulkArgs* out) {
    const char* usage = is_export ? kExportUsage : kImportUsage;
    // TABLE and the file are arguments 0 and 1, so options start at 2.
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // A second format option, or --csv together with --delimiter, fails these conditions and
        // falls through to the error at the end of the chain.
        if (a == "--csv" && !out->csv && !out->have_delimiter) {
            out->csv = true;
        } else if (a == "--delimiter" && i + 1 < argc && !out->csv && !out->have_delimiter &&
                   parse_delimiter(argv[i + 1], &out->delimiter)) {
            out->have_delimiter = true;
            // Skips the value just used. When parse_delimiter refuses it, this branch is not taken
            // and the option is reported as unknown or lacking a value.
            ++i;
        } else if (is_export && a == "--skip-deleted") {
            out->skip_deleted = true;
        } else if (is_export && a == "--force") {
            out->force = true;
        } else if (!is_export && a == "--truncate") {
            out->import.truncate = true;
        } else if (!is_export && a == "--as-is") {
            out->import.as_is = true;
        } else if (!is_export && a == "--max-line" && i + 1 < argc &&
                   parse_bytes(argv[i + 1], &out->import.max_line_bytes)) {
            ++i;
        } else if (!is_export && a == "--index" && i + 1 < argc) {
            // Takes over the index of the last argument used, since the loop adds one before it
            // goes on.
            i = take_index_files(argc, argv, i, &out->indexes);
        } else if (is_export && a == "--include-deleted") {
            out->include_deleted = true;
        } else {
            // A lone "-" has the size 1 and so counts as an argument, not as an option.
            return usage_error(usage, a.size() > 1 && a[0] == '-' ? "unknown option or missing value '" + a + "'"
                                                                   : "unexpected argument '" + a + "'");
        }
    }
    // Can wait until after the loop, which does not run at all with fewer than two arguments.
    if (argc < 2) return usage_error(usage, is_export ? "needs TABLE and OUT" : "needs TABLE and IN");
    if (!out->csv && !out->have_delimiter) return usage_error(usage, "needs --csv or --delimiter C");
    return 0;
}

// export TABLE OUT --sql | --sqlite [options]: -1 when neither is given.
int sql_export(int argc, char** argv) {
    int mode = 0;  // 1 PostgreSQL script, 2 SQLite
    zel::SqlExportOptions options;
    bool force = false;
    // With TABLE or OUT missing the loop is skipped, and the usage follows if the SQL branch is
    // reached.
    bool bad = argc < 2;
    for (int i = 2; i < argc && !bad; ++i) {
        std::string a = argv[i];
        if (a == "--sql" || a == "--sqlite") {
            // Giving a format twice, or both formats, is an error.
            bad = mode != 0;
            mode = a == "--sql" ? 1 : 2;
        } else if (a == "--table" && i + 1 < argc) {
            options.table_name = argv[++i];
        } else if (a == "--index" && i + 1 < argc) {
            options.ndx_files.push_back(argv[++i]);
        } else if (a == "--skip-deleted") {
            options.skip_deleted = true;
        } else if (a == "--force") {
            force = true;
        } else {
            bad = true;
        }
    }
    // The loop stops at the first option it does not know, so --sql may still stand further on.
    // With "--delimiter , --sql" it stops at --delimiter; this second pass finds --sql and makes
    // it a usage error. Without either option, -1 hands the arguments to the text export.
    if (mode == 0) {
        for (int i = 2; i < argc; ++i)
            if (std::strcmp(argv[i], "--sql") == 0 || std::strcmp(argv[i], "--sqlite") == 0) mode = 1;
        if (mode == 0) return -1;
        bad = true;
    }
    if (bad) {
        return usage_error(kExportUsage);
    }
    // Tested before the output or the table is opened, so a build without SQLite leaves both
    // alone.
    if (mode == 2 && !zel::sqlite_export_available()) {
        std::fprintf(stderr, "zdbf: --sqlite: SQLite export is not built in (build with libsqlite3-dev)\n");
        return 1;
    }
    // A script is a new file like every export; a SQLite database may
    // already hold other tables and gains this one.
    if (mode == 2 && is_standard(argv[1])) return usage_error(kExportUsage, "--sqlite writes a database file, not '-'");
    // Only the script is refused when OUT exists; --force therefore makes no difference to
    // --sqlite.
    if (mode == 1 && !is_standard(argv[1]) && refuse_existing(argv[1], force)) return 1;
    OutputSpool spool(argv[1]);
    if (!spool.ok()) return 1;
    OpenTable open(argv[0], OpenTable::kReadOnly);
    if (!open.ok()) return open.close(1);
    zel::Environment& ev = open.ev();
    zel::SqlExportReport done;
    Progress progress("export");
    errno = 0;
    // The script goes through the spool's path, but SQLite gets the real file name because it has
    // to work on the database itself.
    int16_t rc = mode == 1 ? zel::export_sql(&ev, open.table(), spool.path(), options, &done)
                           : zel::export_sqlite(&ev, open.table(), argv[1], options, &done);
    progress.stop();
    // Warnings are shown even when the export failed, as they may have been collected before the
    // error.
    for (const std::string& w : done.warnings) warn(w);
    if (rc != 0) report(ev, argv[1]);
    // close is an argument of finish, so the table is closed before the output is completed.
    return spool.finish(open.close(rc != 0 ? 1 : 0));
}

int run_export(int argc, char** argv) {
    // Any status from 0 up is final: the SQL export has run or refused its arguments. Only -1 goes
    // on to the text formats.
    if (int rc = sql_export(argc, argv); rc >= 0) return rc;
    BulkArgs args;
    if (int rc = parse_bulk_args(true, argc, argv, &args); rc != 0) return rc;
    if (!is_standard(argv[1]) && refuse_existing(argv[1], args.force)) return 1;
    OutputSpool spool(argv[1]);
    if (!spool.ok()) return 1;
    // The library writes to the spool's path, while messages name OUT as the user gave it.
    const char* out = spool.path();
    OpenTable open(argv[0], OpenTable::kReadOnly);
    if (!open.ok()) return open.close(1);
    zel::Environment& ev = open.ev();
    zel::zeldbf& table = open.table();
    zel::ExportOptions options;
    options.skip_deleted = args.skip_deleted;
    // CSV decides about deleted records by --include-deleted alone and replaces what
    // --skip-deleted set just above.
    if (args.csv) {
        // CSV leaves deleted records out, as other readers of DBF files do,
        // unless they are asked for: then with a _deleted column. Memo values
        // of bytes are written as base64, which import reads back.
        options.skip_deleted = !args.include_deleted;
        options.deleted_column = args.include_deleted;
        options.base64_binary = true;
    } else if (args.include_deleted) {
        // The table is already open here, so the usage status goes out through close.
        return open.close(usage_error(kExportUsage, "--include-deleted goes with --csv (delimited text has every record)"));
    }
    const std::string out_name = out;
    // The shift by 10 turns bytes into whole KB: 5000 bytes show as 4.
    Progress progress("export", [out_name] { return std::to_string(file_size(out_name.c_str()) >> 10) + " KB written"; });
    errno = 0;
    int16_t rc = args.csv ? table.export_csv(&ev, out, options) : table.export_(&ev, out, args.delimiter, options);
    progress.stop();
    if (rc != 0) report(ev, argv[1]);
    return spool.finish(open.close(rc != 0 ? 1 : 0));
}

int run_import(int argc, char** argv) {
    BulkArgs args;
    if (int rc = parse_bulk_args(false, argc, argv, &args); rc != 0) return rc;
    // The import reads from the spool's path, which lets IN be standard input or a pipe. Messages
    // use the spool's name instead.
    Spool spool(argv[1], ".txt", true);
    if (!spool.ok()) return 1;
    const char* in = spool.name();
    OpenTable open(argv[0], OpenTable::kWritable);
    if (!open.ok()) return open.close(1);
    zel::Environment& ev = open.ev();
    zel::zeldbf& table = open.table();
    // Attached before the first record goes in, so that the indexes follow every record appended.
    if (!attach_indexes(ev, table, args.indexes)) return open.close(1);
    const std::string table_name = argv[0];
    // The size before the import; the progress display counts the records added since.
    const long start = file_size(argv[0]);
    const long record_length = table.header_fields().record_length;
    Progress progress("import", [table_name, start, record_length] {
        return records_status(table_name, start, record_length);
    });
    zel::ImportReport result;
    errno = 0;
    int16_t rc = args.csv ? table.import_csv(&ev, spool.path(), args.import, &result)
                          : table.import(&ev, spool.path(), args.delimiter, args.import, &result);
    progress.stop();
    // Refusals are listed whatever rc is, since the other lines may have been imported. The kinds
    // with a wording of their own come first: a refused write shows its error code, and too many
    // values belong to no single field. The last two forms depend on whether a field is known.
    for (const zel::ImportRefusal& r : result.refusals) {
        if (r.kind == zel::RefusalKind::kWriteRefused)
            std::fprintf(stderr, "zdbf: %s:%ld: %s (error %d)\n", in, r.line, zel::refusal_text(r.kind), r.code);
        else if (r.kind == zel::RefusalKind::kTooManyValues)
            std::fprintf(stderr, "zdbf: %s:%ld: %s: '%s'\n", in, r.line, zel::refusal_text(r.kind),
                         shown_value(r.value).c_str());
        else if (r.field.empty())
            std::fprintf(stderr, "zdbf: %s:%ld: %s\n", in, r.line, zel::refusal_text(r.kind));
        else
            std::fprintf(stderr, "zdbf: %s:%ld: field %s: %s: '%s'\n", in, r.line, r.field.c_str(),
                         zel::refusal_text(r.kind), shown_value(r.value).c_str());
    }
    if (rc != 0) report(ev, in);
    return open.close(rc != 0 ? 1 : 0);
}

// Reads argv[0] at once, so it has to be called with at least one argument.
int pack_table(int argc, char** argv) {
    OpenTable open(argv[0], OpenTable::kWritable);
    if (!open.ok()) return open.close(1);
    zel::Environment& ev = open.ev();
    zel::zeldbf& table = open.table();
    // The named indexes are attached before the pack so that it rebuilds them too. If one cannot
    // be attached, the command ends before any record is removed.
    for (int i = 1; i < argc; ++i) {
        if (table.attach_index(&ev, argv[i]) != 0) {
            report(ev, argv[i]);
            return open.close(1);
        }
    }
    Progress progress("pack");
    errno = 0;
    int16_t rc = table.Pack(&ev);
    progress.stop();
    if (rc != 0) report(ev, argv[0]);
    return open.close(rc != 0 ? 1 : 0);
}

// ---- the command table's entries ------------------------------------------------------------
int run_sort(int argc, char** argv) {
    std::vector<char*> operands;
    bool force = false;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--force") == 0) force = true;
        else operands.push_back(argv[i]);
    }
    // Exactly TABLE, OUT and KEYS must remain. A misspelt option counts as an operand and so
    // brings up the usage.
    if (operands.size() != 3) {
        return usage_error(kSortUsage);
    }
    return sort_table(operands[0], operands[1], operands[2], force);
}

}  // namespace

// The row of null pointers ends the list, so new commands have to go above it. export and import
// check for a missing TABLE or file themselves, which lets them name what is missing.
const Command kBulkCommands[] = {
    {"sort", nullptr, kSortUsage, 3, 4, run_sort},
    {"export", nullptr, kExportUsage, 0, -1, run_export},
    {"import", nullptr, kImportUsage, 0, -1, run_import},
    {"pack", nullptr, kPackUsage, 1, -1, pack_table},
    {nullptr, nullptr, nullptr, 0, 0, nullptr},
};

}  // namespace zdbf
