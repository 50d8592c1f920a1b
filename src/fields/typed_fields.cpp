// The typed field classes: zelcharacter, zellogical, zeldate, zelnumeric.
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fields/value_forms.h"
#include "util/float_fixed.h"
#include "util/number.h"
#include "zeldbf/fields.h"
#include "zeldbf/logical.h"

namespace zel {

// Converts between the values an application uses (text, a flag, date parts, numbers) and the
// fixed-width text a dBASE column stores. Each define sets the column's shape and allocates the
// value buffer, so it has to run before a value can be held, unless zelfield::set_field has done
// so from a descriptor. Text puts are judged in a local array first and reach the buffer through
// store_form only when accepted, so a refused text changes nothing. The setters for flags, date
// parts and numbers build the column text themselves and hand it to zelfield::put, past that
// check. The getters read through get, which takes the value from the record area.
ZEL_CLASS_DEF(zelcharacter, zelfieldNewClass)
ZEL_CLASS_DEF(zellogical, zelfieldNewClass)
ZEL_CLASS_DEF(zeldate, zelfieldNewClass)
ZEL_CLASS_DEF(zelnumeric, zelfieldNewClass)

// ---- zelcharacter ------------------------------------------------------------
void zelcharacter::define(Environment*, const char* name, int16_t length) {
    ZEL_TRACE("zelcharacter", "define");
    type_ = 'C';
    length_ = static_cast<uint16_t>(length & 0xFF);
    store_name(name, static_cast<size_t>(-1));
    dec_point_ = 0;
    // The buffer follows the 16-bit argument; only length_ bytes are used.
    own_new_buffer(static_cast<size_t>(length < 0 ? 0 : length) + 1);
}

// ---- zellogical ----------------------------------------------------------------
void zellogical::define(Environment*, const char* name) {
    ZEL_TRACE("zellogical", "define");
    type_ = 'L';
    length_ = 1;
    store_name(name, static_cast<size_t>(-1));
    dec_point_ = 0;
    // A new logical reads as F until a record area is attached or a value is put; the second byte
    // stays zero and ends the text.
    own_new_buffer(2)[0] = 'F';
}

void zellogical::put_boolean(Environment* ev, unsigned char flag) {
    ZEL_TRACE("zellogical", "put_boolean");
    // T and F are already stored forms, so the base put is named outright and logical_form is not
    // consulted.
    zelfield::put(ev, flag ? "T" : "F");
}

int32_t zellogical::put(Environment* ev, const char* text) {
    ZEL_TRACE("zellogical", "put");
    // With no writable buffer the put ends here with 0, before the text is judged, so no error is
    // raised either.
    if (!buffer_writable()) return 0;
    if (!text) text = "";
    const size_t n = std::strlen(text);
    char form[forms::kMaxForm + 1];
    size_t size = 0;
    // A lower-case t with blanks around it is trimmed and capitalised to T, size 1. A text of
    // blanks alone is accepted with size 0.
    if (forms::logical_form(text, n, form, &size) != forms::Fault::kNone)
        return value_refused(ev, text, "is no logical");
    // Emptiness is judged by n, not by size: in a nullable column "" becomes null, while a text of
    // three blanks also has size 0 but is stored as a blank value that is not null.
    return store_form(ev, form, size, n == 0);
}

unsigned char zellogical::get_boolean(Environment* ev) {
    ZEL_TRACE("zellogical", "get_boolean");
    const char* v = get(ev);
    if (!v) return 0;
    // The capitals put stores, and the digit 1 some programs write.
    return (logical_truth(v[0], LogicalCase::kCapitals) == Truth::kTrue || v[0] == '1') ? 1 : 0;
}

// ---- zeldate --------------------------------------------------------------------
// The value is eight characters: year (4), month (2), day (2), no separators.
void zeldate::define(Environment*, const char* name) {
    ZEL_TRACE("zeldate", "define");
    type_ = 'D';
    length_ = 8;
    store_name(name, static_cast<size_t>(-1));
    dec_point_ = 0;
    // The ninth byte stays zero from the allocation and ends the text.
    std::memcpy(own_new_buffer(9), "00000000", 8);
}

namespace {
// The record's date as eight characters (blank-padded when the field is
// narrower than a date).
void record_date(const char* value, uint16_t length, char out[9]) {
    std::memset(out, ' ', 8);
    out[8] = '\0';
    // Copies no more than the field holds: a field of length 6 gives six characters and leaves the
    // last two blank.
    if (value) std::memcpy(out, value, length < 8 ? length : 8);
}
}  // namespace

int32_t zeldate::component(Environment* ev, int start, int width) {
    char date[9];
    record_date(get(ev), length_, date);
    char part[5] = {};
    // The part is cut out first because strtol would otherwise run on into the following digits.
    // For 20240315, start 4 and width 2 give 03, hence 3; a blank part gives 0. The array has room
    // for four characters and the terminator.
    std::memcpy(part, date + start, static_cast<size_t>(width));
    return static_cast<int32_t>(std::strtol(part, nullptr, 10));
}

// Reads the whole date, overwrites `width` characters at `start` and stores all eight again;
// `text` must hold at least `width` characters. The base put is used since date_form would refuse
// steps on the way to a real date: 20240131 with month 02 becomes 20240231 until the day is set
// too.
void zeldate::replace_component(Environment* ev, int start, int width, const char* text) {
    char date[9];
    record_date(get(ev), length_, date);
    std::memcpy(date + start, text, static_cast<size_t>(width));
    // One component changes as given, whatever the others hold.
    zelfield::put(ev, date);
}

int32_t zeldate::put(Environment* ev, const char* text) {
    ZEL_TRACE("zeldate", "put");
    if (!buffer_writable()) return 0;
    if (!text) text = "";
    const size_t n = std::strlen(text);
    char form[forms::kMaxForm + 1];
    size_t size = 0;
    // Accepts 20240315 as it is and 2024-03-15 with its hyphens dropped; both are stored as the
    // same eight digits.
    if (forms::date_form(text, n, form, &size) != forms::Fault::kNone) return value_refused(ev, text, "is no date");
    return store_form(ev, form, size, n == 0);
}

int32_t zeldate::get_month(Environment* ev) { ZEL_TRACE("zeldate", "get_month"); return component(ev, 4, 2); }

int32_t zeldate::get_day(Environment* ev) { ZEL_TRACE("zeldate", "get_day"); return component(ev, 6, 2); }

int32_t zeldate::get_year(Environment* ev) { ZEL_TRACE("zeldate", "get_year"); return component(ev, 0, 4); }

void zeldate::put_month(Environment* ev, int16_t month) {
    ZEL_TRACE("zeldate", "put_month");
    // A month out of range is ignored without an error, and the date stays as it was.
    if (month < 1 || month > 12) return;
    char text[16];
    // The precision pads with a zero, so 3 becomes 03 and fills exactly the two characters copied.
    std::snprintf(text, sizeof(text), "%2.2d", month);
    replace_component(ev, 4, 2, text);
}

void zeldate::put_day(Environment* ev, int16_t day) {
    ZEL_TRACE("zeldate", "put_day");
    // The value buffer is refreshed from the record even for a rejected day.
    get(ev);
    // The day is checked against 31 only, not against the length of the month the field holds.
    if (day < 1 || day > 31) return;
    char text[16];
    std::snprintf(text, sizeof(text), "%2.2d", day);
    replace_component(ev, 6, 2, text);
}

void zeldate::put_year(Environment* ev, int16_t year) {
    ZEL_TRACE("zeldate", "put_year");
    char text[16];
    std::snprintf(text, sizeof(text), "%4.4d", year);
    replace_component(ev, 0, 4, text);
}

// ---- zelnumeric -----------------------------------------------------------------
// Scratch for formatted numbers: a float of the largest magnitude with 255
// decimals in a field of width 255 fits with room to spare.
static constexpr size_t kNumberScratch = 640;

void zelnumeric::define(Environment*, const char* name, int16_t length, int16_t decimals) {
    ZEL_TRACE("zelnumeric", "define");
    type_ = 'N';
    length_ = static_cast<uint16_t>(length & 0xFF);
    store_name(name, static_cast<size_t>(-1));
    // The decimals count within the length, as do the sign and the point: -1234.56 needs length 8
    // with 2 decimals.
    dec_point_ = static_cast<uint8_t>(decimals & 0xFF);
    own_new_buffer(static_cast<size_t>(length < 0 ? 0 : length) + 1);
}

namespace {
// Right-aligns `text` of `n` characters in `width` (as printf's "%*" does)
// into `out`, terminated.
void pad_left(char* out, const char* text, size_t n, int width) {
    // Two characters in width 5 get three blanks. Text as wide as the field or wider gets none and
    // is copied whole, so `out` needs room for the larger of the two plus a terminator.
    size_t pad = width > 0 && static_cast<size_t>(width) > n ? static_cast<size_t>(width) - n : 0;
    std::memset(out, ' ', pad);
    std::memcpy(out + pad, text, n);
    out[pad + n] = '\0';
}

}  // namespace

void zelnumeric::put_long(Environment* ev, int32_t value) {
    ZEL_TRACE("zelnumeric", "put_long");
    char digits[16];
    // to_chars writes no terminator, so the length comes from r.ptr. The longest value,
    // -2147483648, takes 11 characters.
    auto r = std::to_chars(digits, digits + sizeof(digits), value);
    char text[kNumberScratch];
    pad_left(text, digits, static_cast<size_t>(r.ptr - digits), static_cast<int>(get_length(ev)));
    zelfield::put(ev, text);
}

void zelnumeric::put_float(Environment* ev, float value) {
    ZEL_TRACE("zelnumeric", "put_float");
    char text[kNumberScratch];
    const double d = static_cast<double>(value);
    const int width = static_cast<int>(get_length(ev));
    const int decimals = static_cast<int>(get_dec_point(ev));
    char digits[kNumberScratch];
    // An infinity or NaN never reaches float_fixed; the error code set here sends it to the
    // snprintf branch below, which also serves when float_fixed itself fails.
    auto r = std::isfinite(d) ? util::float_fixed(value, decimals, digits, sizeof(digits))
                              : std::to_chars_result{digits, std::errc::value_too_large};
    if (r.ec == std::errc())
        pad_left(text, digits, static_cast<size_t>(r.ptr - digits), width);
    else
        std::snprintf(text, sizeof(text), "%*.*f", width, decimals, d);
    zelfield::put(ev, text);
}

int32_t zelnumeric::put(Environment* ev, const char* text) {
    ZEL_TRACE("zelnumeric", "put");
    if (!buffer_writable()) return 0;
    if (!text) text = "";
    const size_t n = std::strlen(text);
    char form[forms::kMaxForm + 1];
    size_t size = 0;
    // With width 5 and 2 decimals, 9.995 rounds up to 10.00 and just fits, while 1234.5 would need
    // the seven characters of 1234.50 and is refused as too wide.
    switch (forms::number_form(text, n, static_cast<int>(length_), dec_point_, form, &size)) {
        case forms::Fault::kNone: return store_form(ev, form, size, n == 0);
        case forms::Fault::kTooWide: return value_refused(ev, text, "does not fit");
        default: return value_refused(ev, text, "is no number");
    }
}

int32_t zelnumeric::get_long(Environment* ev) {
    ZEL_TRACE("zelnumeric", "get_long");
    const char* v = get(ev);
    if (!v) return 0;
    // The parser is given no length; in the field's own buffer the value ends at the spare zero
    // byte allocated beyond length_.
    long n = number::parse_long(v);
    // Digits beyond the 32-bit range saturate.
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(n);
}

float zelnumeric::get_float(Environment* ev) {
    ZEL_TRACE("zelnumeric", "get_float");
    const char* v = get(ev);
    if (!v) return 0.0f;
    double d = number::parse_double(v);
    // Converting a finite double beyond float's range is undefined in C++, so a value such as 1e39
    // is turned into an infinity of the same sign here. Infinities and NaN convert as they are.
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return d > 0 ? HUGE_VALF : -HUGE_VALF;
    return static_cast<float>(d);
}

}  // namespace zel
