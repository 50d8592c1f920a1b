// The COPY text of the common columns, from the record's bytes (see
// copy_text.h). Each kind follows the decoding of sql_value exactly and
// hands anything unusual back to it.
#include "sql/copy_text.h"

#include <charconv>
#include <cstring>
#include <string>

#include "sql/sql_internal.h"
#include "zeldbf/calendar.h"
#include "zeldbf/codepage.h"
#include "zeldbf/field_types.h"
#include "zeldbf/logical.h"
#include "zeldbf/table.h"

namespace zel::sqlx {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr char kNull[] = {'\\', 'N'};

}  // namespace

// Settles once per table which byte values and columns the fast path may handle, so that write()
// only has to look them up for each record. A column that fails every test below keeps room 0 and
// the kind it started with.
CopyText::CopyText(Environment* ev, zeldbf& table, const std::vector<SqlColumn>& columns) : ev_(ev) {
    const int cp = text_codepage(table);
    std::string converted;
    for (int b = 1; b < 128; ++b) {
        const char c = static_cast<char>(b);
        if (cp == 0) {
            ascii_kept_[b] = true;
            continue;
        }
        text::to_utf8(cp, &c, 1, converted);
        // A byte counts as kept only if its UTF-8 form is the same single byte; only such bytes
        // can be copied without conversion.
        ascii_kept_[b] = converted.size() == 1 && converted[0] == c;
    }
    for (int b = 0; b < 256; ++b) {
        const bool escaped = b == '\\' || b == '\t' || b == '\n' || b == '\r';
        // The test order matters: a backslash or tab that the codepage maps elsewhere must become
        // kOther, not kEscaped. The b >= 0x80 test also keeps the index into ascii_kept_ below
        // 128.
        byte_class_[b] = b == 0 || b >= 0x80 || !ascii_kept_[b] ? kOther : escaped ? kEscaped : kPlain;
    }
    // One flag for 0x20 to 0x7E lets write_text copy whole words without looking up each byte.
    printable_kept_ = true;
    for (int b = 0x20; b < 0x7F; ++b) printable_kept_ = printable_kept_ && ascii_kept_[b];
    columns_.resize(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        const SqlColumn& sc = columns[i];
        Column& c = columns_[i];
        zelfield* f = table.field(ev, sc.field);
        c.room = 0;
        if (!f || f->is_nullable() || sc.dbf_type == 'M' || sc.dbf_type == 'G' || sc.length <= 0) continue;
        c.field = f;
        c.length = static_cast<size_t>(sc.length);
        const FieldSql sql = field_type(sc.dbf_type).sql;
        if (sql == FieldSql::kVarchar && sc.dbf_type == 'C' && (sc.type == SqlType::Varchar || sc.type == SqlType::Text) &&
            f->value_bytes(ev) == c.length) {
            c.kind = Kind::kText;
            // Worst case: every byte needs a backslash before it.
            c.room = 2 * c.length;
        } else if (sql == FieldSql::kNumeric && (sc.type == SqlType::Integer || sc.type == SqlType::BigInt)) {
            c.kind = Kind::kInteger;
            c.int32 = sc.type == SqlType::Integer;
            c.room = 24;
        } else if (sql == FieldSql::kNumeric && sc.type == SqlType::Numeric) {
            c.kind = Kind::kDecimal;
            c.int_digits = sc.precision - sc.scale;
            // A number without a leading zero grows by one byte (".5" becomes "0.5"), and a blank
            // one-byte column still needs two bytes for the null mark.
            c.room = c.length + 2;
        } else if (sql == FieldSql::kDate && sc.type == SqlType::Date && c.length == 8) {
            c.kind = Kind::kDate;
            c.room = 10;
        } else if (sql == FieldSql::kBoolean && sc.type == SqlType::Boolean) {
            c.kind = Kind::kLogical;
            c.room = 2;
        }
    }
}

// Returns the number of bytes put in out, which must have the column's room, or kGeneral when the
// general path must produce the value. write_text can give up midway, so after kGeneral the
// contents of out mean nothing.
size_t CopyText::write(size_t i, char* out) const {
    const Column& c = columns_[i];
    if (c.kind == Kind::kGeneral) return kGeneral;
    const char* raw = c.field->get_data_ptr(ev_);
    if (!raw) return kGeneral;
    const size_t n = c.length;
    switch (c.kind) {
        case Kind::kText: return write_text(raw, n, out);
        case Kind::kInteger:
        case Kind::kDecimal: return write_number(c, raw, n, out);
        case Kind::kDate: return write_date(raw, out);
        case Kind::kLogical:
            switch (logical_truth(raw[0])) {
                case Truth::kTrue: *out = 't'; return 1;
                case Truth::kFalse: *out = 'f'; return 1;
                case Truth::kUnknown: break;
            }
            std::memcpy(out, kNull, 2);
            return 2;
        case Kind::kGeneral:
            break;
    }
    return kGeneral;
}

