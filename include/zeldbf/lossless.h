// Values that are bytes, not text: telling them apart and carrying them
// through text formats (zdbf's JSON and CSV output, CSV export and import)
// as base64 so that nothing of them is lost.
#pragma once

#include <cstddef>
#include <string>

#include "zeldbf/export.h"

namespace zel {

class zelfield;

// The prefix of a CSV value that is base64 of the value's bytes:
// "base64:" then RFC 4648 base64 (with padding).
inline constexpr const char* kBase64Prefix = "base64:";

ZELDBF_API std::string base64_encode(const char* bytes, size_t n);
// False for text that is not base64 (a character outside the alphabet,
// a length that is not a multiple of 4, padding inside).
ZELDBF_API bool base64_decode(const char* text, size_t n, std::string& out);

// A memo-file column that holds bytes whatever they are: FoxPro's general
// (G) and picture (P) columns, dBASE's binary memo (B at other lengths than
// 8), blob (W).
ZELDBF_API bool binary_column(const zelfield* f);
// True when the memo value `bytes` of column `f` is bytes rather than text:
// a binary column's, or one with a control byte other than tab, line feed
// and carriage return before its trailing NUL bytes (a picture, a
// document: such a value cannot pass as text of a code page without loss).
ZELDBF_API bool binary_value(const zelfield* f, const char* bytes, size_t n);

}  // namespace zel
