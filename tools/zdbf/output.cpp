// zdbf: the JSON and CSV forms of values.
#include "output.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "zeldbf/codepage.h"
#include "zeldbf/csv.h"
#include "zeldbf/logical.h"

namespace zdbf {

namespace {

// The field's shown text without leading (except for C) and trailing blanks.
std::string trimmed(zel::Environment& ev, zel::zeldbf& table, zel::zelfield* f) {
    std::string text;
    field_text(ev, table, f, text);
    // NUL bytes count as padding at the end along with blanks, so a value stored as "AB", a blank
    // and a NUL comes out as "AB", and a field of nothing but padding comes out empty.
    size_t b = text.size();
    while (b > 0 && (text[b - 1] == ' ' || text[b - 1] == '\0')) --b;
    size_t a = 0;
    // Leading blanks go only where the type's description asks for trimming on both sides. The `a
    // < b` bound keeps the scan inside what the first loop left.
    if (zel::field_type(f->get_type(&ev)).shown_trim == zel::FieldTrim::kBoth)
        while (a < b && text[a] == ' ') ++a;
    return text.substr(a, b - a);
}

// A decimal number as a JSON number ("-0012.50" -> -12.50, "1.5E+003" ->
// 1.5e+003), or empty when the text is none.
std::string json_number(const std::string& t) {
    size_t i = 0;
    std::string sign;
    // JSON allows no plus sign, so "+5" loses its sign here while "-5" keeps it.
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) sign = t[i++] == '-' ? "-" : "";
    std::string whole, fraction;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) whole.push_back(t[i++]);
    bool point = false;
    if (i < t.size() && t[i] == '.') {
        point = true;
        ++i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) fraction.push_back(t[i++]);
    }
    std::string exponent;  // as other programs write F values: 1.5E+003
    // An exponent counts only after at least one digit. "E5" stays unread at the 'E' and is
    // refused below, because i has not reached the end.
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E') && !(whole.empty() && fraction.empty())) {
        exponent = "e";
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) exponent.push_back(t[i++]);
        const size_t digits = i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) exponent.push_back(t[i++]);
        // An exponent mark without digits, as in "1.5E+", makes the whole text no number.
        if (i == digits) return std::string();
    }
    // Anything left unread, as in "12 3" or "1,5", refuses the text. The caller then writes it as
    // a string, so the output stays valid JSON.
    if (i != t.size() || (whole.empty() && fraction.empty())) return std::string();
    // JSON forbids leading zeros. The scan stops one digit before the end, so "0012" becomes "12"
    // and "000" becomes "0", not an empty string.
    size_t z = 0;
    while (z + 1 < whole.size() && whole[z] == '0') ++z;
    whole.erase(0, z);
    // JSON needs a digit before the point: ".5" becomes "0.5".
    if (whole.empty()) whole = "0";
    // A zero loses its minus sign: "-0.00" is written as 0.00.
    if (whole == "0" && fraction.find_first_not_of('0') == std::string::npos) sign.clear();
    // The point is written only with digits after it, so "12." becomes 12. Fraction digits are
    // kept as they stand, trailing zeros included.
    return sign + whole + (point && !fraction.empty() ? "." + fraction : "") + exponent;
}

// The first `width` characters of UTF-8 `text` (all of it for -1).
size_t utf8_width(const std::string& text, long width) {
    if (width < 0) return text.size();
    size_t i = 0;
    // UTF-8 continuation bytes (10xxxxxx) are not counted, and the break comes only at the first
    // byte of the character after the last one wanted, so no character is split. With width 2, the
    // bytes 61 C3 A9 62 give 3.
    for (long shown = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && shown++ == width) break;
    return i;
}

// The stored bytes of a memo value when they are bytes rather than text
// (zel::binary_value), else false.
bool memo_bytes(zel::Environment& ev, zel::zelfield* f, std::string& bytes) {
    // The cast is unchecked: call this only for fields whose get_type is 'M', as both callers do.
    auto* m = static_cast<zel::zelmemo*>(f);
    const char* p = m->get_buffer(&ev);
    const size_t n = p ? static_cast<size_t>(m->get_memo_length(&ev)) : 0;
    // An empty memo is never taken for bytes and `bytes` is left untouched, so the callers go on
    // to the text form.
    if (n == 0 || !zel::binary_value(f, p, n)) return false;
    bytes.assign(p, n);
    return true;
}

}  // namespace

void put_json_string(std::string& out, const char* text, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    out.push_back('"');
    // The loop header does not advance i. Each branch must move it by the bytes it used, which is
    // more than one for a UTF-8 sequence.
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            if (c == '\n') std::snprintf(hex, sizeof(hex), "\\n");
            else if (c == '\r') std::snprintf(hex, sizeof(hex), "\\r");
            else if (c == '\t') std::snprintf(hex, sizeof(hex), "\\t");
            else std::snprintf(hex, sizeof(hex), "\\u%04x", c);
            out += hex;
            ++i;
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (size_t len = zel::text::utf8_sequence_length(text + i, n - i); len > 0) {
            out.append(text + i, len);
            i += len;
        } else {
            // A byte that starts no valid sequence is encoded as the two-byte character of its own
            // value: 0xE9 becomes C3 A9, which is U+00E9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            ++i;
        }
    }
    out.push_back('"');
}

