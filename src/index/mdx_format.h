// MDX file layout (the tags of one table in one file; all numbers little-endian).
//
// The file is addressed in 512-byte units: block n lies at offset n * 512.
// Every tag header and every node takes one block of block_bytes bytes
// (1024 here) and blocks are allocated block_units units apart (2 here).
// Units 0 to 3 hold the file header and the tag table; block 4 is the first
// that can be allocated. Blocks are never freed.
//
// File header (bytes 0 to 63; 64 to 511 are zero):
//    0  1  version (2)
//    1  3  creation date: years since 1900, month, day (as TDbf writes it)
//    4 16  data name: the table's base name, upper case, NUL-padded
//   20  2  block_units: units per block (2)
//   22  2  block_bytes: bytes moved per block (1024)
//   24  1  production flag (1)
//   25  1  tag slots declared (48)
//   26  1  tag entry length (32)
//   28  2  tag count
//   31  1  0x1B
//   32  4  next_block: the next free unit; the file ends at next_block * 512
//   44  3  update date, the same form: set when the file is created and
//          when a tag is added, dropped or rebuilt (TDbf sets both dates
//          when it writes a new file, and neither on appends)
//   48  4  25
//   52  4  1
//
// Tag table: a 32-byte lead-in at 512, then descriptor i at 544 + 32 * i.
// Descriptors 0 to 46 end below block 4: a file holds at most 47 tags.
// Descriptor (32 bytes):
//    0  4  header block of the tag
//    4 11  tag name, upper case, NUL-terminated (at most 10 characters)
//   15  1  key format 0x10
//   17  1  forward thread (set on the descriptor two slots back when a tag
//          is added: the slot number of the new tag)
//   18  1  backward thread: slot - 1 (0xFF for slot 0)
//   19  1  0x02
//   20  1  key type ('C' or 'N')
//
// Tag header (first 256 bytes of its block):
//    0  4  root block, 0 = no keys yet
//    4  4  tag size: grows by block_units * block_bytes per node allocated
//    8  1  key flags: as dBASE IV writes them 0x08 descending, 0x40 unique,
//          0x10 base value of a character tag; in this library's real-keyed
//          tags 0x08 defined, 0x02 unique keys (mdx.cpp tells them apart)
//    9  1  key type: 'C' character; 'N' numeric, 12-byte BCD keys
//          (index/bcd.h) or, in real-keyed tags, 8-byte doubles; 'D' date, the
//          Julian day number as an 8-byte double (2440588 = 1970-01-01)
//   11  1  0x1B
//   12  2  key length (12 or 8 for 'N', 8 for 'D')
//   14  2  keys per node = (block_bytes - 8) / item length
//   18  2  item length = key length rounded up to a multiple of 4, + 4
//   20  2  2
//   23  1  1 beside the unique flag (real-keyed tags: always 1)
//   24 220 key expression (field names joined by "+"), NUL-terminated;
//          readers take at most 100 characters
//  244  4  00 00 01 00
//  248  4  next_block when the tag was defined or last rebuilt
//  252  4  root block then
//
// Node block (block_bytes bytes):
//    0  4  keys in this node (k)
//    4  4  link: 0 in a leaf; in a branch node its leftmost child (the
//          number of entry 1)
//    8  ..  entries of item-length bytes: a 32-bit number (a record number
//           in a leaf, a child block in a branch node), then the key
//   A leaf holds k entries; a branch node k + 1, the last one a child
//   alone (the keys above key k). A branch key is the highest key below it.
//   A branch is told by that last child (non-zero; a leaf leaves the slot
//   after its last key zero): other writers leave the link word zero.
#pragma once

#include <cstdint>

