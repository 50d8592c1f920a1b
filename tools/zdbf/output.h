// zdbf: values as JSON and CSV, the typed forms dump, find and export
// write. Nothing is lost: memo values of bytes (pictures, documents, the
// G, P and blob columns) are written as base64 ({"base64": "..."} in JSON,
// "base64:..." in CSV, which import reads back), bytes that are no UTF-8
// under --raw become the characters U+0080 to U+00FF of their value, and
// blank values of typed columns are null.
#pragma once

#include <string>
#include <vector>

#include "common.h"

namespace zdbf {

// A JSON string of the bytes p[0..n): valid UTF-8 as it is, any other byte
// as the character of the same number (U+0080..U+00FF), so the output is
// always UTF-8; control characters escaped.
void put_json_string(std::string& out, const char* p, size_t n);
// A CSV value (RFC 4180), quoted where needed.
void put_csv_text(std::string& out, const char* p, size_t n);

// The value of `f` in the current record; `memo_width` cuts memo texts to
// that many characters (-1: whole).
void put_json_value(std::string& out, zel::Environment& ev, zel::zeldbf& table, zel::zelfield* f, long memo_width);
void put_csv_value(std::string& out, zel::Environment& ev, zel::zeldbf& table, zel::zelfield* f, long memo_width);

// The current record as one JSON object and line end: _recno, _deleted
// (when `with_deleted`), then the fields by name.
void put_json_record(std::string& out, zel::Environment& ev, zel::zeldbf& table,
                     const std::vector<zel::zelfield*>& fields, long memo_width, bool with_deleted);

}  // namespace zdbf
