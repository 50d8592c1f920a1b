// The stored forms of number, date and logical values (see value_forms.h).
// Each form is worked out in the caller's buffer, without allocating: a
// typed put goes through here for every value an application sets.
#include "fields/value_forms.h"

#include <cstring>

#include "zeldbf/calendar.h"
#include "zeldbf/logical.h"

namespace zel::forms {

namespace {
// [a, b): the text without its leading blanks and trailing blanks and NULs.
void trim(const char* text, size_t n, size_t* a, size_t* b) {
    *b = n;
    while (*b > 0 && (text[*b - 1] == ' ' || text[*b - 1] == '\0')) --*b;
    *a = 0;
    while (*a < *b && text[*a] == ' ') ++*a;
}

bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool plain_number(const char* text, size_t n) {
    size_t a = 0;
    while (a < n && text[a] == ' ') ++a;
    while (n > a && text[n - 1] == ' ') --n;
    if (a < n && (text[a] == '+' || text[a] == '-')) ++a;
    size_t digits = 0;
    while (a < n && digit(text[a])) ++a, ++digits;
    if (a < n && text[a] == '.') {
        ++a;
        while (a < n && digit(text[a])) ++a, ++digits;
    }
    return a == n && digits > 0;
}

// The number text[a, b) (no blanks around it) right-aligned in `width`
// bytes of `out` with `decimals` places, or why not.
static Fault format_into(const char* text, size_t a, size_t b, int width, int decimals, char* out) {
    bool negative = false;
    if (a < b && (text[a] == '+' || text[a] == '-')) negative = text[a++] == '-';
    const size_t w0 = a;
    while (a < b && digit(text[a])) ++a;
    const size_t w1 = a;
    size_t f0 = a, f1 = a;
    if (a < b && text[a] == '.') {
        f0 = ++a;
        while (a < b && digit(text[a])) ++a;
        f1 = a;
    }
    if (a != b || (w0 == w1 && f0 == f1)) return Fault::kNotANumber;
    if (width < 0 || width > kMaxForm || decimals < 0 || decimals > kMaxForm) return Fault::kTooWide;
    // Leading zeros add nothing; more whole digits than the width never fit
    // (rounding only ever adds one).
    size_t s = w0;
    while (s < w1 && text[s] == '0') ++s;
    const size_t whole = w1 - s;
    if (whole > static_cast<size_t>(width)) return Fault::kTooWide;
    const size_t keep = static_cast<size_t>(decimals);
    // digits: a spare place for a carry, the whole digits, `keep` fraction digits.
    char digits[2 * kMaxForm + 2];
    size_t d = 0;
    digits[d++] = '0';
    for (size_t i = s; i < w1; ++i) digits[d++] = text[i];
    for (size_t i = 0; i < keep; ++i) digits[d++] = f0 + i < f1 ? text[f0 + i] : '0';
    if (f1 - f0 > keep && text[f0 + keep] >= '5') {
        size_t i = d;
        while (digits[i - 1] == '9') digits[--i] = '0';
        ++digits[i - 1];
    }
    // The whole part without leading zeros (at least one digit).
    size_t lead = 0;
    const size_t int_end = d - keep;
    while (lead + 1 < int_end && digits[lead] == '0') ++lead;
    bool nonzero = false;
    for (size_t i = 0; i < d && !nonzero; ++i) nonzero = digits[i] != '0';
    const bool minus = negative && nonzero;
    const size_t length = (minus ? 1 : 0) + (int_end - lead) + (keep > 0 ? keep + 1 : 0);
    if (length > static_cast<size_t>(width)) return Fault::kTooWide;
    size_t o = static_cast<size_t>(width) - length;
    std::memset(out, ' ', o);
    if (minus) out[o++] = '-';
    std::memcpy(out + o, digits + lead, int_end - lead);
    o += int_end - lead;
    if (keep > 0) {
        out[o++] = '.';
        std::memcpy(out + o, digits + int_end, keep);
    }
    return Fault::kNone;
}

bool format_number(const char* text, size_t n, int width, int decimals, std::string& out) {
    size_t a, b;
    trim(text, n, &a, &b);
    char buf[kMaxForm];
    if (a == b) {
        out.assign(static_cast<size_t>(width < 0 ? 0 : width), ' ');
        return true;
    }
    if (format_into(text, a, b, width, decimals, buf) != Fault::kNone) return false;
    out.assign(buf, static_cast<size_t>(width));
    return true;
}

Fault number_form(const char* text, size_t n, int width, int decimals, char* out, size_t* size) {
    size_t a, b;
    trim(text, n, &a, &b);
    *size = 0;
    if (a == b) return Fault::kNone;
    const Fault fault = format_into(text, a, b, width, decimals, out);
    if (fault == Fault::kNone) *size = static_cast<size_t>(width);
    return fault;
}

Fault date_form(const char* text, size_t n, char* out, size_t* size) {
    size_t a, b;
    trim(text, n, &a, &b);
    *size = 0;
    const size_t m = b - a;
    if (m == 0) return Fault::kNone;
    char digits[8];
    size_t k = 0;
    if (m == 8 || m == 10) {
        for (size_t i = 0; i < m; ++i) {
            const char c = text[a + i];
            if (m == 10 && (i == 4 || i == 7)) {
                if (c != '-') break;
            } else if (digit(c)) {
                digits[k++] = c;
            } else {
                break;
            }
        }
    }
    if (k != 8) return Fault::kBadDate;
    std::memcpy(out, digits, 8);
    *size = 8;
    // The 00000000 that export writes for a blank date stays as it is.
    if (std::memcmp(digits, "00000000", 8) == 0) return Fault::kNone;
    if (!calendar::real_yyyymmdd(digits, 8)) {
        *size = 0;
        return Fault::kBadDate;
    }
    return Fault::kNone;
}

Fault logical_form(const char* text, size_t n, char* out, size_t* size) {
    size_t a, b;
    trim(text, n, &a, &b);
    *size = 0;
    if (a == b) return Fault::kNone;
    const char c = static_cast<char>(text[a] >= 'a' && text[a] <= 'z' ? text[a] - 'a' + 'A' : text[a]);
    if (b - a != 1 || (c != '?' && logical_truth(c) == Truth::kUnknown)) return Fault::kBadLogical;
    out[0] = c;
    *size = 1;
    return Fault::kNone;
}

namespace {
template <class Form>
Fault to_string(Form form, std::string& out) {
    char buf[kMaxForm];
    size_t size = 0;
    const Fault f = form(buf, &size);
    out.assign(buf, size);
    return f;
}
}  // namespace

Fault number_form(const char* text, size_t n, int width, int decimals, std::string& out) {
    return to_string([&](char* buf, size_t* size) { return number_form(text, n, width, decimals, buf, size); }, out);
}
Fault date_form(const char* text, size_t n, std::string& out) {
    return to_string([&](char* buf, size_t* size) { return date_form(text, n, buf, size); }, out);
}
Fault logical_form(const char* text, size_t n, std::string& out) {
    return to_string([&](char* buf, size_t* size) { return logical_form(text, n, buf, size); }, out);
}

}  // namespace zel::forms
