// How the stored keys of an index compare: unsigned bytes (character keys,
// in the collation the index names), little-endian doubles (NDX numeric
// keys, MDX 'D' keys and this library's own 8-byte numeric MDX keys) or
// dBASE IV 12-byte BCD numbers. The index classes keep their keys' form in
// it and the B-tree compares by it.
#pragma once

#include <cstdint>

namespace zel {

enum class KeyForm : uint8_t { kBytes, kReal, kBcd };

}  // namespace zel