namespace zel::mdxfmt {

constexpr int32_t kUnit = 512;
constexpr int32_t kHeaderSize = 64;
constexpr int32_t kFirstBlock = 4;
constexpr int32_t kMaxTags = 47;

// File header.
constexpr int32_t kVersion = 0;
constexpr int32_t kCreationDate = 1;
constexpr int32_t kDataName = 4;
constexpr int32_t kDataNameSize = 16;
constexpr int32_t kBlockUnits = 20;
constexpr int32_t kBlockBytes = 22;
constexpr int32_t kProductionFlag = 24;
constexpr int32_t kTagSlots = 25;
constexpr int32_t kTagEntryLength = 26;
constexpr int32_t kTagCount = 28;
constexpr int32_t kConstant1B = 31;
constexpr int32_t kNextBlock = 32;
constexpr int32_t kUpdateDate = 44;
constexpr int32_t kConstant25 = 48;
constexpr int32_t kConstant1 = 52;

// Tag table.
constexpr int32_t kLeadIn = 512;
constexpr int32_t kLeadInSize = 32;
constexpr int32_t kDescriptorBase = 544;
constexpr int32_t kDescriptorSize = 32;
constexpr int32_t kDescHeaderBlock = 0;
constexpr int32_t kDescName = 4;
constexpr int32_t kDescNameSize = 11;
constexpr int32_t kDescKeyFormat = 15;
constexpr int32_t kDescForwardThread = 17;
constexpr int32_t kDescBackwardThread = 18;
constexpr int32_t kDescConstant2 = 19;
constexpr int32_t kDescKeyType = 20;
constexpr int32_t kMaxTagName = 10;

// Tag header.
constexpr int32_t kTagHeaderSize = 256;
constexpr int32_t kRoot = 0;
constexpr int32_t kTagSize = 4;
constexpr int32_t kKeyFlags = 8;
constexpr int32_t kKeyType = 9;
constexpr int32_t kHeader1B = 11;
constexpr int32_t kKeyLength = 12;
constexpr int32_t kMaxKeys = 14;
constexpr int32_t kItemLength = 18;
constexpr int32_t kHeaderWord2 = 20;
constexpr int32_t kHeaderByte1 = 23;
constexpr int32_t kExpression = 24;
constexpr int32_t kExpressionSize = 220;
constexpr int32_t kExpressionUsed = 100;
constexpr int32_t kHeaderWord10000 = 244;
constexpr int32_t kNextBlockCopy = 248;
constexpr int32_t kRootCopy = 252;
// Key flags, real-keyed tags of this library: 0x08 defined, 0x02 unique.
constexpr unsigned char kFlagDefined = 0x08;
constexpr unsigned char kFlagUnique = 0x02;
// Key flags as dBASE IV and every other reader takes them: 0x08
// descending, 0x40 unique (byte 23 = 1 beside it), 0x10 the base value of
// a character tag.
constexpr unsigned char kFlagDescending = 0x08;
constexpr unsigned char kFlagBase = 0x10;
constexpr unsigned char kFlagDbaseUnique = 0x40;

// Node block.
constexpr int32_t kNodeCount = 0;
constexpr int32_t kNodeLink = 4;
constexpr int32_t kNodeHeader = 8;
constexpr int32_t kItemNumber = 0;
constexpr int32_t kItemKey = 4;

constexpr int32_t kMaxKeyLength = 100;
constexpr int32_t kNumericKeyLength = 8;
constexpr int32_t kBcdKeyLength = 12;
// Geometry accepted from a file: a block holds at least a node header and
// two entries, and at most 32 units of 512 bytes.
constexpr int32_t kMaxBlockUnits = 32;
constexpr int32_t kMaxBlockBytes = kMaxBlockUnits * kUnit;
// Units are numbered in 32 bits; the counter stays below this.
constexpr int64_t kMaxUnits = 0x7FFFFFFF;

constexpr int32_t item_length_for(int32_t key_length) { return ((key_length + 3) & ~3) + 4; }
constexpr int32_t descriptor_offset(int32_t slot) { return kDescriptorBase + slot * kDescriptorSize; }

}  // namespace zel::mdxfmt
