// zeldbf: a table as a PostgreSQL script for psql.
//
// The script sets psql to stop at the first error, then in one transaction
// creates the table, loads the records through COPY ... FROM stdin in
// PostgreSQL's text format (backslash, tab, CR and LF escaped, NULL as \N,
// bytea in hex) and creates the indexes. A key expression that cannot be
// mapped leaves a comment where its index would be.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sql/copy_text.h"
#include "sql/sql_internal.h"
#include "io/file.h"
#include "zeldbf/table.h"

namespace zel {

// Writes a table as one psql script through a chunked buffer: a header, CREATE TABLE, the COPY
// rows and the indexes, all in one transaction. export_sql drives it, taking names, columns and
// index plans from prepare_export before the output file is touched. Each value first goes to
// CopyText, which writes straight into the buffer; what it declines is fetched by sql_value and
// formatted by put_copy_value. Write errors stay in ScriptOut until export_sql asks for them, and
// a failed export removes its file.
std::string sql_type_name(const SqlColumn& column) {
    switch (column.type) {
        case SqlType::Varchar: return "varchar(" + std::to_string(column.precision) + ")";
        case SqlType::Text: return "text";
        case SqlType::Numeric:
            return "numeric(" + std::to_string(column.precision) + "," + std::to_string(column.scale) + ")";
        case SqlType::Integer: return "integer";
        case SqlType::BigInt: return "bigint";
        case SqlType::Date: return "date";
        case SqlType::Boolean: return "boolean";
        case SqlType::Bytea: return "bytea";
        case SqlType::Timestamp: return "timestamp";
        case SqlType::Double: return "double precision";
    }
    return "text";
}

namespace {

// Fill level at which the buffer is written out. The buffer is 4096 bytes larger, so between
// calls, when fewer than kChunk bytes are pending, a small request fits without an early flush.
constexpr size_t kChunk = 256 * 1024;

// The script through a buffer, written at increasing offsets. A row is
// made in place: room() gives space for at least `n` more bytes, used()
// takes the bytes written there.
class ScriptOut {
public:
    explicit ScriptOut(io::File& file) : file_(file), buf_(kChunk + 4096) {}
    void put(const char* p, size_t n) {
        std::memcpy(room(n), p, n);
        used(n);
    }
    void put(const std::string& s) { put(s.data(), s.size()); }
    void put(char c) {
        *room(1) = c;
        used(1);
    }
    // The pointer holds only until the next call that may flush or resize. Asking for room commits
    // nothing: without used(), the bytes put there are overwritten by the next write. A request
    // larger than the whole buffer grows it, after the pending bytes have gone out.
    char* room(size_t n) {
        if (size_ + n > buf_.size()) {
            if (size_ > 0) flush();
            if (n > buf_.size()) buf_.resize(n);
        }
        return buf_.data() + size_;
    }
    void used(size_t n) {
        size_ += n;
        if (size_ >= kChunk) flush();
    }
    // The first failure sticks: later calls write nothing, and error_ keeps the errno of that
    // first failure, or EIO if none was set.
    bool flush() {
        if (!failed_ && size_ > 0) {
            errno = 0;
            if (file_.write_all(offset_, buf_.data(), size_)) {
                offset_ += static_cast<int64_t>(size_);
            } else {
                failed_ = true;
                error_ = errno ? errno : EIO;
            }
        }
        // Emptied after a failure too, so callers that go on writing before they check failed() do
        // not make the buffer grow.
        size_ = 0;
        return !failed_;
    }
    bool failed() const { return failed_; }
    int error() const { return error_; }

private:
    io::File& file_;
    std::vector<char> buf_;
    size_t size_ = 0;
    int64_t offset_ = 0;
    bool failed_ = false;
    int error_ = 0;
};

// A value in COPY's text format.
void put_copy_text(ScriptOut& out, const std::string& text) {
    const char* p = text.data();
    const char* end = p + text.size();
    const char* run = p;
    for (; p < end; ++p) {
        const char* esc = nullptr;
        switch (*p) {
            case '\\': esc = "\\\\"; break;
            case '\t': esc = "\\t"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            default: continue;
        }
        out.put(run, static_cast<size_t>(p - run));
        out.put(esc, 2);
        run = p + 1;
    }
    out.put(run, static_cast<size_t>(end - run));
}

void put_copy_bytes(ScriptOut& out, const std::string& bytes) {
    static const char hex[] = "0123456789abcdef";
    // Two backslashes and an x in the script: COPY reads the pair as one backslash, and bytea
    // input then sees its \x hex prefix. Empty input leaves just this prefix, an empty value and
    // not NULL.
    out.put("\\\\x", 3);
    char buf[512];
    size_t n = 0;
    for (unsigned char c : bytes) {
        buf[n++] = hex[c >> 4];
        buf[n++] = hex[c & 15];
        // Each byte adds two digits and the buffer size is even, so n meets it exactly and never
        // steps over it.
        if (n == sizeof buf) {
            out.put(buf, n);
            n = 0;
        }
    }
    out.put(buf, n);
}

void put_copy_value(ScriptOut& out, const SqlValue& v) {
    char buf[40];
    switch (v.kind) {
        // A bare backslash and N is NULL; the same two characters as text come out with the
        // backslash doubled, so the two cannot be confused.
        case SqlValue::Null: out.put("\\N", 2); return;
        case SqlValue::Integer: {
            int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.integer));
            out.put(buf, static_cast<size_t>(n));
            return;
        }
        case SqlValue::Real: {
            // 17 significant digits are enough to read back the same double.
            int n = std::snprintf(buf, sizeof buf, "%.17g", v.real);
            out.put(buf, static_cast<size_t>(n));
            return;
        }
        case SqlValue::Boolean: out.put(v.integer ? 't' : 'f'); return;
        case SqlValue::Bytes: put_copy_bytes(out, v.text); return;
        case SqlValue::Text: put_copy_text(out, v.text); return;
        // These go out unescaped, so their text must hold no backslash, tab or line break.
        case SqlValue::Decimal:
        case SqlValue::Date:
        case SqlValue::Timestamp: out.put(v.text); return;
    }
}

