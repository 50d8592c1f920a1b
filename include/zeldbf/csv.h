// A value as a CSV field: as it is, or in double quotes (each quote in it
// doubled) when it holds a comma, a quote or a line break. The export of
// the library and zdbf's CSV output both write their fields through here.
#pragma once

#include <cstddef>

namespace zel::csv {

inline bool needs_quotes(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] == ',' || p[i] == '"' || p[i] == '\r' || p[i] == '\n') return true;
    return false;
}

// Hands the field's bytes to `put(const char* bytes, size_t count)` in runs.
template <class Put>
void put_field(const char* p, size_t n, Put&& put) {
    if (!needs_quotes(p, n)) {
        put(p, n);
        return;
    }
    put("\"", 1);
    size_t run = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != '"') continue;
        put(p + run, i + 1 - run);  // up to and with the quote, then the quote again
        put("\"", 1);
        run = i + 1;
    }
    put(p + run, n - run);
    put("\"", 1);
}

}  // namespace zel::csv
