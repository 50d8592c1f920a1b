// Clipper NTX layout (one B-tree over one table, as Clipper and Harbour's
// DBFNTX write it; all numbers little-endian).
//
// The file is a run of 1024-byte pages; page offsets are byte offsets
// (multiples of 1024). The page at 0 is the header, every other page a node.
//
// Header (page 0):
//    0  2  signature: 6 (Clipper); Harbour sets higher bits for its own
//          extensions, which this library reads but does not write
//    2  2  version: counts changes (writers add 1 when they change the file)
//    4  4  root page offset
//    8  4  first free page offset (0: none): pages a writer freed
//   12  2  item size = key size + 8
//   14  2  key size
//   16  2  decimals of a numeric key
//   18  2  most items a page holds (even)
//   20  2  half page = most items / 2 (fewest items a page other than the
//          root keeps)
//   22 256 key expression, zero-terminated
//  278  1  unique flag (non-zero: one entry per key, the first record's)
//  279  1  reserved
//  280  1  descending flag (Harbour)
//  282 256 FOR condition (Harbour), zero-terminated
//
// Node page:
//    0  2  item count n
//    2  ..  most items + 1 item offsets (2 each), offsets within the page;
//           the items follow in any order, the table gives key order
//   an item: 0 4 left page offset (0 in a leaf)
//            4 4 table record number
//            8 ..  key (key-size bytes)
//   Items 0 .. n - 1 are entries; item n holds only the page to the right
//   of the last key. Unlike dBASE's trees every entry is held once: an
//   entry in a branch page is a record of its own, ordered after every
//   entry of its left page and before every entry of the page after it.
//   Walking the tree in order (left page, entry, ..., the last page) gives
//   the keys ascending, equal keys by record number.
//
// Keys: a character key is the key expression's bytes, compared as unsigned
// bytes; a date key is its YYYYMMDD text (blanks for an empty date); a
// numeric key is the text of its value, as wide as the field, with the
// field's decimals and leading zeros ("0001234.50"), and for a negative
// value every digit d of that text (of the absolute value) written as
// chr(0x2C - d), so that negative keys sort below positive ones and larger
// magnitudes below smaller.
#pragma once

#include <cstdint>

namespace zel::ntxfmt {

constexpr int32_t kPageSize = 1024;

constexpr int32_t kSignature = 0;
constexpr int32_t kVersion = 2;
constexpr int32_t kRoot = 4;
constexpr int32_t kFreePage = 8;
constexpr int32_t kItemSize = 12;
constexpr int32_t kKeySize = 14;
constexpr int32_t kDecimals = 16;
constexpr int32_t kMaxItems = 18;
constexpr int32_t kHalfPage = 20;
constexpr int32_t kKeyExpression = 22;
constexpr int32_t kKeyExpressionSize = 256;
constexpr int32_t kUnique = 278;
constexpr int32_t kDescending = 280;
constexpr int32_t kForExpression = 282;
constexpr int32_t kForExpressionSize = 256;

constexpr uint16_t kClipperSignature = 6;

constexpr int32_t kItemCount = 0;
constexpr int32_t kOffsets = 2;
constexpr int32_t kItemLeft = 0;
constexpr int32_t kItemRecord = 4;
constexpr int32_t kItemKey = 8;

constexpr int32_t kMaxKeySize = 196;
constexpr int32_t kMaxDepth = 32;

// Most items a page of that item size holds, as Clipper and Harbour set it:
// the offset table and the items (one more than the entries) fill the page,
// rounded down to an even count.
constexpr int32_t max_items_for(int32_t item_size) { return ((kPageSize - 2) / (item_size + 2) - 1) & ~1; }

}  // namespace zel::ntxfmt
