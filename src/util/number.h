// Decimal text to numbers as strtod and strtol read it, by a fast path for
// the plain numbers field values hold (blanks, a sign, digits, a point, an
// exponent) and the C library itself for anything else (hex, overflow,
// underflow, infinities), so that results are exactly the C library's.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace zel::number {

inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// strtol(text, nullptr, 10).
inline long parse_long(const char* v) {
    const char* p = v;
    while (is_space(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') return std::strtol(v, nullptr, 10);
    long n = 0;
    for (int i = 0; *p >= '0' && *p <= '9'; ++p, ++i) {
        if (i >= 18) return std::strtol(v, nullptr, 10);  // might leave the range
        n = n * 10 + (*p - '0');
    }
    return negative ? -n : n;
}

// strtod(text, nullptr) of the `length` bytes at `v` (which end there or at
// a NUL), without copying them first.
inline double parse_double(const char* v, size_t length) {
    const char* end = v;
    const char* limit = v + length;
    while (end < limit && *end != '\0') ++end;
    const char* p = v;
    while (p < end && is_space(*p)) ++p;
    const char* start = p;
    if (p < end && *p == '+') ++p;
    const bool plain = !(p + 1 < end && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'));
    if (plain && start != p && p < end && (*p == '-' || *p == '+')) return 0.0;  // "+-5"
    double d = 0.0;
    if (plain) {
        auto r = std::from_chars(p, end, d, std::chars_format::general);
        if (r.ec == std::errc() && std::isfinite(d) && d != 0.0) return d;
    }
    // Anything the fast path does not settle: the C library on a terminated copy.
    char buf[400];
    size_t n = static_cast<size_t>(end - v);
    if (n >= sizeof buf) n = sizeof buf - 1;
    for (size_t i = 0; i < n; ++i) buf[i] = v[i];
    buf[n] = '\0';
    return std::strtod(buf, nullptr);
}

inline double parse_double(const char* v) {
    size_t n = 0;
    while (v[n] != '\0') ++n;
    return parse_double(v, n);
}

}  // namespace zel::number
