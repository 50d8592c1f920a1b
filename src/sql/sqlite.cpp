// zeldbf: a table into a SQLite database file (built with libsqlite3 when
// found; otherwise export_sqlite says it is not built in).
//
// The table, its records and its indexes go in in one transaction: a
// failure rolls everything back, and a database file this call created is
// removed again.
#include <string>
#include <vector>

#include "sql/sql_internal.h"
#include "io/file.h"
#include "zeldbf/table.h"

#if ZELDBF_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace zel {

#if ZELDBF_HAVE_SQLITE

// Writes one dBASE table into a SQLite database through a single prepared INSERT. prepare_export
// settles names, columns and index plans first; walk_records then loads the records in turn,
// sql_value decodes the fields and the results are bound as parameters and stepped. Indexes follow
// the rows, then the commit. One result code runs through these steps: once it is non-zero, later
// SQL is skipped and control falls through to the cleanup. Without the library, a stub pair raises
// an error instead.
bool sqlite_export_available() { return true; }

namespace {

// SQLite takes the PostgreSQL names and gives each its affinity (varchar:
// TEXT, numeric and date: NUMERIC, integer and bigint: INTEGER, double
// precision: REAL); binary data is a blob.
std::string declared_type(const SqlColumn& c) {
    return c.type == SqlType::Bytea ? "blob" : sql_type_name(c);
}

// Owns the connection and the INSERT statement, so that a return or exception releases both. The
// statement goes first, because sqlite3_close refuses a connection that still has one.
class Database {
public:
    ~Database() {
        if (insert_) sqlite3_finalize(insert_);
        if (db_) sqlite3_close(db_);
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

int16_t sqlite_fail(Environment* ev, const char* path, sqlite3* db) {
    // sqlite3_open_v2 leaves a null handle when it cannot allocate one, so there is no connection
    // to ask for a message.
    return sqlx::fail(ev, sql_codes::kSqlite, "SQLite (%s): %s", path, db ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace

int16_t export_sqlite(Environment* ev, zeldbf& table, const char* path, const SqlExportOptions& options,
                      SqlExportReport* report) {
    SqlExportReport local;
    SqlExportReport& rep = sqlx::fresh_report(report, local);
    if (path == nullptr || *path == '\0')
        return sqlx::fail(ev, sql_codes::kSqlite, "SQLite (%s): %s", "", "no database file named");
    sqlx::ExportPlan prepared;
    // Runs before SQLite touches the path, so a refusal leaves the output as it was.
    if (int16_t rc = sqlx::prepare_export(ev, table, path, options, SqlDialect::SQLite, &prepared); rc != 0)
        return rc;
    const std::string& name = prepared.name;
    const std::vector<SqlColumn>& columns = prepared.columns;
    const std::vector<sqlx::IndexPlan>& plans = prepared.plans;

    // Must be asked before the open below, which may create the file; the cleanup at the end
    // depends on the answer.
    const bool existed = io::path_exists(path);
    Database d;
    int16_t rc = 0;
    // Does nothing once rc is set, so the calls below can follow one another unchecked and the
    // first error is the one kept.
    auto exec = [&](const std::string& sql) {
        if (rc == 0 && sqlite3_exec(d.db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            rc = sqlite_fail(ev, path, d.db_);
    };
    if (sqlite3_open_v2(path, &d.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        rc = sqlite_fail(ev, path, d.db_);
    // Takes the write lock at once, so a database locked by another writer fails here and not
    // after records have been read.
    exec("BEGIN IMMEDIATE");
    const std::string table_id = sqlx::quote_identifier(name);
    std::string create = "CREATE TABLE " + table_id + " (";
    std::string insert = "INSERT INTO " + table_id + " VALUES (";
    // Two columns a and b of binary data give ("a" blob, "b" blob and VALUES (?, ?, with the
    // closing parentheses added on use.
    for (size_t i = 0; i < columns.size(); ++i) {
        create += (i > 0 ? ", " : "") + sqlx::quote_identifier(columns[i].name) + " " + declared_type(columns[i]);
        insert += i > 0 ? ", ?" : "?";
    }
    // A table of that name already in the database makes this fail, and the export with it.
    exec(create + ")");
    if (rc == 0 && sqlite3_prepare_v2(d.db_, (insert + ")").c_str(), -1, &d.insert_, nullptr) != SQLITE_OK)
        rc = sqlite_fail(ev, path, d.db_);
    if (rc == 0) {
        SqlValue v;
        rc = sqlx::walk_records(ev, table, options.skip_deleted, [&](int32_t record) -> int16_t {
            for (size_t i = 0; i < columns.size(); ++i) {
                sql_value(ev, table, columns[i], v);
                if (v.invalid) sqlx::note_invalid(rep, columns[i], record);
                // SQLite numbers parameters from 1, so column 0 binds to parameter 1.
                const int at = static_cast<int>(i) + 1;
                int bound = SQLITE_OK;
                switch (v.kind) {
                    case SqlValue::Null: bound = sqlite3_bind_null(d.insert_, at); break;
                    case SqlValue::Integer:
                    case SqlValue::Boolean: bound = sqlite3_bind_int64(d.insert_, at, v.integer); break;
                    case SqlValue::Real: bound = sqlite3_bind_double(d.insert_, at, v.real); break;
                    case SqlValue::Bytes:
                        // SQLite must copy the bytes, since v is reused for the next column.
                        bound = sqlite3_bind_blob64(d.insert_, at, v.text.data(), v.text.size(), SQLITE_TRANSIENT);
                        break;
                    default:
                        // Text, decimals, dates and timestamps arrive here as text; the column's
                        // affinity then turns a decimal such as 12.5000 into a number, while
                        // 2024-01-31 stays text.
                        bound = sqlite3_bind_text64(d.insert_, at, v.text.data(), v.text.size(), SQLITE_TRANSIENT,
                                                    SQLITE_UTF8);
                        break;
                }
                // A value SQLite refuses (too big) fails the export; it never
                // leaves the previous row's value bound.
                if (bound != SQLITE_OK) {
                    sqlite3_reset(d.insert_);
                    sqlite3_clear_bindings(d.insert_);
                    return sqlite_fail(ev, path, d.db_);
                }
            }
            int step = sqlite3_step(d.insert_);
            // The statement must be reset before the next record can bind to it.
            sqlite3_reset(d.insert_);
            if (step != SQLITE_DONE) return sqlite_fail(ev, path, d.db_);
            ++rep.rows;
            return 0;
        });
    }
    for (const sqlx::IndexPlan& plan : plans) {
        if (rc != 0) break;
        if (plan.mapped) {
            exec("CREATE INDEX " + sqlx::quote_identifier(plan.name) + " ON " + table_id + " (" + plan.sql + ")");
            if (rc == 0) ++rep.indexes;
        } else {
            rep.warnings.push_back(plan.source + " (" + plan.expression + ") left out: " + plan.why);
        }
    }
    // note_invalid names the first ten: 12 invalid values give ten warnings and this total.
    if (rc == 0 && rep.invalid_values > 10)
        rep.warnings.push_back(std::to_string(rep.invalid_values) + " invalid values written as NULL in all");
    exec("COMMIT");
    // Also covers a failed COMMIT, which can leave the transaction open. The result is ignored so
    // that the first error stands.
    if (rc != 0 && d.db_) sqlite3_exec(d.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (d.insert_) {
        sqlite3_finalize(d.insert_);
        d.insert_ = nullptr;
    }
    if (d.db_ && sqlite3_close(d.db_) != SQLITE_OK && rc == 0) rc = sqlite_fail(ev, path, d.db_);
    d.db_ = nullptr;
    // Comes after the close, when the file is no longer in use.
    if (rc != 0 && !existed) io::remove_path(path);
    return rc;
}

#else

bool sqlite_export_available() { return false; }

int16_t export_sqlite(Environment* ev, zeldbf&, const char*, const SqlExportOptions&, SqlExportReport* report) {
    if (report) *report = SqlExportReport{};
    return sqlx::fail(ev, sql_codes::kNoSqlite, "SQLite export is not built in");
}

#endif

}  // namespace zel
