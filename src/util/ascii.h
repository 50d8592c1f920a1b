// ASCII letter case, independent of the locale: field names and file names
// compare the same way everywhere.
#pragma once

namespace zel::ascii {

inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool equal_ignoring_case(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (upper(*a) != upper(*b)) return false;
        if (*a == '\0') return true;
    }
}

}  // namespace zel::ascii