// Comment text on one line.
std::string one_line(const std::string& s) {
    std::string out;
    for (char c : s) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
    return out;
}

}  // namespace

int16_t export_sql(Environment* ev, zeldbf& table, const char* path, const SqlExportOptions& options,
                   SqlExportReport* report) {
    SqlExportReport local;
    SqlExportReport& rep = sqlx::fresh_report(report, local);
    if (path == nullptr) path = "";
    sqlx::ExportPlan prepared;
    // Done before the file is created, so a refused export leaves an existing file at this path as
    // it was.
    if (int16_t rc = sqlx::prepare_export(ev, table, path, options, SqlDialect::PostgreSQL, &prepared); rc != 0)
        return rc;
    const std::string& name = prepared.name;
    const std::vector<SqlColumn>& columns = prepared.columns;
    const std::vector<sqlx::IndexPlan>& plans = prepared.plans;

    io::File file;
    errno = 0;
    if (!file.create_truncate(path))
        return sqlx::fail(ev, sql_codes::kScriptWrite, "Unable to write file %s rc = %3.3d", path, errno);
    ScriptOut out(file);
    const std::string table_id = sql_identifier(name);
    out.put("-- " + one_line(name) + ": " + one_line(table.filename()) + " as written by zeldbf\n");
    out.put("\\set ON_ERROR_STOP on\n");
    // Key literals double only their quotes, so a backslash in them must stand for itself.
    out.put("SET client_encoding = 'UTF8';\nSET standard_conforming_strings = on;\n");
    out.put("BEGIN;\n\nCREATE TABLE " + table_id + " (\n");
    std::string column_list;
    for (size_t i = 0; i < columns.size(); ++i) {
        const std::string id = sql_identifier(columns[i].name);
        out.put("    " + id + " " + sql_type_name(columns[i]) + (i + 1 < columns.size() ? ",\n" : "\n"));
        // Same order as the loop that writes each row's values, which COPY matches by position.
        column_list += (i > 0 ? ", " : "") + id;
    }
    out.put(");\n\nCOPY " + table_id + " (" + column_list + ") FROM stdin;\n");

    SqlValue value;
    // The common columns go straight from the record into the buffer; the
    // others, and values out of the ordinary, through sql_value.
    const sqlx::CopyText fast(ev, table, columns);
    int16_t rc = sqlx::walk_records(ev, table, options.skip_deleted, [&](int32_t record) -> int16_t {
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) out.put('\t');
            // kGeneral is SIZE_MAX and must not reach used(); in that case the room is simply
            // asked for again by put_copy_value.
            const size_t n = fast.write(i, out.room(fast.room(i)));
            if (n != sqlx::CopyText::kGeneral) {
                out.used(n);
                continue;
            }
            sql_value(ev, table, columns[i], value);
            if (value.invalid) sqlx::note_invalid(rep, columns[i], record);
            put_copy_value(out, value);
        }
        out.put('\n');
        ++rep.rows;
        // Checked once per row: a failed flush ends the walk with a code that the branch below
        // tells apart from other errors.
        return out.failed() ? sql_codes::kScriptWrite : 0;
    });
    if (rc != 0) {
        file.close();
        io::remove_path(path);
        return rc == sql_codes::kScriptWrite
                   ? sqlx::fail(ev, rc, "Unable to write file %s rc = %3.3d", path, out.error())
                   : rc;
    }
    // Ends the COPY data. A text value of backslash and dot cannot do so early, as its backslash
    // is doubled.
    out.put("\\.\n\n");
    for (const sqlx::IndexPlan& plan : plans) {
        if (plan.mapped) {
            out.put("CREATE INDEX " + sql_identifier(plan.name) + " ON " + table_id + " (" + plan.sql + ");\n");
            ++rep.indexes;
        } else {
            out.put("-- " + one_line(plan.source) + " (" + one_line(plan.expression) + ") left out: " +
                    one_line(plan.why) + "\n");
            rep.warnings.push_back(plan.source + " (" + plan.expression + ") left out: " + plan.why);
        }
    }
    if (rep.invalid_values > 10)
        rep.warnings.push_back(std::to_string(rep.invalid_values) + " invalid values written as NULL in all");
    // Comes last, so if psql stops at an earlier error the open transaction is rolled back and
    // neither table nor rows remain.
    out.put("\nCOMMIT;\n");
    bool written = out.flush();
    int err = out.error();
    // close() runs whatever flush() gave, but its errno is taken only if the flush succeeded, so
    // the first error is the one reported.
    if (!file.close() && written) {
        written = false;
        err = errno;
    }
    // A script cut short must not load as if it were whole.
    if (!written) {
        io::remove_path(path);
        return sqlx::fail(ev, sql_codes::kScriptWrite, "Unable to write file %s rc = %3.3d", path, err);
    }
    return 0;
}

}  // namespace zel