// An all-blank field gives length 0, an empty string and not a null.
size_t CopyText::write_text(const char* raw, size_t n, char* out) const {
    // Trailing blanks dropped; escapes for the backslash and the
    // three control characters COPY names. (A NUL byte ends the
    // text: the general path cuts it there.)
    size_t e = n;
    // Padding eight bytes at a time first.
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    while (e >= 8) {
        uint64_t v;
        std::memcpy(&v, raw + e - 8, 8);
        // Blanks become zero bytes, so the leading zero bits count the trailing blanks. For "AB"
        // and six blanks, the top byte left is 'B' ^ 0x20 = 0x62, giving 49 zero bits; 49 / 8 = 6,
        // and e drops from 8 to 2.
        const uint64_t x = v ^ (0x20 * kOnes);
        if (x == 0) {
            e -= 8;
            continue;
        }
        // The last byte that is no blank (little-endian: the highest).
        e -= static_cast<size_t>(__builtin_clzll(x)) / 8;
        break;
    }
    // Handles the short rest at the front; after a break above, the last byte is already no blank
    // and this stops at once.
    if (e < 8)
        while (e > 0 && raw[e - 1] == ' ') --e;
    char* p = out;
    size_t k = 0;
    while (k < e) {
        // Eight bytes at a time while none is below 0x20, 0x7F or
        // above, or a backslash; then byte by byte to the next one
        // to escape.
        if (printable_kept_) {
            while (k + 8 <= e) {
                uint64_t v;
                std::memcpy(&v, raw + k, 8);
                // The high bit of a byte is set when it lies below 0x20: a tab gives 0x09 - 0x20 =
                // 0xE9, and ~0x09 keeps that bit. A borrow can mark a higher byte wrongly, but
                // only when a lower one is a real hit, so testing the whole word stays exact.
                const uint64_t low = (v - 0x20 * kOnes) & ~v;
                const uint64_t del = ((v ^ (0x7F * kOnes)) - kOnes) & ~(v ^ (0x7F * kOnes));
                const uint64_t slash = ((v ^ (0x5C * kOnes)) - kOnes) & ~(v ^ (0x5C * kOnes));
                if (((low | del | slash | v) & kHigh) != 0) break;
                std::memcpy(p, &v, 8);
                p += 8;
                k += 8;
            }
        }
        while (k < e && byte_class_[static_cast<unsigned char>(raw[k])] == kPlain) *p++ = raw[k++];
        if (k == e) break;
        const auto b = static_cast<unsigned char>(raw[k]);
        // Not plain and not escaped: a NUL, a byte from 0x80 up or one the codepage changes.
        if (byte_class_[b] != kEscaped) return kGeneral;
        *p++ = '\\';
        *p++ = b == '\t' ? 't' : b == '\n' ? 'n' : b == '\r' ? 'r' : '\\';
        ++k;
    }
    return static_cast<size_t>(p - out);
}

size_t CopyText::write_number(const Column& c, const char* raw, size_t n, char* out) {
    size_t b = 0, e = n;
    while (b < e && (raw[b] == ' ' || raw[b] == '\0')) ++b;
    while (e > b && (raw[e - 1] == ' ' || raw[e - 1] == '\0')) --e;
    if (b == e) {
        std::memcpy(out, kNull, 2);
        return 2;
    }
    bool negative = false;
    if (raw[b] == '+' || raw[b] == '-') negative = raw[b++] == '-';
    const size_t digits = b;
    while (b < e && is_digit(raw[b])) ++b;
    const size_t before = b - digits;
    size_t lead = digits;
    while (lead < b && raw[lead] == '0') ++lead;
    // Leading zeros take no part in the range checks: "007" has one significant digit.
    const size_t significant = b - lead;
    if (c.kind == Kind::kInteger) {
        // Eighteen digits stay below 10^18, so the sum cannot overflow int64_t. A lone sign, a
        // decimal point or filler such as asterisks also goes to the general path.
        if (before == 0 || b != e || significant > 18) return kGeneral;
        int64_t v = 0;
        for (size_t k = lead; k < b; ++k) v = v * 10 + (raw[k] - '0');
        if (negative) v = -v;
        if (c.int32 && (v > INT32_MAX || v < INT32_MIN)) return kGeneral;
        return static_cast<size_t>(std::to_chars(out, out + 24, v).ptr - out);
    }
    size_t after_start = b, after = 0;
    if (b < e && raw[b] == '.') {
        after_start = ++b;
        while (b < e && is_digit(raw[b])) ++b;
        after = b - after_start;
    }
    // With precision 5 and scale 2, int_digits is 3, so "1234.5" is handed back. "5." passes and
    // is written as "5", as the point is only written before digits.
    if (b != e || (before == 0 && after == 0) || static_cast<int64_t>(significant) > c.int_digits)
        return kGeneral;
    char* p = out;
    if (negative) *p++ = '-';
    if (before == 0) *p++ = '0';
    std::memcpy(p, raw + digits, before);
    p += before;
    if (after > 0) {
        *p++ = '.';
        std::memcpy(p, raw + after_start, after);
        p += after;
    }
    return static_cast<size_t>(p - out);
}

size_t CopyText::write_date(const char* raw, char* out) {
    bool blank = true;
    for (size_t k = 0; k < 8; ++k) blank = blank && (raw[k] == ' ' || raw[k] == '\0');
    // Blanks, NULs and eight zeros all stand for no date, and must be caught before the calendar
    // check.
    if (blank || std::memcmp(raw, "00000000", 8) == 0) {
        std::memcpy(out, kNull, 2);
        return 2;
    }
    // Only a real calendar day is rearranged, such as 20240229 to 2024-02-29.
    if (!calendar::real_yyyymmdd(raw, 8)) return kGeneral;
    std::memcpy(out, raw, 4);
    out[4] = '-';
    std::memcpy(out + 5, raw + 4, 2);
    out[7] = '-';
    std::memcpy(out + 8, raw + 6, 2);
    return 10;
}

}  // namespace zel::sqlx
