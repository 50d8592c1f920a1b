// Little-endian encode/decode helpers for the fixed-width numbers of the
// on-disk formats: the 16- and 32-bit fields of headers, blocks and nodes go
// through these instead of casts of structs over bytes, so alignment and host
// byte order never matter. Single-byte fields are read and written as bytes;
// a character field's length (its length byte plus 256 times its decimal
// byte) is put together where a descriptor is read or written, and the
// table's public header, which cannot include this file, decodes the record
// count and record length of its header copy itself.
#pragma once

#include <bit>
#include <cstdint>

namespace zel::io {

inline uint16_t decode_u16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline int16_t decode_i16(const unsigned char* p) {
    return static_cast<int16_t>(decode_u16(p));
}

inline uint32_t decode_u32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void encode_u16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void encode_u32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint64_t decode_u64(const unsigned char* p) {
    return static_cast<uint64_t>(decode_u32(p)) | (static_cast<uint64_t>(decode_u32(p + 4)) << 32);
}

inline void encode_u64(unsigned char* p, uint64_t v) {
    encode_u32(p, static_cast<uint32_t>(v));
    encode_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

// 8-byte little-endian IEEE reals (numeric index keys, FoxPro B columns).
inline double decode_f64(const unsigned char* p) { return std::bit_cast<double>(decode_u64(p)); }

inline void encode_f64(unsigned char* p, double v) { encode_u64(p, std::bit_cast<uint64_t>(v)); }

// Big-endian numbers (FoxPro memo files).
inline uint32_t decode_be32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint16_t decode_be16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline void encode_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline void encode_be16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

}  // namespace zel::io
