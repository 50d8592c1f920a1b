// A float in fixed notation with a given number of decimals, the text
// std::to_chars(double, fixed, decimals) gives for it, made by integer
// arithmetic where that is exact. A float has at most 24 significant bits
// and 5^12 < 2^28, so for up to 12 decimals its value times 10^decimals is
// an exact double: the rounding to an integer (half to even, as to_chars
// rounds the exact value) is then exact too. Other cases go to to_chars.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zel::util {

inline std::to_chars_result float_fixed(float value, int decimals, char* out, size_t size) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
    static constexpr uint64_t kIntPow10[] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                             10000000ull, 100000000ull, 1000000000ull, 10000000000ull,
                                             100000000000ull, 1000000000000ull};
    const double d = static_cast<double>(value);
    const double scaled = std::fabs(d) * (decimals >= 0 && decimals <= 12 ? kPow10[decimals] : 0.0);
    if (decimals < 0 || decimals > 12 || !(scaled < 0x1p62) || size < 48)
        return std::to_chars(out, out + size, d, std::chars_format::fixed, decimals);
    uint64_t q = static_cast<uint64_t>(scaled);
    const double rest = scaled - static_cast<double>(q);
    if (rest > 0.5 || (rest == 0.5 && (q & 1) != 0)) ++q;
    char* p = out;
    if (std::signbit(d)) *p++ = '-';
    const uint64_t unit = kIntPow10[decimals];
    p = std::to_chars(p, out + size, q / unit).ptr;
    if (decimals > 0) {
        *p++ = '.';
        uint64_t frac = q % unit;
        for (int i = decimals - 1; i >= 0; --i) {
            p[i] = static_cast<char>('0' + frac % 10);
            frac /= 10;
        }
        p += decimals;
    }
    return std::to_chars_result{p, std::errc()};
}

}  // namespace zel::util
