// NDX file layout (one B-tree over one table; all numbers little-endian).
//
// The file is a run of 512-byte blocks; block n lies at offset n * 512.
// Block 0 is the anchor, every other block is a node.
//
// Anchor (block 0):
//    0  4  root block. Only the low 16 bits count (unsigned); 0 = empty tree
//    4  4  next available block = the file's length in blocks; low 16 bits
//    8  1  reserved (TDbf marks a descending index here, 0x08)
//    9  1  key type letter: 'C' character keys, 'N' numeric keys. dBASE
//          III leaves it 0 and reads the flag at 16; TDbf reads this
//          letter and walks or searches a file without it wrongly. Written
//          from the flag at 16 whenever this library writes the anchor; a
//          0 read here is accepted
//   10  2  reserved
//   12  2  key length in bytes (8 for numeric keys)
//   14  2  most keys a node holds (this library writes 509 / entry size)
//   16  2  0 character keys, 1 numeric keys
//   18  2  entry size = key length rounded up to a multiple of 4, plus 8
//   20  3  reserved
//   23  1  unique flag (non-zero: each key at most once)
//   24 488 key expression: field names joined by "+", zero-terminated
//
// Node block:
//    0  4  keys in this node (k)
//    4  ..  entries of entry-size bytes:
//           0 4  child block (0 in a leaf)
//           4 4  table record number (0 in a branch node)
//           8 ..  key (key-length bytes, then padding)
//   A leaf holds k entries. A branch node holds k + 1: entries 1..k carry a
//   key, the highest of the subtree below it; entry k + 1 has only its child,
//   the subtree of keys above key k. A node is a branch node when the child
//   of its first entry is not 0. Bytes after the last entry carry nothing.
//
// Keys: a character key is the key fields' record bytes side by side,
// ordered by unsigned bytes; a numeric key is an IEEE 754 double (the sum
// of the key fields' values; a date field gives its Julian day number),
// ordered by value. Block numbers are 16-bit: a file holds at most 65535
// blocks, blocks are never freed.
#pragma once

#include <cstdint>

namespace zel::ndxfmt {

constexpr int32_t kBlockSize = 512;

constexpr int32_t kRootBlock = 0;
constexpr int32_t kNextAvailable = 4;
constexpr int32_t kKeyType = 9;
constexpr int32_t kKeyLength = 12;
constexpr int32_t kMaxKeys = 14;
constexpr int32_t kNumericFlag = 16;
constexpr int32_t kEntrySize = 18;
constexpr int32_t kUniqueFlag = 23;
constexpr int32_t kKeyExpression = 24;
constexpr int32_t kKeyExpressionSize = kBlockSize - kKeyExpression;  // 488

constexpr int32_t kNodeCount = 0;
constexpr int32_t kNodeHeader = 4;
constexpr int32_t kEntryChild = 0;
constexpr int32_t kEntryRecord = 4;
constexpr int32_t kEntryKey = 8;

constexpr int32_t kMaxKeyLength = 100;
constexpr int32_t kNumericKeyLength = 8;
constexpr int32_t kMaxKeyFields = 100;
// Block numbers are 16-bit; the counter of the next block never passes this.
constexpr int32_t kMaxBlocks = 65535;

constexpr int32_t entry_size_for(int32_t key_length) { return ((key_length + 3) & ~3) + 8; }
constexpr int32_t max_keys_for(int32_t entry_size) { return 509 / entry_size; }

}  // namespace zel::ndxfmt