void put_csv_text(std::string& out, const char* p, size_t n) {
    zel::csv::put_field(p, n, [&out](const char* bytes, size_t count) { out.append(bytes, count); });
}

// Memos are settled first, as base64, null or text. Other values are trimmed and written by the
// shown form of their type; a case that cannot read its text breaks out of the switch to the plain
// string at the end.
void put_json_value(std::string& out, zel::Environment& ev, zel::zeldbf& table, zel::zelfield* f, long memo_width) {
    const char type = f->get_type(&ev);
    if (type == 'M') {
        std::string text;
        if (memo_bytes(ev, f, text)) {
            out += "{\"base64\":\"" + zel::base64_encode(text.data(), text.size()) + "\"}";
            return;
        }
        field_text(ev, table, f, text);
        // Only a null memo becomes null. An empty memo that is not null falls through and is
        // written as "".
        if (text.empty() && f->is_nullable() && f->is_null(&ev)) {
            out += "null";
            return;
        }
        put_json_string(out, text.data(), utf8_width(text, memo_width));
        return;
    }
    const std::string t = trimmed(ev, table, f);
    const zel::FieldType& described = zel::field_type(f->column_letter());
    if (t.empty() && ((f->is_nullable() && f->is_null(&ev)) || !described.character)) {
        out += "null";  // blank values of typed columns, like blank dates
        return;
    }
    switch (described.shown) {
        case zel::FieldShown::kNumber: {
            const std::string number = json_number(t);
            if (number.empty()) break;  // not a number: shown as the text stored
            out += number;
            return;
        }
        case zel::FieldShown::kDate: {
            if (t == "00000000") {
                out += "null";
                return;
            }
            // Only the shape is checked, eight characters that are all digits, not whether such a
            // day exists. "19991231" becomes "1999-12-31"; other text is written as it stands.
            bool digits = t.size() == 8;
            for (char c : t) digits = digits && std::isdigit(static_cast<unsigned char>(c));
            if (!digits) break;
            const std::string iso = t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2);
            put_json_string(out, iso.data(), iso.size());
            return;
        }
        case zel::FieldShown::kLogical: {
            // Text that is not exactly one character is judged as '?'. Lower case is raised first,
            // so 't' and 'T' give the same result.
            const char c = t.size() == 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(t[0]))) : '?';
            const zel::Truth truth = zel::logical_truth(c);
            out += truth == zel::Truth::kTrue ? "true" : truth == zel::Truth::kFalse ? "false" : "null";
            return;
        }
        default:
            break;
    }
    put_json_string(out, t.data(), t.size());
}

void put_csv_value(std::string& out, zel::Environment& ev, zel::zeldbf& table, zel::zelfield* f, long memo_width) {
    if (f->get_type(&ev) == 'M') {
        std::string text;
        const size_t prefix = std::strlen(zel::kBase64Prefix);
        if (!memo_bytes(ev, f, text)) {
            field_text(ev, table, f, text);
            // Text that import would take for base64 is written as base64 too.
            if (text.compare(0, prefix, zel::kBase64Prefix) != 0) {
                put_csv_text(out, text.data(), utf8_width(text, memo_width));
                return;
            }
            // The text starts with the base64 prefix, so the stored bytes are fetched again and
            // encoded in place of the converted text. memo_width does not apply on this path, as
            // cut base64 could not be read back in full.
            auto* m = static_cast<zel::zelmemo*>(f);
            const char* p = m->get_buffer(&ev);
            text.assign(p ? p : "", p ? static_cast<size_t>(m->get_memo_length(&ev)) : 0);
        }
        out += zel::kBase64Prefix;
        out += zel::base64_encode(text.data(), text.size());
        return;
    }
    const std::string t = trimmed(ev, table, f);
    put_csv_text(out, t.data(), t.size());
}

void put_json_record(std::string& out, zel::Environment& ev, zel::zeldbf& table,
                     const std::vector<zel::zelfield*>& fields, long memo_width, bool with_deleted) {
    // The record number and deletion mark come from the table's current position, so the table
    // must already stand on the record to be written.
    out += "{\"_recno\":" + std::to_string(table._get_current_record(&ev));
    if (with_deleted) out += std::string(",\"_deleted\":") + (table._get_deleted(&ev) ? "true" : "false");
    for (zel::zelfield* f : fields) {
        out.push_back(',');
        const char* name = f->get_name(&ev);
        put_json_string(out, name, std::strlen(name));
        out.push_back(':');
        put_json_value(out, ev, table, f, memo_width);
    }
    out += "}\n";
}

}  // namespace zdbf
