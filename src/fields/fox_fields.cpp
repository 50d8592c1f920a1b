// The Visual FoxPro binary column classes: zelinteger (I), zelcurrency (Y),
// zeldatetime (T) and zeldouble (B). Their record bytes are little-endian
// numbers; the value buffer holds the same bytes as the record area.
#include <bit>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "io/coding.h"
#include "io/file.h"
#include "zeldbf/calendar.h"
#include "zeldbf/fields.h"

namespace zel {

// Keeps four binary column types as raw little-endian bytes in the value buffer and converts them
// to and from text. A define call sets up type, width and buffer through define_binary. Typed
// getters and setters then go through binary_value and store_binary, which handle the bytes, while
// get_text and put_text add parsing, formatting and null handling on top. Storing a value clears
// the null flag of a nullable column, so a null is made by storing zero first and calling set_null
// afterwards. Text that doesn't parse is refused before anything is stored, leaving the old value
// in place.
ZEL_CLASS_DEF(zelinteger, zelfieldNewClass)
ZEL_CLASS_DEF(zelcurrency, zelfieldNewClass)
ZEL_CLASS_DEF(zeldatetime, zelfieldNewClass)
ZEL_CLASS_DEF(zeldouble, zelfieldNewClass)

namespace {

// Text without leading and trailing blanks.
std::string trimmed(const char* s) {
    // A null pointer counts as empty text, so put_text treats it like a blank value.
    if (!s) return {};
    const char* a = s;
    while (*a == ' ') ++a;
    const char* b = a + std::strlen(a);
    while (b > a && (b[-1] == ' ' || b[-1] == '\t')) --b;
    return std::string(a, b);
}

// Raises the error and returns the same code, so a put_text can refuse and return in one
// statement. The value is cut to 60 characters to leave room in the message for the field name.
int16_t refuse_value(Environment* ev, const char* value, const char* name) {
    char text[160];
    std::snprintf(text, sizeof(text), "Value %.60s for field %s is no number", value, name);
    raise_error(ev, zelcurrency::kBadNumber, text);
    return zelcurrency::kBadNumber;
}

// A decimal number as a count of 10^-places units, rounded half away from
// zero; false when the text is no plain number or does not fit.
bool parse_scaled(const std::string& s, int places, int64_t* out) {
    // With places 4, "-12.34567" collects 123456, sees 7 as the first dropped digit, rounds up to
    // 123457 and yields -123457. The sign is kept apart and applied last, which is what makes
    // halves round away from zero: at places 0, "-2.5" gives -3.
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    unsigned __int128 v = 0;
    int digits = 0, fraction = 0;
    bool seen_point = false, round_up = false, any = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '.' && !seen_point) {
            seen_point = true;
            continue;
        }
        // Exponents, inner blanks and a second point end up here and are refused.
        if (c < '0' || c > '9') return false;
        any = true;
        if (seen_point && fraction >= places) {
            // Only the first digit past the wanted places decides the rounding; later ones are
            // still checked to be digits.
            if (fraction == places) round_up = c >= '5';
            ++fraction;
            continue;
        }
        if (seen_point) ++fraction;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Thirty digits scaled by the four places currency uses stay below 10^34, well within 128
        // bits, so v cannot wrap before the limit check.
        if (++digits > 30) return false;
    }
    // Refuses "", "+" and ".", which have no digit; ".5" and "5." pass.
    if (!any) return false;
    // Pads missing decimals: "1.5" at places 4 has v = 15 and one fraction digit, so three more
    // factors of ten give 15000. The cap matters because fraction also counts dropped digits.
    for (int f = fraction < places ? fraction : places; f < places; ++f) v *= 10;
    if (round_up) ++v;
    // The negative range reaches one further than the positive, so the magnitude of INT64_MIN is
    // let through only with a minus sign.
    const unsigned __int128 limit = negative ? static_cast<unsigned __int128>(INT64_MAX) + 1 : INT64_MAX;
    if (v > limit) return false;
    *out = negative ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
    return true;
}

}  // namespace

// Common part of the define methods below; the buffer gets one byte more than the value's width.
void zelfield::define_binary(char type, uint16_t width, uint8_t decimals, const char* name) {
    type_ = type;
    length_ = width;
    dec_point_ = decimals;
    store_name(name, static_cast<size_t>(-1));
    own_new_buffer(static_cast<size_t>(width) + 1);
}

