// Code pages of table text: the language driver byte (header byte 29) and
// the conversion of field text between a table's code page and UTF-8.
//
// A code page is named by its number: the DOS and Windows numbers (437,
// 850, 866, 1252, ...), 10000 and up for the Mac pages (10000 Roman, 10006
// Greek, 10007 Cyrillic, 10029 Central European), 0 for unknown. Conversion
// goes through the C library's iconv; a code page the C library cannot
// convert is treated as unknown by the converting calls.
#pragma once

#include "zeldbf/export.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zel {

// The code page a language driver byte stands for, 0 when the byte names
// none (0 itself: not set).
ZELDBF_API int codepage_of_language_driver(unsigned char id);
// The language driver byte a new table of that code page gets (the byte
// other programs write for it), 0 for a code page without one.
ZELDBF_API unsigned char language_driver_of_codepage(int codepage);
// The conversion name of a code page ("CP866", "MACINTOSH"), or null.
ZELDBF_API const char* codepage_iconv_name(int codepage);
// A readable name ("cp866", "mac_roman"), or null.
ZELDBF_API const char* codepage_name(int codepage);
// A code page from a name as users write it: "866", "cp866", "CP-866",
// "windows-1252", "mac_roman"; 0 when it names none.
ZELDBF_API int codepage_from_name(const char* name);
// True when text in the code page can be converted here.
ZELDBF_API bool codepage_supported(int codepage);

namespace text {

// Result of a conversion to the code page.
enum class Encode { ok, cut, unmappable, bad_utf8 };

// `n` bytes in `codepage` appended to `out` as UTF-8; a byte sequence the
// code page does not define becomes U+FFFD. With code page 0 (or one that
// cannot be converted) the bytes are taken as UTF-8 already: invalid
// sequences become U+FFFD too.
ZELDBF_API void to_utf8(int codepage, const char* bytes, size_t n, std::string& out);
// UTF-8 `utf8` (n bytes) into at most `room` bytes of `codepage`, replacing
// `out`. A text that needs more room is cut before the first character that
// does not fit whole (cut). unmappable: a character the code page cannot
// hold; bad_utf8: the input is no valid UTF-8 (out is then unspecified).
// With code page 0 the UTF-8 bytes are kept, cut on a character boundary.
ZELDBF_API Encode from_utf8(int codepage, const char* utf8, size_t n, size_t room, std::string& out);
// Bytes of the longest prefix of UTF-8 `s` (n bytes) that fits `room`
// bytes without splitting a character.
ZELDBF_API size_t utf8_prefix(const char* s, size_t n, size_t room);
// True when the n bytes are valid UTF-8.
ZELDBF_API bool valid_utf8(const char* s, size_t n);
// Bytes of the valid UTF-8 character at s (n bytes there, n > 0): 1 to 4,
// 0 when none starts there (a stray, overlong or cut sequence, a surrogate
// or a code point past U+10FFFF).
ZELDBF_API size_t utf8_sequence_length(const char* s, size_t n);

}  // namespace text
}  // namespace zel
