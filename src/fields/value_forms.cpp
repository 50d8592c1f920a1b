// The stored forms of number, date and logical values (see value_forms.h).
#include "fields/value_forms.h"

#include <cstring>

namespace zel::forms {

namespace {
// [a, b): the text without its leading blanks and trailing blanks and NULs.
void trim(const char* text, size_t n, size_t* a, size_t* b) {
    *b = n;
    while (*b > 0 && (text[*b - 1] == ' ' || text[*b - 1] == '\0')) --*b;
    *a = 0;
    while (*a < *b && text[*a] == ' ') ++*a;
}
}  // namespace

bool plain_number(const char* text, size_t n) {
    size_t a = 0;
    while (a < n && text[a] == ' ') ++a;
    while (n > a && text[n - 1] == ' ') --n;
    if (a < n && (text[a] == '+' || text[a] == '-')) ++a;
    size_t digits = 0;
    while (a < n && text[a] >= '0' && text[a] <= '9') ++a, ++digits;
    if (a < n && text[a] == '.') {
        ++a;
        while (a < n && text[a] >= '0' && text[a] <= '9') ++a, ++digits;
    }
    return a == n && digits > 0;
}

bool valid_date(int year, int month, int day) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool format_number(const char* text, size_t n, int width, int decimals, std::string& out) {
    size_t a = 0;
    while (a < n && text[a] == ' ') ++a;
    while (n > a && (text[n - 1] == ' ' || text[n - 1] == '\0')) --n;
    if (a == n) {
        out.assign(static_cast<size_t>(width), ' ');
        return true;
    }
    bool negative = false;
    if (text[a] == '+' || text[a] == '-') negative = text[a++] == '-';
    std::string whole, fraction;
    while (a < n && text[a] >= '0' && text[a] <= '9') whole.push_back(text[a++]);
    if (a < n && text[a] == '.') {
        ++a;
        while (a < n && text[a] >= '0' && text[a] <= '9') fraction.push_back(text[a++]);
    }
    if (a != n || (whole.empty() && fraction.empty())) return false;
    const size_t keep = static_cast<size_t>(decimals);
    bool round_up = fraction.size() > keep && fraction[keep] >= '5';
    fraction.resize(keep, '0');
    std::string digits = whole + fraction;
    if (round_up) {
        size_t i = digits.size();
        while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
        if (i == 0)
            digits.insert(digits.begin(), '1');
        else
            ++digits[i - 1];
    }
    std::string int_part = digits.substr(0, digits.size() - keep);
    size_t z = 0;
    while (z + 1 < int_part.size() && int_part[z] == '0') ++z;
    int_part.erase(0, z);
    if (int_part.empty()) int_part = "0";
    bool nonzero = digits.find_first_not_of('0') != std::string::npos;
    std::string result = (negative && nonzero ? "-" : "") + int_part;
    if (keep > 0) result += "." + digits.substr(digits.size() - keep);
    if (result.size() > static_cast<size_t>(width)) return false;
    out.assign(static_cast<size_t>(width) - result.size(), ' ');
    out += result;
    return true;
}

Fault number_form(const char* text, size_t n, int width, int decimals, std::string& out) {
    size_t a, b;
    trim(text, n, &a, &b);
    out.clear();
    if (a == b) return Fault::kNone;
    if (!plain_number(text + a, b - a)) return Fault::kNotANumber;
    if (!format_number(text + a, b - a, width, decimals, out)) return Fault::kTooWide;
    return Fault::kNone;
}

Fault date_form(const char* text, size_t n, std::string& out) {
    size_t a, b;
    trim(text, n, &a, &b);
    out.clear();
    std::string digits;
    const size_t m = b - a;
    if (m == 8 || m == 10) {
        for (size_t i = 0; i < m; ++i) {
            const char c = text[a + i];
            if (m == 10 && (i == 4 || i == 7)) {
                if (c != '-') break;
            } else if (c >= '0' && c <= '9') {
                digits.push_back(c);
            } else {
                break;
            }
        }
    }
    // Blank, and the 00000000 that export writes for a blank date, stay as they are.
    if (m == 0 || digits == "00000000") {
        out.assign(text + a, m);
        return Fault::kNone;
    }
    auto part = [&](size_t at, size_t len) {
        int v = 0;
        for (size_t i = at; i < at + len; ++i) v = v * 10 + (digits[i] - '0');
        return v;
    };
    if (digits.size() != 8 || !valid_date(part(0, 4), part(4, 2), part(6, 2))) return Fault::kBadDate;
    out = digits;
    return Fault::kNone;
}

Fault logical_form(const char* text, size_t n, std::string& out) {
    size_t a, b;
    trim(text, n, &a, &b);
    out.clear();
    if (a == b) return Fault::kNone;
    const char c = static_cast<char>(text[a] >= 'a' && text[a] <= 'z' ? text[a] - 'a' + 'A' : text[a]);
    if (b - a != 1 || std::strchr("TFYN?", c) == nullptr || c == '\0') return Fault::kBadLogical;
    out.assign(1, c);
    return Fault::kNone;
}

}  // namespace zel::forms
