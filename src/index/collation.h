// Collations of character keys: the order in which an index keeps its
// character keys. Byte order, or the order of a table's language driver
// (header byte 29) as TDbf keeps MDX tags: each byte has a weight, keys
// compare weight by weight, keys of equal weights are equal (and stay in
// record order). The weights are data derived from TDbf by experiment
// (collation_tables.inc, made by tests/interop/tdbf/derive_collation.py).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zel::index {

struct Collation {
    // 256 weights, or null for byte order.
    const unsigned char* weight = nullptr;
    // False when the order is not known: keys are read and searched as
    // bytes, and nothing may be written into the index.
    bool known = true;
    unsigned char driver = 0;
};

// The order of MDX character keys of a table with that language driver
// byte: the driver's table, byte order for 0 and for the drivers TDbf
// orders by bytes, unknown for a byte that names no code page.
Collation collation_of_driver(unsigned char driver);

// -1, 0, 1: a before, equal to, after b over n bytes (weights null: bytes).
inline int collate(const unsigned char* weight, const unsigned char* a, const unsigned char* b, size_t n) {
    if (!weight) {
        const int c = std::memcmp(a, b, n);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = weight[a[i]], y = weight[b[i]];
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace zel::index
