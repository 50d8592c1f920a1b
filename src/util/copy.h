// copy_bytes: memcpy for the short lengths of records and fields, without a
// call into the C library. Up to 64 bytes it is two fixed-size copies that
// may overlap in the middle, which the compiler turns into a few loads and
// stores; longer copies go to memcpy.
#pragma once

#include <cstddef>
#include <cstring>

namespace zel::util {

inline void copy_bytes(char* to, const char* from, size_t n) {
    if (n >= 16) {
        if (n <= 32) {
            std::memcpy(to, from, 16);
            std::memcpy(to + n - 16, from + n - 16, 16);
        } else if (n <= 64) {
            std::memcpy(to, from, 32);
            std::memcpy(to + n - 32, from + n - 32, 32);
        } else {
            std::memcpy(to, from, n);
        }
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
        for (size_t i = 0; i < n; ++i) to[i] = from[i];
    }
}

}  // namespace zel::util
