// dBASE IV numeric keys: 12-byte BCD numbers, as the numeric tags of MDX
// files written by dBASE IV and the programs that follow it hold them.
//
//    0  1  0x34 + the exponent: the number of digits before the decimal
//          point, less one for each zero right after the point of a number
//          below 1 (0.05 has exponent -1)
//    1  1  (digits stored) << 2 | 0x01, + 0x80 for a negative number
//    2 10  the digits, two to a byte, high nibble first, zero-filled
// Zero is 0x34 0x01 and ten zero bytes. The digit count is even (a byte's
// worth) and trailing zeros are not stored; other writers convert through a
// binary real and leave up to 16 digits, some of them noise in the last
// place (8.8 as 8.800000000000001). Keys therefore compare by value taken to
// 15 significant digits: such a key and the exact one are equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zel::index::bcd {

constexpr int32_t kKeyLength = 12;
constexpr int kMaxDigits = 16;
constexpr unsigned char kBias = 0x34;

// The value of a key as sign, exponent and 15 digits (0.d1d2...d15 x 10^exp).
struct Canonical {
    bool negative = false;
    bool zero = true;
    int exponent = 0;
    uint64_t digits = 0;  // 10^14 <= digits < 10^15 unless zero
};

inline Canonical canonical(const unsigned char* key) {
    Canonical c;
    const int count = (key[1] & 0x7F) >> 2;
    uint64_t m = 0;
    for (int i = 0; i < kMaxDigits; ++i) {
        int d = 0;
        if (i < count && i < 20) {
            const unsigned char b = key[2 + i / 2];
            d = (i % 2 == 0) ? (b >> 4) : (b & 0x0F);
            if (d > 9) d = 9;
        }
        m = m * 10 + static_cast<uint64_t>(d);
    }
    int exponent = static_cast<int>(key[0]) - kBias;
    // Sixteen digits rounded to fifteen.
    m = (m + 5) / 10;
    if (m == 0) return c;
    constexpr uint64_t kLow = 100000000000000ULL;   // 10^14
    constexpr uint64_t kHigh = 1000000000000000ULL;  // 10^15
    if (m >= kHigh) {
        m /= 10;
        ++exponent;
    }
    while (m < kLow) {  // a leading zero digit of a careless writer
        m *= 10;
        --exponent;
    }
    c.zero = false;
    c.negative = (key[1] & 0x80) != 0;
    c.exponent = exponent;
    c.digits = m;
    return c;
}

// -1, 0, 1 as a is below, equal to, above b by value.
inline int compare(const unsigned char* a, const unsigned char* b) {
    // Two keys of at most 14 digits, both led by a digit other than zero
    // and of one sign, need no rounding: exponent, then digits as bytes.
    const int ca = (a[1] & 0x7F) >> 2, cb = (b[1] & 0x7F) >> 2;
    if (ca >= 1 && ca <= 14 && cb >= 1 && cb <= 14 && (a[2] >> 4) != 0 && (b[2] >> 4) != 0 &&
        (a[1] & 0x80) == (b[1] & 0x80)) {
        int c = a[0] != b[0] ? (a[0] < b[0] ? -1 : 1) : std::memcmp(a + 2, b + 2, 10);
        c = c < 0 ? -1 : (c > 0 ? 1 : 0);
        return (a[1] & 0x80) ? -c : c;
    }
    const Canonical x = canonical(a);
    const Canonical y = canonical(b);
    const int sx = x.zero ? 0 : (x.negative ? -1 : 1);
    const int sy = y.zero ? 0 : (y.negative ? -1 : 1);
    if (sx != sy) return sx < sy ? -1 : 1;
    if (sx == 0) return 0;
    int c = 0;
    if (x.exponent != y.exponent) c = x.exponent < y.exponent ? -1 : 1;
    else if (x.digits != y.digits) c = x.digits < y.digits ? -1 : 1;
    return sx < 0 ? -c : c;
}

// The key of a decimal text ("  -12.50", "7", "1.5e3"): blanks before it
// are skipped, the number ends at the first other character. An exponent
// beyond what the exponent byte holds is clamped to it.
inline void from_text(const char* text, size_t length, unsigned char* out) {
    std::memset(out, 0, kKeyLength);
    size_t i = 0;
    while (i < length && text[i] == ' ') ++i;
    bool negative = false;
    if (i < length && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    char digits[kMaxDigits + 1];
    int count = 0;
    int exponent = 0;
    bool seen_point = false;
    bool seen_nonzero = false;
    bool round_up = false;
    bool rounding_decided = false;
    for (; i < length; ++i) {
        const char ch = text[i];
        if (ch == '.' && !seen_point) {
            seen_point = true;
            continue;
        }
        if (ch < '0' || ch > '9') break;
        if (!seen_nonzero && ch == '0') {
            if (seen_point) --exponent;
            continue;
        }
        seen_nonzero = true;
        if (!seen_point) ++exponent;
        if (count < kMaxDigits) {
            digits[count++] = ch;
        } else if (!rounding_decided) {
            round_up = ch >= '5';
            rounding_decided = true;
        }
    }
    // An exponent part ("1.5e3").
    if (i < length && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        bool minus = false;
        if (j < length && (text[j] == '-' || text[j] == '+')) minus = text[j++] == '-';
        int e = 0;
        for (; j < length && text[j] >= '0' && text[j] <= '9'; ++j)
            if (e < 1000) e = e * 10 + (text[j] - '0');
        exponent += minus ? -e : e;
    }
    if (round_up) {
        int at = count - 1;
        while (at >= 0 && digits[at] == '9') digits[at--] = '0';
        if (at >= 0) {
            ++digits[at];
        } else {
            digits[0] = '1';
            for (int k = 1; k < count; ++k) digits[k] = '0';
            ++exponent;
        }
    }
    while (count > 0 && digits[count - 1] == '0') --count;
    if (count == 0) {
        out[0] = kBias;
        out[1] = 0x01;
        return;
    }
    const int stored = (count + 1) & ~1;
    for (int k = 0; k < count; ++k) {
        const unsigned char d = static_cast<unsigned char>(digits[k] - '0');
        out[2 + k / 2] |= (k % 2 == 0) ? static_cast<unsigned char>(d << 4) : d;
    }
    if (exponent > 255 - kBias) exponent = 255 - kBias;
    if (exponent < -kBias) exponent = -kBias;
    out[0] = static_cast<unsigned char>(kBias + exponent);
    out[1] = static_cast<unsigned char>((stored << 2) | 0x01 | (negative ? 0x80 : 0x00));
}

}  // namespace zel::index::bcd
