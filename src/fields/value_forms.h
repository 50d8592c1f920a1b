// The stored forms of dBASE's text-valued columns (N and F numbers, D dates,
// L logicals): what each column keeps for a value given as text, or why it
// is not one. The typed fields' put and the checked import judge values
// here, so that both accept and store exactly the same things.
#pragma once

#include <cstddef>
#include <string>

namespace zel::forms {

enum class Fault {
    kNone,
    kNotANumber,  // no plain decimal number
    kTooWide,     // a number that does not fit the column
    kBadDate,     // neither YYYYMMDD nor YYYY-MM-DD of a real day
    kBadLogical,  // none of T F Y N ? (either case)
};

// True for blanks, a sign, digits with at most one point, and blanks.
bool plain_number(const char* text, size_t n);
// The number right-aligned in `width` with `decimals` places (rounded half
// away from zero); blanks for a blank text. False when the text is no plain
// number or the result does not fit.
bool format_number(const char* text, size_t n, int width, int decimals, std::string& out);

// The longest form: a number column of 255 bytes.
constexpr int kMaxForm = 256;

// The stored form of `text` (n bytes; trailing blanks and NULs ignored) for
// a column judged as a number (`width` of at most kMaxForm, `decimals`), a
// date or a logical, in `out` (room for kMaxForm bytes; *size bytes set): a
// blank text stays blank (size 0), a date's 00000000 stays as it is.
Fault number_form(const char* text, size_t n, int width, int decimals, char* out, size_t* size);
Fault date_form(const char* text, size_t n, char* out, size_t* size);
Fault logical_form(const char* text, size_t n, char* out, size_t* size);
// The same into a string.
Fault number_form(const char* text, size_t n, int width, int decimals, std::string& out);
Fault date_form(const char* text, size_t n, std::string& out);
Fault logical_form(const char* text, size_t n, std::string& out);

}  // namespace zel::forms
