// Xbase64 3.1.2 on 64-bit Linux decodes the 4-byte numbers of a file into
// the lower half of a 64-bit long and leaves the upper half as whatever the
// stack held, so record counts come out as garbage and appends fail. These
// definitions take the place of its two decoders (the executable's symbols
// win over the shared library's), which makes it usable for the comparison.
#include <xbase64/xbase64.h>

#include <cstdint>

namespace {
uint32_t le32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
           (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
}
}  // namespace

xbLong xbXBase::GetLong(const char* p) { return static_cast<xbLong>(static_cast<int32_t>(le32(p))); }

xbULong xbXBase::GetULong(const char* p) { return static_cast<xbULong>(le32(p)); }
