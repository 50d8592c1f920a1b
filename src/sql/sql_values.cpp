// zeldbf: fields as SQL columns and values.
#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "io/coding.h"
#include "sql/sql_internal.h"
#include "util/ascii.h"
#include "zeldbf/calendar.h"
#include "zeldbf/codepage.h"
#include "zeldbf/field_types.h"
#include "zeldbf/fields.h"
#include "zeldbf/index.h"
#include "zeldbf/logical.h"
#include "zeldbf/table.h"

namespace zel {

namespace sqlx {

// Turns the table's fields into SQL columns, their stored bytes into SQL values and names into
// identifiers, and makes the checks that precede an export. prepare_export runs those checks and
// has sql_columns settle a type, precision and unique name for each column. sql_value later
// decodes by that same SqlColumn, so the type chosen there decides whether odd bytes become a
// bytea or an invalid value. An invalid value comes back as NULL with a flag, which the writer
// passes to note_invalid. The memo scan and the closed-table check may move the table to another
// record.
std::string quote_identifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

int text_codepage(zeldbf& table) { return table.text_conversion() ? table.codepage() : 0; }

// Returns the text as UTF-8: converted from the code page when it is known
// (and the table converts its text); otherwise text in ASCII or already in
// UTF-8 is copied as it is and other text is read as Windows-1252, the code
// page of most tables that name none.
void utf8_of(int cp, const char* bytes, size_t n, std::string& out) {
    out.clear();
    if (cp != 0) {
        text::to_utf8(cp, bytes, n, out);
        return;
    }
    if (text::valid_utf8(bytes, n)) {
        out.assign(bytes, n);
        return;
    }
    text::to_utf8(1252, bytes, n, out);
}

void sql_text_of(zeldbf& table, const char* bytes, size_t n, std::string& out) {
    utf8_of(text_codepage(table), bytes, n, out);
}

int16_t fail(Environment* ev, int16_t code, const char* fmt, ...) {
    // A longer message, say one with a very long path, is cut to 511 characters.
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    raise_error(ev, code, text);
    return code;
}

void note_invalid(SqlExportReport& report, const SqlColumn& column, int32_t record) {
    // Counted before the test, so the tenth value is still named and the eleventh only counted.
    ++report.invalid_values;
    // The first few are named; the count tells the rest.
    if (report.invalid_values <= 10)
        report.warnings.push_back("record " + std::to_string(record) + ": " + column.field_name +
                                  " holds no valid " + std::string(1, column.dbf_type) +
                                  " value, written as NULL");
}

int16_t prepare_export(Environment* ev, zeldbf& table, const char* path, const SqlExportOptions& options,
                       SqlDialect dialect, ExportPlan* plan) {
    std::string* name = &plan->name;
    std::vector<SqlColumn>& columns = plan->columns;
    if (int16_t rc = refuse_closed(ev, table); rc != 0) return rc;
    if (int16_t rc = table_name_for(ev, table, options, name); rc != 0) return rc;
    if (int16_t rc = refuse_own_file(ev, table, path, options); rc != 0) return rc;
    if (int16_t rc = sql_columns(ev, table, columns, true); rc != 0) return rc;
    return plan_indexes(ev, table, columns, options, *name, dialect, plan->plans);
}

SqlExportReport& fresh_report(SqlExportReport* report, SqlExportReport& local) {
    SqlExportReport& rep = report ? *report : local;
    rep = SqlExportReport{};
    return rep;
}

int16_t refuse_closed(Environment* ev, zeldbf& table) {
    // An open table has fields; one without asks the table itself.
    if (table._get_field_count(ev) > 0) return 0;
    // Only the "not open" code refuses the table. For any other error the exception is freed, so
    // that it does not stay raised while the export goes on.
    int16_t rc = table.GoTo(ev, 1);
    if (rc == codes::kNotOpen) return rc;
    if (rc != 0) ev->exception_free();
    return 0;
}

int16_t table_name_for(Environment* ev, zeldbf& table, const SqlExportOptions& options, std::string* name) {
    if (!options.table_name.empty()) {
        *name = options.table_name;
        if (name->find('\0') != std::string::npos)
            return fail(ev, sql_codes::kBadArgument, "Table name refused: %s", "it holds a NUL byte");
        return 0;
    }
    std::string base = table.filename();
    size_t slash = base.find_last_of('/');
    if (slash != std::string::npos) base.erase(0, slash + 1);
    size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    for (char& c : base) c = ascii::lower(c);
    if (base.empty()) return fail(ev, sql_codes::kBadArgument, "Table name refused: %s", "empty");
    *name = base;
    return 0;
}

namespace {

// Compares device and inode rather than paths, so a link or another spelling of the path is
// recognized as the same file. A null, empty or missing path matches nothing.
bool same_file(const struct stat& a, const char* path) {
    struct stat b;
    return path && *path && ::stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int16_t refuse_own_file(Environment* ev, zeldbf& table, const char* path, const SqlExportOptions& options) {
    struct stat out;
    if (::stat(path, &out) != 0) return 0;  // a new file: none of the table's
    bool own = same_file(out, table.filename());
    MemoFileInfo memo{};
    // Each further check runs only while no match was found, so the first match settles it.
    if (!own && table.memo_file_info(&memo)) own = same_file(out, memo.path);
    for (int i = 0; !own && i < table.index_count(); ++i) {
        ndx* index = table.index_at(i);
        // A tag lives inside an index file shared with other tags, so its file is asked for the
        // path; a plain NDX has a file of its own.
        if (auto* tag = dynamic_cast<mdx*>(index)) {
            if (tag->get_mfile()) own = same_file(out, tag->get_mfile()->get_ndxname(ev));
        } else if (index && index->get_nfile(ev)) {
            own = same_file(out, index->get_nfile(ev)->get_ndxname(ev));
        }
    }
    // The NDX files named in the options need not be open with the table, but they are sources of
    // the export as well.
    for (const std::string& f : options.ndx_files)
        if (!own) own = same_file(out, f.c_str());
    if (own) return fail(ev, sql_codes::kOwnFile, "Output (%s) is a file of the table being read", path);
    return 0;
}

}  // namespace sqlx

// ---- column types ----------------------------------------------------------------------
SqlColumn sql_column_of(Environment* ev, zelfield* field, int32_t position) {
    SqlColumn c;
    // The position among all the table's fields, by which sql_value fetches the field again. It
    // can differ from the column's place in the list, since sql_columns skips hidden fields.
    c.field = position;
    c.field_name = field->get_name(ev);
    // The descriptor's letter: G, P and binary B columns are memo columns
    // of the table (their bytes go to bytea); M is text.
    c.dbf_type = field->get_type(ev) == 'M' ? (field->column_letter() == 'M' ? 'M' : 'G') : field->column_letter();
    c.length = static_cast<uint16_t>(field->get_length(ev));
    c.decimals = c.dbf_type == 'C' ? 0 : static_cast<uint8_t>(field->get_dec_point(ev));
    switch (field_type(c.dbf_type).sql) {
        case FieldSql::kVarchar:
            // The upper limit is PostgreSQL's own for varchar. The length was cut to 16 bits
            // above, so in practice only length 0 becomes text, as varchar(0) is not allowed.
            if (c.length >= 1 && c.length <= 10485760) {
                c.type = SqlType::Varchar;
                c.precision = c.length;
            } else {
                c.type = SqlType::Text;
            }
            break;
        case FieldSql::kNumeric:
            // The stored text holds the sign and the point too, so `length`
            // digits always hold the value.
            if (c.decimals == 0 && c.length >= 1 && c.length <= 9) {
                // Nine characters hold at most 999999999, which fits 32 bits; ten could hold
                // 9999999999, which does not.
                c.type = SqlType::Integer;
            } else if (c.decimals == 0 && c.length >= 1 && c.length <= 18) {
                // Eighteen nines still fit 64 bits, nineteen do not, so wider fields fall to
                // numeric.
                c.type = SqlType::BigInt;
            } else {
                c.type = SqlType::Numeric;
                c.scale = c.decimals;
                // A field with 8 characters and 2 decimals becomes numeric(8,2). Where the
                // decimals fill or exceed the length, as with 4 and 5, the precision is 6, so that
                // one digit is left before the point.
                c.precision = c.length > c.decimals ? c.length : c.decimals + 1;
            }
            break;
        case FieldSql::kDate: c.type = SqlType::Date; break;
        case FieldSql::kBoolean: c.type = SqlType::Boolean; break;
        case FieldSql::kText: c.type = SqlType::Text; break;
        // With any other length the bytes cannot be decoded as a number. Bytea makes sql_value
        // hand them over raw instead of reporting an invalid value; the currency, timestamp and
        // double cases do the same.
        case FieldSql::kInteger: c.type = c.length == 4 ? SqlType::Integer : SqlType::Bytea; break;
        case FieldSql::kCurrency:
            if (c.length == 8) {
                c.type = SqlType::Numeric;
                // The largest 64-bit count of ten-thousandths is 922337203685477.5807: 15 digits
                // before the point and 4 after it.
                c.precision = 19;
                c.scale = 4;
            } else {
                c.type = SqlType::Bytea;
            }
            break;
        case FieldSql::kTimestamp: c.type = c.length == 8 ? SqlType::Timestamp : SqlType::Bytea; break;
        case FieldSql::kDouble: c.type = c.length == 8 ? SqlType::Double : SqlType::Bytea; break;
        default: c.type = SqlType::Bytea; break;
    }
    return c;
}

int16_t sql_columns(Environment* ev, zeldbf& table, std::vector<SqlColumn>& out, bool scan_memos) {
    out.clear();
    const int32_t count = table._get_field_count(ev);
    for (int32_t i = 0; i < count; ++i) {
        zelfield* f = table.field(ev, i);
        if (!f) continue;
        // FoxPro's hidden field of null flags is no column of its own.
        if (f->get_type(ev) == '0') continue;
        SqlColumn c = sql_column_of(ev, f, i);
        // The name is text in the table's code page like any value: in
        // UTF-8 first, then lower-cased (ASCII letters only; the bytes of
        // other characters are left as they are).
        std::string base;
        sqlx::sql_text_of(table, c.field_name.data(), c.field_name.size(), base);
        for (char& ch : base)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (base.empty()) base = "field" + std::to_string(i + 1);
        std::string name = base;
        for (int n = 2;; ++n) {
            bool taken = false;
            for (const SqlColumn& o : out) taken = taken || o.name == name;
            if (!taken) break;
            name = base + "_" + std::to_string(n);
        }
        c.name = name;
        out.push_back(std::move(c));
    }
    if (!scan_memos) return 0;
    std::vector<size_t> memos;
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i].dbf_type == 'M') memos.push_back(i);
    if (memos.empty()) return 0;
    // PostgreSQL text cannot hold a NUL byte: memos with one before their
    // last byte are binary data (NUL bytes at the end are padding).
    // The walk stops once every memo column is known to be binary.
    constexpr int16_t kAllBinary = -1;
    const int16_t rc = sqlx::walk_records(ev, table, false, [&](int32_t) -> int16_t {
        for (size_t k = 0; k < memos.size();) {
            auto* memo = static_cast<zelmemo*>(table.field(ev, out[memos[k]].field));
            const char* text = memo->get_buffer(ev);
            size_t n = text ? static_cast<size_t>(memo->get_memo_length(ev)) : 0;
            while (n > 0 && text[n - 1] == '\0') --n;  // padding, not data
            if (n > 0 && std::memchr(text, '\0', n)) {
                out[memos[k]].type = SqlType::Bytea;
                memos.erase(memos.begin() + static_cast<std::ptrdiff_t>(k));
            } else {
                ++k;
            }
        }
        return memos.empty() ? kAllBinary : 0;
    });
    return rc == kAllBinary ? 0 : rc;
}

// ---- values ----------------------------------------------------------------------------
namespace {

bool is_blank(const char* p, size_t n) {
    // A field of no bytes counts as blank.
    for (size_t i = 0; i < n; ++i)
        if (p[i] != ' ' && p[i] != '\0') return false;
    return true;
}

// YYYYMMDD into YYYY-MM-DD; false when it is no date.
bool date_text(const char* p, size_t n, std::string& out) {
    if (!calendar::real_yyyymmdd(p, n)) return false;
    out.assign(p, 4);
    out.push_back('-');
    out.append(p + 4, 2);
    out.push_back('-');
    out.append(p + 6, 2);
    return true;
}

// A number as stored in an N or F field, as a plain decimal text: blanks
// around it, an optional sign, digits with at most one point, an exponent
// (F fields). 1 for a number, 0 for a blank one, -1 for anything else.
// `int_digits` receives the digits before the point (exponent applied).
int number_text(const char* p, size_t n, std::string& out, int* int_digits) {
    size_t b = 0, e = n;
    while (b < e && (p[b] == ' ' || p[b] == '\0')) ++b;
    while (e > b && (p[e - 1] == ' ' || p[e - 1] == '\0')) --e;
    // A blank field returns before `out` is cleared, so the caller must not use the text unless
    // the result is 1.
    if (b == e) return 0;
    out.clear();
    size_t i = b;
    if (p[i] == '+' || p[i] == '-') {
        if (p[i] == '-') out.push_back('-');
        ++i;
    }
    size_t digits_before = 0, digits_after = 0;
    // Where the digits start, after a minus sign if there is one; a missing zero is inserted here
    // and leading zeros are counted from here.
    size_t lead_start = out.size();
    while (i < e && p[i] >= '0' && p[i] <= '9') {
        out.push_back(p[i++]);
        ++digits_before;
    }
    bool point = false;
    if (i < e && p[i] == '.') {
        point = true;
        ++i;
        size_t mark = out.size();
        out.push_back('.');
        while (i < e && p[i] >= '0' && p[i] <= '9') {
            out.push_back(p[i++]);
            ++digits_after;
        }
        // A point with no digits after it is dropped: "12." becomes "12" and can still go to an
        // integer column.
        if (digits_after == 0) out.resize(mark);
    }
    // A lone point or minus sign counts as blank, but a lone plus sign or any other text without
    // digits is no number.
    if (digits_before == 0 && digits_after == 0) return i == e && (point || out == "-") ? 0 : -1;
    // ".5" becomes "0.5" and "-.5" becomes "-0.5".
    if (digits_before == 0) out.insert(lead_start, 1, '0');
    // Reading stops once the exponent reaches 100000, which keeps it from overflowing. Digits left
    // over then fail the test for the end of the text, so "1e1000000" is no number.
    long exponent = 0;
    if (i < e && (p[i] == 'e' || p[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < e && (p[i] == '+' || p[i] == '-')) neg = p[i++] == '-';
        size_t start = i;
        while (i < e && p[i] >= '0' && p[i] <= '9' && exponent < 100000) exponent = exponent * 10 + (p[i++] - '0');
        // An "e" must have digits after it: "5e" is refused.
        if (i == start) return -1;
        if (neg) exponent = -exponent;
        out.push_back('e');
        out += std::to_string(exponent);
    }
    if (i != e) return -1;
    // Significant digits before the point.
    size_t lead = lead_start;
    // Leading zeros do not count: "0012.5" has 2 digits before the point.
    size_t significant = digits_before;
    while (significant > 0 && out[lead] == '0') {
        ++lead;
        --significant;
    }
    // "1.5e3" is 1500, so 1 + 3 = 4 digits; "12e-3" comes to -1 and is reported as 0.
    long total = static_cast<long>(significant) + exponent;
    // With only zeros before the point the exponent itself is the count, which may be too high but
    // not too low: 0.5e3 is 500, with 3 digits, while 0.005e3 is 5 and also counts as 3.
    if (significant == 0) total = exponent > 0 ? exponent : 0;  // 0.5e3 counted loosely
    *int_digits = total < 0 ? 0 : static_cast<int>(total > 100000 ? 100000 : total);
    return 1;
}


}  // namespace

namespace {

// A memo or general field's value: its bytes (a bytea column) or its text
// without trailing NUL bytes.
void memo_value(Environment* ev, zeldbf& table, const SqlColumn& column, zelfield* f, SqlValue& out) {
    auto* memo = static_cast<zelmemo*>(f);
    const char* text = memo->get_buffer(ev);
    size_t n = text ? static_cast<size_t>(memo->get_memo_length(ev)) : 0;
    if (column.type == SqlType::Bytea) {
        out.kind = SqlValue::Bytes;
        out.text.assign(text ? text : "", n);
    } else {
        while (n > 0 && text[n - 1] == '\0') --n;
        out.kind = SqlValue::Text;
        sqlx::sql_text_of(table, text ? text : "", n, out.text);
    }
}

// A number's value (none for blanks); false when it fits no value of its
// column.
bool numeric_value(const char* raw, size_t n, const SqlColumn& column, SqlValue& out) {
    int int_digits = 0;
    int r = number_text(raw, n, out.text, &int_digits);
    if (r == 0) return true;
    if (r > 0 && (column.type == SqlType::Integer || column.type == SqlType::BigInt)) {
        const char* s = out.text.c_str();
        bool plain = out.text.find_first_of(".e") == std::string::npos;
        if (plain && int_digits <= 18) {
            out.kind = SqlValue::Integer;
            out.integer = std::strtoll(s, nullptr, 10);
            if (column.type == SqlType::Integer && (out.integer > INT32_MAX || out.integer < INT32_MIN))
                return false;
            return true;
        }
        return false;
    }
    if (r > 0 && int_digits <= column.precision - column.scale) {
        out.kind = SqlValue::Decimal;
        return true;
    }
    return false;
}

// FoxPro's binary columns (integer, currency, datetime, double): the value
// of their n bytes at u; false when the bytes are no value of the type.
bool binary_value(FieldSql sql, const unsigned char* u, size_t n, SqlValue& out) {
    switch (sql) {
        case FieldSql::kInteger:
            if (n != 4) return false;
            out.kind = SqlValue::Integer;
            out.integer = static_cast<int32_t>(io::decode_u32(u));
            return true;
        case FieldSql::kCurrency: {
            if (n != 8) return false;
            // Currency: a count of ten-thousandths.
            const int64_t v = static_cast<int64_t>(io::decode_u64(u));
            uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%s%llu.%04llu", v < 0 ? "-" : "",
                          static_cast<unsigned long long>(mag / 10000), static_cast<unsigned long long>(mag % 10000));
            out.kind = SqlValue::Decimal;
            out.text = buf;
            return true;
        }
        case FieldSql::kTimestamp: {
            if (n != 8) return false;
            // Julian day number, then milliseconds since midnight.
            int32_t day = static_cast<int32_t>(io::decode_u32(u));
            int32_t ms = static_cast<int32_t>(io::decode_u32(u + 4));
            if (day == 0 && ms == 0) return true;
            if (!calendar::in_range(day) || ms < 0 || ms >= 86400000) return false;  // years 1 to 9999
            int y, m, d;
            zeldatetime::civil_date(day, &y, &m, &d);
            char buf[40];
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, m, d,
                          ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
            out.kind = SqlValue::Timestamp;
            out.text = buf;
            return true;
        }
        case FieldSql::kDouble: {
            if (n != 8) return false;
            const double v = io::decode_f64(u);
            if (!std::isfinite(v)) return false;
            out.kind = SqlValue::Real;
            out.real = v;
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

// The one decoder of stored field bytes: every value of both exports comes
// from here.
void sql_value(Environment* ev, zeldbf& table, const SqlColumn& column, SqlValue& out) {
    out.kind = SqlValue::Null;
    out.invalid = false;
    zelfield* f = table.field(ev, column.field);
    if (!f) return;
    // FoxPro's null flags: a null value is NULL whatever its bytes.
    if (f->is_nullable() && f->is_null(ev)) return;
    if (column.dbf_type == 'M' || column.dbf_type == 'G') {
        memo_value(ev, table, column, f, out);
        return;
    }
    const char* raw = f->get_data_ptr(ev);
    const size_t n = static_cast<size_t>(column.length);
    if (!raw) return;
    const auto* u = reinterpret_cast<const unsigned char*>(raw);
    const FieldSql sql = field_type(column.dbf_type).sql;
    switch (sql) {
        case FieldSql::kVarchar: {
            // Text ends at a NUL byte (which SQL text cannot hold), and
            // trailing blanks are padding, unless a variable-length column
            // gives its real length.
            const size_t stored = f->value_bytes(ev);
            const void* nul = std::memchr(raw, '\0', stored);
            size_t e = nul ? static_cast<size_t>(static_cast<const char*>(nul) - raw) : stored;
            if (stored == n)
                while (e > 0 && raw[e - 1] == ' ') --e;
            out.kind = SqlValue::Text;
            sqlx::sql_text_of(table, raw, e, out.text);
            return;
        }
        case FieldSql::kNumeric:
            if (numeric_value(raw, n, column, out)) return;
            break;
        case FieldSql::kDate:
            if (is_blank(raw, n) || (n == 8 && std::memcmp(raw, "00000000", 8) == 0)) return;
            if (date_text(raw, n, out.text)) {
                out.kind = SqlValue::Date;
                return;
            }
            break;
        case FieldSql::kBoolean: {
            const Truth truth = logical_truth(n > 0 ? raw[0] : ' ');
            if (truth == Truth::kUnknown) return;  // '?' or blank: not set
            out.kind = SqlValue::Boolean;
            out.integer = truth == Truth::kTrue ? 1 : 0;
            return;
        }
        case FieldSql::kInteger:
        case FieldSql::kCurrency:
        case FieldSql::kTimestamp:
        case FieldSql::kDouble:
            if (binary_value(sql, u, n, out)) return;
            break;
        default:
            break;
    }
    if (column.type == SqlType::Bytea) {
        // A type without meaning here: its stored bytes.
        out.kind = SqlValue::Bytes;
        out.text.assign(raw, n);
        return;
    }
    out.kind = SqlValue::Null;
    out.invalid = true;
}

// ---- identifiers -----------------------------------------------------------------------
namespace {

// Words PostgreSQL does not take as a column or table name unquoted.
const char* const kReserved[] = {
    "all", "analyse", "analyze", "and", "any", "array", "as", "asc", "asymmetric", "authorization",
    "binary", "both", "case", "cast", "check", "collate", "collation", "column", "concurrently",
    "constraint", "create", "cross", "current_catalog", "current_date", "current_role",
    "current_schema", "current_time", "current_timestamp", "current_user", "default", "deferrable",
    "desc", "distinct", "do", "else", "end", "except", "false", "fetch", "for", "foreign", "freeze",
    "from", "full", "grant", "group", "having", "ilike", "in", "initially", "inner", "intersect",
    "into", "is", "isnull", "join", "lateral", "leading", "left", "like", "limit", "localtime",
    "localtimestamp", "natural", "not", "notnull", "null", "offset", "on", "only", "or", "order",
    "outer", "overlaps", "placing", "primary", "references", "returning", "right", "select",
    "session_user", "similar", "some", "symmetric", "system_user", "table", "tablesample", "then",
    "to", "trailing", "true", "union", "unique", "user", "using", "variadic", "verbose", "when",
    "where", "window", "with",
};

}  // namespace

// PostgreSQL folds unquoted names to lower case, so only names already in lower case can go
// without quotes: "sales" stays bare, while "Sales", "2024" and "order" are quoted. The length
// test keeps bare names to PostgreSQL's 63 bytes.
std::string sql_identifier(const std::string& name) {
    bool plain = !name.empty() && (std::islower(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
                 name.size() < 64;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!(std::islower(u) || std::isdigit(u) || c == '_')) plain = false;
    }
    // A plain name has no capitals, so an exact comparison with the lower-case words is enough.
    if (plain)
        for (const char* w : kReserved)
            if (name == w) plain = false;
    return plain ? name : sqlx::quote_identifier(name);
}

}  // namespace zel