// Yields 0 when there are no bytes or the column is narrower than the value, which looks the same
// as a stored zero; the get_text methods therefore ask is_null first. Any width other than 4 reads
// eight bytes.
uint64_t zelfield::binary_value(Environment* ev, size_t width) {
    const char* v = get(ev);
    if (!v || static_cast<size_t>(length_) < width) return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(v);
    return width == 4 ? io::decode_u32(bytes) : io::decode_u64(bytes);
}

// Does nothing when the buffer is not writable or the column is too narrow. The null flag is
// cleared last, so a caller that wants a null must call set_null after this, not before.
void zelfield::store_binary(Environment* ev, uint64_t value, size_t width) {
    if (!buffer_writable() || static_cast<size_t>(length_) < width) return;
    stale_ = false;
    auto* bytes = reinterpret_cast<unsigned char*>(buffer_);
    if (width == 4)
        io::encode_u32(bytes, static_cast<uint32_t>(value));
    else
        io::encode_u64(bytes, value);
    if (is_nullable()) set_null(ev, false);
}

// A null field has empty text, so zero bytes go to the write. The result is whatever
// write_sequential returns.
int32_t zelfield::print_text_form(Environment* ev, int32_t handle) {
    std::string text;
    get_text(ev, text);
    return static_cast<int32_t>(io::write_sequential(handle, text.data(), text.size()));
}

