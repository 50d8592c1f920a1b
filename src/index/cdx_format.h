// FoxPro compound index (CDX) layout, as FoxPro 2, Visual FoxPro and
// Harbour's DBFCDX write it. All counts and offsets little-endian unless
// said otherwise; every pointer is a byte offset in the file, a multiple of
// 512 (-1 = none).
//
// The file is a run of 512-byte blocks. It starts with the tag directory:
// an index of its own (header at 0, expression area at 512) whose keys are
// the tag names (10 bytes, blank-padded) and whose record numbers are the
// offsets of the tags' headers.
//
// Index header (512 bytes, then a 512-byte expression area):
//    0  4  root node
//    4  4  free list (the directory's; blocks a writer gave up)
//    8  4  version (changes counter; readers ignore it)
//   12  2  key length (at most 240)
//   14  1  options: 0x01 unique, 0x04 candidate (Visual FoxPro), 0x08 FOR
//          clause, 0x20 compact, 0x40 compound, 0x80 the tag directory
//   15  1  signature (1)
//   16 20  words of the writer's own (Harbour: header and page lengths and
//          "RCHB" in the directory; Visual FoxPro: counters of its own)
//   36 466  zero in every MACHINE-collated tag FoxPro, Visual FoxPro and
//          Harbour write; a tag of another collation (Visual FoxPro's
//          GENERAL and the like, whose character keys are sort weights,
//          not text) names it here
//  502  2  1 = descending (keys stored ascending, walked backward)
//  504  2  offset of the FOR expression in the expression area
//  506  2  its length with the terminating NUL (1 = none)
//  508  2  offset of the key expression in the expression area (0)
//  510  2  its length with the terminating NUL
//
// Node header (every node, 512 bytes):
//    0  2  attributes: 0x01 root, 0x02 leaf (0 = interior, 3 = a root leaf;
//          Visual FoxPro adds 0x04 to some leaves)
//    2  2  keys in the node
//    4  4  left sibling   8  4  right sibling (same level)
//
// Interior node, from 12: entries of key length + 8 bytes: the key, then
// the record number and the child node as big-endian 32-bit words. Each
// entry's key and record number are the last entry of its child's subtree.
//
// Leaf node, from 12:
//   12  2  free bytes     14  4  record-number mask
//   18  1  duplicate-count mask   19  1  trailing-count mask
//   20  1  record-number bits     21  1  duplicate bits   22  1  trailing bits
//   23  1  bytes per entry (n)
//   24 ..  an n-byte little-endian word per key: record number (low bits),
//          then duplicate count, then trailing count. The key bytes are
//          stored from the end of the node backward, key by key: of each
//          key only the bytes after the prefix it shares with the previous
//          key (duplicate count) and before its trailing fill (trailing
//          count: blanks in a character key, zero bytes in another).
//
// Keys compare as unsigned bytes, equal keys by ascending record number.
// Character keys are the expression's text; every other key is an 8-byte
// big-endian double with the sign bit set for values >= 0 and every bit
// inverted below (dates and datetimes as Julian day numbers with the time
// as a fraction of a day). Visual FoxPro's own integer keys are 4 bytes:
// the big-endian value with its sign bit flipped.
#pragma once

#include <cstdint>

namespace zel::cdxfmt {

constexpr int32_t kBlockSize = 512;
constexpr int32_t kHeaderSize = 1024;  // index header + expression area
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Index header.
constexpr int kRoot = 0;
constexpr int kFreeList = 4;
constexpr int kVersion = 8;
constexpr int kKeyLength = 12;
constexpr int kOptions = 14;
constexpr int kSignature = 15;
constexpr int kWriterWords = 16;
constexpr int kCollationArea = 36;  // to kDescending
constexpr int kDescending = 502;
constexpr int kForOffset = 504;
constexpr int kForLength = 506;
constexpr int kKeyExprOffset = 508;
constexpr int kKeyExprLength = 510;
constexpr int kExpressionArea = 512;
constexpr int kExpressionAreaSize = 512;

constexpr uint8_t kUnique = 0x01;
constexpr uint8_t kCandidate = 0x04;
constexpr uint8_t kForClause = 0x08;
constexpr uint8_t kCompact = 0x20;
constexpr uint8_t kCompound = 0x40;
constexpr uint8_t kDirectory = 0x80;

constexpr int32_t kMaxKeyLength = 240;
constexpr int32_t kTagNameLength = 10;

// Node header.
constexpr int kAttributes = 0;
constexpr int kKeyCount = 2;
constexpr int kLeft = 4;
constexpr int kRight = 8;
constexpr uint16_t kRootNode = 0x01;
constexpr uint16_t kLeafNode = 0x02;

constexpr int kInteriorEntries = 12;

constexpr int kFreeBytes = 12;
constexpr int kRecordMask = 14;
constexpr int kDupMask = 18;
constexpr int kTrailMask = 19;
constexpr int kRecordBits = 20;
constexpr int kDupBits = 21;
constexpr int kTrailBits = 22;
constexpr int kEntryBytes = 23;
constexpr int kLeafEntries = 24;

}  // namespace zel::cdxfmt
