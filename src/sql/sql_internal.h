// Pieces the PostgreSQL and SQLite writers share: text as UTF-8, the value
// decoder, the record walk, the indexes to make and the output checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zeldbf/sql.h"

namespace zel::sqlx {

// The text of `n` stored bytes (a character field's value or a memo) as
// UTF-8, into `out`. Every text value of both exports goes through here, so
// that the table's code page is applied in one place.
void sql_text_of(zeldbf& table, const char* bytes, size_t n, std::string& out);

// The code page sql_text_of converts from: the table's, or 0 when it names
// none or converts no text.
int text_codepage(zeldbf& table);

// sql_text_of with the code page given (0: ASCII or UTF-8 as it is, other
// text read as Windows-1252).
void utf8_of(int codepage, const char* bytes, size_t n, std::string& out);

// The name in double quotes, each double quote in it doubled: an identifier
// both PostgreSQL and SQLite take whatever it holds.
std::string quote_identifier(const std::string& name);

// Raises `code` with a formatted message and returns it.
int16_t fail(Environment* ev, int16_t code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Calls visit(record) for every record in record order (deleted ones left
// out when asked), the record read into the table's fields; the table's
// active index stays as it is. Stops when
// visit returns a non-zero code and returns it; 0 at the end, or the code
// of a failed read.
template <typename Visit>
int16_t walk_records(Environment* ev, zeldbf& table, bool skip_deleted, Visit&& visit);

// One index to make: a tag of the production index or an NDX file.
struct IndexPlan {
    std::string name;        // SQL name: TABLE_TAG, unique among them
    std::string source;      // "tag NAME" or "NDX FILE"
    std::string expression;  // dBASE key expression
    bool mapped = false;
    std::string sql;         // the SQL expression when mapped
    std::string why;         // why not, otherwise
    bool plain_columns = false;  // sql is a list of columns (no parentheses needed)
};

// The indexes of the table's production index (its usable tags) and of
// the NDX files named. 0, or kBadArgument for an NDX file that cannot be
// read (raised).
int16_t plan_indexes(Environment* ev, zeldbf& table, const std::vector<SqlColumn>& columns,
                     const SqlExportOptions& options, const std::string& table_name, SqlDialect dialect,
                     std::vector<IndexPlan>& out);

// The table name for the output: the option, else the base name of the
// table's file in lower case. 0 or kBadArgument (raised) for an empty name.
int16_t table_name_for(Environment* ev, zeldbf& table, const SqlExportOptions& options, std::string* name);

// 0 when `path` is none of the table's own files (compared as files), else
// kOwnFile (raised).
int16_t refuse_own_file(Environment* ev, zeldbf& table, const char* path, const SqlExportOptions& options);

// 1002 (raised by the table) when the table is not open, else 0.
int16_t refuse_closed(Environment* ev, zeldbf& table);

// What both exports settle before writing anything: the table is open, the
// output is none of its files, the table name, the columns (memos scanned
// for binary data) and the indexes. 0 or the first refusal (raised).
struct ExportPlan {
    std::string name;
    std::vector<SqlColumn> columns;
    std::vector<IndexPlan> plans;
};
int16_t prepare_export(Environment* ev, zeldbf& table, const char* path, const SqlExportOptions& options,
                       SqlDialect dialect, ExportPlan* plan);

// The report an export fills, emptied: the caller's, or `local` when the
// caller gave none.
SqlExportReport& fresh_report(SqlExportReport* report, SqlExportReport& local);

// A warning for a value written as NULL because it could not be read.
void note_invalid(SqlExportReport& report, const SqlColumn& column, int32_t record);

}  // namespace zel::sqlx

#include "zeldbf/table.h"

namespace zel::sqlx {

template <typename Visit>
int16_t walk_records(Environment* ev, zeldbf& table, bool skip_deleted, Visit&& visit) {
    // Read follows the active index: with one active (the caller's, kept),
    // each record is gone to by number.
    const bool in_order = table.active_index() == nullptr;
    const int32_t count = table._get_record_count(ev);
    for (int32_t record = 1; record <= count; ++record) {
        int16_t rc = record == 1 || !in_order ? table.GoTo(ev, record) : table.Read(ev);
        if (rc != 0) return rc;
        if (skip_deleted && table._get_deleted(ev) != 0) continue;
        if (int16_t v = visit(record); v != 0) return v;
    }
    return 0;
}

}  // namespace zel::sqlx