// put parses its text as put_text does; print_field prints get_text's form.
#define ZEL_TEXT_FORM_PUT_AND_PRINT(cls)                              \
    int32_t cls::put(Environment* ev, const char* text) {             \
        ZEL_TRACE(#cls, "put");                                       \
        return put_text(ev, text);                                    \
    }                                                                 \
    int32_t cls::print_field(Environment* ev, int32_t handle) { return print_text_form(ev, handle); }

// ---- zelinteger --------------------------------------------------------------------
void zelinteger::define(Environment*, const char* name) { ZEL_TRACE("zelinteger", "define"); define_binary('I', 4, 0, name); }

// The four bytes are taken as two's complement: FF FF FF FF reads as -1.
int32_t zelinteger::get_integer(Environment* ev) {
    ZEL_TRACE("zelinteger", "get_integer");
    return static_cast<int32_t>(binary_value(ev, 4));
}

void zelinteger::put_integer(Environment* ev, int32_t value) {
    ZEL_TRACE("zelinteger", "put_integer");
    store_binary(ev, static_cast<uint32_t>(value), 4);
}

int16_t zelinteger::get_text(Environment* ev, std::string& utf8) {
    utf8.clear();
    if (is_null(ev)) return 0;
    utf8 = std::to_string(get_integer(ev));
    return 0;
}

// Blank text stores 0 in a column that is not nullable. Decimals are rounded to a whole number, so
// "2.5" stores 3.
int16_t zelinteger::put_text(Environment* ev, const char* utf8) {
    std::string s = trimmed(utf8);
    // A null value keeps no old number behind it (readers that know no
    // null flags see the empty value).
    if (s.empty() && is_nullable()) {
        // Must precede set_null, because storing clears the null flag.
        put_integer(ev, 0);
        return set_null(ev, true);
    }
    int64_t v = 0;
    // The range is checked after rounding: "2147483647.5" becomes 2147483648 and is refused.
    if (!s.empty() && (!parse_scaled(s, 0, &v) || v < INT32_MIN || v > INT32_MAX))
        return refuse_value(ev, s.c_str(), name_);
    put_integer(ev, static_cast<int32_t>(v));
    return 0;
}

ZEL_TEXT_FORM_PUT_AND_PRINT(zelinteger)

// ---- zelcurrency -------------------------------------------------------------------
void zelcurrency::define(Environment*, const char* name) { ZEL_TRACE("zelcurrency", "define"); define_binary('Y', 8, 4, name); }

// The value is a count of ten-thousandths, so 1.5 is held as 15000.
int64_t zelcurrency::get_currency(Environment* ev) {
    ZEL_TRACE("zelcurrency", "get_currency");
    return static_cast<int64_t>(binary_value(ev, 8));
}

void zelcurrency::put_currency(Environment* ev, int64_t value) {
    ZEL_TRACE("zelcurrency", "put_currency");
    store_binary(ev, static_cast<uint64_t>(value), 8);
}

int16_t zelcurrency::get_text(Environment* ev, std::string& utf8) {
    utf8.clear();
    if (is_null(ev)) return 0;
    int64_t v = get_currency(ev);
    // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude does not fit in
    // int64_t.
    uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    char text[40];
    // The sign is printed separately, since the whole part alone would lose it: -5 has whole part
    // 0 and prints as "-0.0005".
    std::snprintf(text, sizeof(text), "%s%" PRIu64 ".%04" PRIu64, v < 0 ? "-" : "", magnitude / 10000,
                  magnitude % 10000);
    utf8 = text;
    return 0;
}

// "19.99" is stored as 199900; a fifth decimal rounds the fourth. Blank text becomes null, or 0
// where the column is not nullable.
int16_t zelcurrency::put_text(Environment* ev, const char* utf8) {
    std::string s = trimmed(utf8);
    if (s.empty() && is_nullable()) {
        put_currency(ev, 0);
        return set_null(ev, true);
    }
    int64_t v = 0;
    if (!s.empty() && !parse_scaled(s, 4, &v)) return refuse_value(ev, s.c_str(), name_);
    put_currency(ev, v);
    return 0;
}

ZEL_TEXT_FORM_PUT_AND_PRINT(zelcurrency)

// ---- zeldatetime -------------------------------------------------------------------
void zeldatetime::define(Environment*, const char* name) { ZEL_TRACE("zeldatetime", "define"); define_binary('T', 8, 0, name); }

int32_t zeldatetime::julian_day(int year, int month, int day) { return calendar::julian_day(year, month, day); }

void zeldatetime::civil_date(int32_t jd, int* year, int* month, int* day) { calendar::civil_date(jd, year, month, day); }

void zeldatetime::get_datetime(Environment* ev, int32_t* julian, int32_t* ms) {
    ZEL_TRACE("zeldatetime", "get_datetime");
    // The day number in the low four bytes, the milliseconds in the high.
    const uint64_t v = binary_value(ev, 8);
    *julian = static_cast<int32_t>(static_cast<uint32_t>(v));
    *ms = static_cast<int32_t>(static_cast<uint32_t>(v >> 32));
}

void zeldatetime::put_datetime(Environment* ev, int32_t julian, int32_t ms) {
    ZEL_TRACE("zeldatetime", "put_datetime");
    // Both halves go through uint32_t first; a negative day number would otherwise sign-extend
    // over the milliseconds.
    store_binary(ev, static_cast<uint64_t>(static_cast<uint32_t>(ms)) << 32 | static_cast<uint32_t>(julian), 8);
}

// Returns empty text with status 0 for a null and for bytes that hold no valid day or time.
int16_t zeldatetime::get_text(Environment* ev, std::string& utf8) {
    utf8.clear();
    if (is_null(ev)) return 0;
    int32_t jd = 0, ms = 0;
    get_datetime(ev, &jd, &ms);
    // Day numbers outside years 1 to 9999 are no date (dBASE's empty value
    // is all zero).
    if (!calendar::in_range(jd) || ms < 0 || ms >= 86400000) return 0;
    int y, m, d;
    civil_date(jd, &y, &m, &d);
    char text[48];
    // For example, 45296789 ms prints as 12:34:56, leaving 789 for the fraction.
    int n = std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, ms / 3600000,
                          ms / 60000 % 60, ms / 1000 % 60);
    // Written only when not zero, and then with three digits: 5 ms adds ".005".
    if (ms % 1000 != 0 && n > 0) std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), ".%03d", ms % 1000);
    utf8 = text;
    return 0;
}

