// zeldbf: a table as SQL data. What a field becomes in a database (its
// column type), its value in the current record as typed data, the key
// expressions of the table's indexes as SQL expressions, and two writers:
// a PostgreSQL script (CREATE TABLE, COPY, CREATE INDEX in one transaction,
// for psql) and a SQLite database file (when built with libsqlite3).
//
// Text values are handed out as UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zeldbf/codes.h"
#include "zeldbf/export.h"
#include "zeldbf/frame.h"

namespace zel {

class zeldbf;
class zelfield;

// Column types, named as PostgreSQL names them (the SQLite writer declares
// the same names, which give SQLite's matching affinities).
enum class SqlType : uint8_t {
    Varchar,    // varchar(precision)
    Text,       // text
    Numeric,    // numeric(precision, scale)
    Integer,    // integer
    BigInt,     // bigint
    Date,       // date
    Boolean,    // boolean
    Bytea,      // bytea: binary memos and fields of unknown types
    Timestamp,  // timestamp
    Double,     // double precision
};

struct SqlColumn {
    int32_t field = 0;       // 0-based field position in the table
    std::string field_name;  // as stored in the table (its code page's bytes)
    std::string name;        // column name: UTF-8, lower case, unique in the table
    char dbf_type = 0;       // the field's type letter
    int32_t length = 0;      // the field's length in the record
    int32_t decimals = 0;
    SqlType type = SqlType::Text;
    int32_t precision = 0;   // varchar(n) and numeric(p, s)
    int32_t scale = 0;
};

// Decisions for one field from its descriptor alone: C and V -> varchar(n)
// (text past 10485760), N and F -> integer (up to 9 digits), bigint (up to
// 18) when without decimals, else numeric(length, decimals); D -> date,
// L -> boolean, M -> text, I -> integer, Y -> numeric(19,4), T -> timestamp,
// B -> double precision, G and P -> bytea, anything else -> bytea of the
// stored bytes.
ZELDBF_API SqlColumn sql_column_of(Environment* ev, zelfield* field, int32_t position);

// The column's type as PostgreSQL names it: "varchar(20)", "numeric(10,2)",
// "integer", "double precision", ...
ZELDBF_API std::string sql_type_name(const SqlColumn& column);

// Every column of an open table, in field order (FoxPro's hidden null flag
// field left out), with unique lower-case names: the field names in UTF-8,
// converted from the table's code page as text values are, with their
// ASCII letters lowered. With `scan_memos`, the
// memo columns are read through once: one whose memos hold a NUL byte
// before their end is binary and becomes bytea (NUL bytes at the end of a
// text memo are padding, left out of its value). 0, or the code of a failed read (raised).
ZELDBF_API int16_t sql_columns(Environment* ev, zeldbf& table, std::vector<SqlColumn>& out, bool scan_memos);

// One value of the current record.
struct SqlValue {
    enum Kind : uint8_t {
        Null,     // blank number, blank or invalid date, unknown logical, ...
        Integer,  // `integer`
        Real,     // `real`
        Decimal,  // `text`: a plain decimal number ("-12.50", "0.5")
        Text,     // `text`: UTF-8
        Bytes,    // `text`: the bytes as stored
        Date,     // `text`: YYYY-MM-DD
        Timestamp,// `text`: YYYY-MM-DD HH:MM:SS.mmm
        Boolean,  // `integer`: 0 or 1
    };
    Kind kind = Null;
    int64_t integer = 0;
    double real = 0.0;
    std::string text;
    // Set when a stored value could not be read as its type (a damaged
    // number or date): the value is Null.
    bool invalid = false;
};

// The value of `column` in the table's current record. Reuses `out`'s
// storage.
ZELDBF_API void sql_value(Environment* ev, zeldbf& table, const SqlColumn& column, SqlValue& out);

enum class SqlDialect : uint8_t { PostgreSQL, SQLite };

// A dBASE key expression over the table's columns as an SQL expression:
// fields (any letter case), + of character values or of numbers, UPPER,
// LOWER, TRIM, RTRIM, LTRIM, ALLTRIM, DTOS, STR(n[,len[,dec]]), SUBSTR(s,
// start[,len]), LEFT(s,n), parentheses and quoted literals. The result is
// a list of index elements: the character parts of a top-level + are
// elements of their own (NAME+CITY gives `name, city`), others are in
// parentheses; literal parts of a top-level + are left out, as they are
// the same in every key (TRIM(NAME)+"-"+DTOS(DAY) gives two elements).
// Literals that are not UTF-8 are read as Windows-1252 (the exports read
// them in the table's code page). False when the expression holds anything
// else, or literals alone; *why then says what.
ZELDBF_API bool sql_key_expression(const char* expression, const std::vector<SqlColumn>& columns, SqlDialect dialect,
                        std::string* sql, std::string* why);

// A name as an SQL identifier: as it is when it is a plain lower-case name
// that is no reserved word, else in double quotes (quotes doubled).
ZELDBF_API std::string sql_identifier(const std::string& name);

struct SqlExportOptions {
    std::string table_name;              // empty: the file's base name, lower case
    bool skip_deleted = false;           // leave out deleted records
    std::vector<std::string> ndx_files;  // NDX indexes whose keys become indexes too
};

struct SqlExportReport {
    int64_t rows = 0;                    // records written
    int32_t indexes = 0;                 // CREATE INDEX statements written
    int64_t invalid_values = 0;          // stored values written as NULL for being unreadable
    std::vector<std::string> warnings;   // one line each: indexes left out, invalid values
};

// Writes a PostgreSQL script: CREATE TABLE with the mapped types, the
// records through COPY ... FROM stdin (text format), CREATE INDEX for
// every tag of the production index and every NDX file named, all in one
// transaction; `psql -f PATH` loads it into a database. Keys that cannot be
// mapped are left out with a comment in the script and a warning. Records
// are read in record order. 0, 1645 (the output is a file of the table),
// 1660 (the script could not be written), 1675 (a bad table name or NDX
// file), or the code of a failed read.
ZELDBF_API int16_t export_sql(Environment* ev, zeldbf& table, const char* path, const SqlExportOptions& options,
                   SqlExportReport* report);

// The same into a SQLite database file (created when absent; the table must
// not exist in it), in one transaction: on failure the database is left as
// it was. 1670 when this build has no SQLite support, 1665 for a refusal of
// SQLite's, else as export_sql.
ZELDBF_API int16_t export_sqlite(Environment* ev, zeldbf& table, const char* path, const SqlExportOptions& options,
                      SqlExportReport* report);

// True when export_sqlite is built in.
ZELDBF_API bool sqlite_export_available();

namespace sql_codes {
constexpr int16_t kScriptWrite = codes::kSqlScriptWrite;  // "Unable to write file %s rc = %3.3d"
constexpr int16_t kSqlite = codes::kSqlite;               // "SQLite (%s): %s"
constexpr int16_t kNoSqlite = codes::kNoSqlite;           // "SQLite export is not built in"
constexpr int16_t kBadArgument = codes::kSqlBadArgument;  // "Table name refused: %s" / "Index (%s) refused: %s"
constexpr int16_t kOwnFile = codes::kOwnFile;             // "Output (%s) is a file of the table being read"
}  // namespace sql_codes

}  // namespace zel