// Takes YYYY-MM-DD alone, meaning midnight, or followed by a blank or T and HH:MM:SS with an
// optional fraction.
int16_t zeldatetime::put_text(Environment* ev, const char* utf8) {
    std::string s = trimmed(utf8);
    if (s.empty()) {
        // Zero is stored whether or not the column is nullable; get_text shows it as empty text.
        put_datetime(ev, 0, 0);
        return is_nullable() ? set_null(ev, true) : 0;
    }
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
    char sep = ' ';
    int used = 0;
    bool ok = false;
    // The %n count tells whether the date was the whole text or where the time part starts.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3) {
        ok = static_cast<size_t>(used) == s.size();
        if (!ok && std::sscanf(s.c_str() + used, "%c%2d:%2d:%2d", &sep, &h, &mi, &sec) == 4 &&
            (sep == ' ' || sep == 'T')) {
            int more = 0;
            // Scans the time again with assignments suppressed, only to learn where it ends.
            std::sscanf(s.c_str() + used, "%*c%*2d:%*2d:%*2d%n", &more);
            const char* rest = s.c_str() + used + more;
            if (*rest == '\0') {
                ok = true;
            } else if (*rest == '.' && rest[1] >= '0' && rest[1] <= '9') {
                // The weights run 100, 10, 1, then 0: ".5" gives 500 ms and ".1239" gives 123.
                // Digits past the third are checked but dropped, so a fraction never carries into
                // the seconds.
                int scale = 100;
                ok = true;
                for (const char* p = rest + 1; *p; ++p) {
                    if (*p < '0' || *p > '9') ok = false;
                    else if (scale > 0) ms += (*p - '0') * scale, scale /= 10;
                }
            }
        }
    }
    // The tests for negative parts are needed because %2d also accepts a sign.
    if (!ok || mo < 1 || mo > 12 || d < 1 || d > 31 || y < 1 || h > 23 || mi > 59 || sec > 59 || h < 0 ||
        mi < 0 || sec < 0)
        return refuse_value(ev, s.c_str(), name_);
    // A day the month does not have (2023-02-31) is no date either.
    if (!calendar::real_day(y, mo, d)) return refuse_value(ev, s.c_str(), name_);
    // The largest time, 23:59:59.999, is 86399999 ms, which fits an int and stays under get_text's
    // limit.
    put_datetime(ev, julian_day(y, mo, d), ((h * 60 + mi) * 60 + sec) * 1000 + ms);
    return 0;
}

ZEL_TEXT_FORM_PUT_AND_PRINT(zeldatetime)

// ---- zeldouble ----------------------------------------------------------------------
void zeldouble::define(Environment*, const char* name) { ZEL_TRACE("zeldouble", "define"); define_binary('B', 8, 0, name); }

double zeldouble::get_double(Environment* ev) {
    ZEL_TRACE("zeldouble", "get_double");
    // Copies the bit pattern without numeric conversion; eight zero bytes are 0.0.
    return std::bit_cast<double>(binary_value(ev, 8));
}

void zeldouble::put_double(Environment* ev, double value) {
    ZEL_TRACE("zeldouble", "put_double");
    store_binary(ev, std::bit_cast<uint64_t>(value), 8);
}

int16_t zeldouble::get_text(Environment* ev, std::string& utf8) {
    utf8.clear();
    if (is_null(ev)) return 0;
    char text[64];
    // Gives the shortest text that reads back as the same double, such as "0.1". It writes no
    // terminator, so the end comes from r.ptr.
    auto r = std::to_chars(text, text + sizeof(text), get_double(ev));
    utf8.assign(text, r.ptr);
    return 0;
}

// Unlike the integer and currency columns, this one accepts exponents such as "1e3".
int16_t zeldouble::put_text(Environment* ev, const char* utf8) {
    std::string s = trimmed(utf8);
    if (s.empty() && is_nullable()) {
        put_double(ev, 0);
        return set_null(ev, true);
    }
    double v = 0;
    if (!s.empty()) {
        const char* a = s.c_str();
        // from_chars does not accept a leading plus, so it is skipped here.
        if (*a == '+') ++a;
        auto r = std::from_chars(a, s.c_str() + s.size(), v);
        // The whole text must be consumed, so "1.5x" is refused, as is "1e999", which is out of
        // range for a double.
        if (r.ec != std::errc() || r.ptr != s.c_str() + s.size()) return refuse_value(ev, s.c_str(), name_);
    }
    put_double(ev, v);
    return 0;
}

ZEL_TEXT_FORM_PUT_AND_PRINT(zeldouble)

}  // namespace zel
