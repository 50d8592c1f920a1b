// DBF file layout, as the table reads and writes it (all numbers little-endian):
//
//   offset 0            DbfHeader, 32 bytes
//   offset 32           n FieldDescriptors of 32 bytes, in column order
//   offset 32 + 32n     terminator 0x0D; the descriptors end at the first
//                       descriptor that starts with it (Visual FoxPro keeps
//                       263 more bytes after it, before header length)
//   header length       the records, record 1 first, each record length bytes
//   after the last      end-of-file marker 0x1A
//
// DbfHeader:
//   0  1  version (0x03 no memo, 0x83 dBASE III memo, 0x8B dBASE IV memo)
//   1  3  date of last update: year byte, month, day. dBASE writes the
//         years since 1900 (2027 is 127), FoxPro and Visual FoxPro the year
//         of the century (2027 is 27); read as dbfread does, a byte below
//         80 as 20xx and any other as 19xx, which holds for both. All three
//         bytes 0: no date
//   4  4  record count (unsigned)
//   8  2  header length (offset of record 1), unsigned
//  10  2  record length including the deletion flag, unsigned
//  12 16  reserved / transaction / encryption bytes, kept as read
//  28  1  production index flag
//  29  3  language driver and reserved, kept as read
//
// FieldDescriptor:
//   0 11  name, NUL-padded
//  11  1  type letter (C, D, F, L, M, N; others are plain bytes)
//  12  4  reserved
//  16  1  length (unsigned)
//  17  1  decimal count; for a character column the high byte of its length
//         (length = byte 16 + 256 x byte 17, as FoxPro and Clipper write it)
//  18 14  reserved
//
// Record: byte 0 is the deletion flag (0x2A deleted, anything else live),
// then the fields in descriptor order without gaps.
#pragma once

#include <cstddef>

namespace zel::dbf {

constexpr size_t kHeaderSize = 32;
constexpr size_t kDescriptorSize = 32;

constexpr size_t kVersion = 0;
constexpr size_t kYear = 1;
constexpr size_t kMonth = 2;
constexpr size_t kDay = 3;
constexpr size_t kRecordCount = 4;
constexpr size_t kHeaderLength = 8;
constexpr size_t kRecordLength = 10;
constexpr size_t kProductionIndex = 28;

constexpr size_t kFieldType = 11;
constexpr size_t kFieldLength = 16;
constexpr size_t kFieldDecimals = 17;

constexpr unsigned char kVersionNoMemo = 0x03;
constexpr unsigned char kVersionMemo3 = 0x83;
constexpr unsigned char kVersionMemo4 = 0x8B;
// FoxPro: FoxBASE (0x02, 0xFB), FoxPro 2 with memo (0xF5), Visual FoxPro
// (0x30; 0x31 with autoincrement columns, 0x32 with varchar/varbinary).
// Visual FoxPro keeps a 263-byte backlink after the terminator, and
// descriptor byte 18 holds column flags (0x01 system, 0x02 nullable,
// 0x04 binary); header byte 28 has 0x02 set for a table with memo file.
constexpr unsigned char kVersionFoxBase = 0x02;
constexpr unsigned char kVersionFoxBasePlus = 0xFB;
constexpr unsigned char kVersionFoxMemo = 0xF5;
constexpr unsigned char kVersionVfp = 0x30;
constexpr unsigned char kVersionVfpAuto = 0x31;
constexpr unsigned char kVersionVfpVar = 0x32;
constexpr size_t kFieldFlags = 18;
constexpr size_t kLanguageDriver = 29;
constexpr size_t kVfpBacklink = 263;
constexpr unsigned char kFlagSystem = 0x01;
constexpr unsigned char kFlagNullable = 0x02;

inline bool is_visual_foxpro(unsigned char version) {
    return version == kVersionVfp || version == kVersionVfpAuto || version == kVersionVfpVar;
}
inline bool is_foxpro(unsigned char version) {
    return is_visual_foxpro(version) || version == kVersionFoxMemo || version == kVersionFoxBase ||
           version == kVersionFoxBasePlus;
}

// Bytes a column takes in the record: character columns longer than 255
// bytes keep the high byte of their length in the decimal count (FoxPro,
// Clipper); dBASE writes 0 there.
inline size_t field_length(const unsigned char* descriptor) {
    size_t n = descriptor[kFieldLength];
    if (descriptor[kFieldType] == 'C') n |= static_cast<size_t>(descriptor[kFieldDecimals]) << 8;
    return n;
}

constexpr char kDeletedFlag = '*';
constexpr char kLiveFlag = ' ';
constexpr unsigned char kTerminator = 0x0D;
constexpr unsigned char kEndOfFile = 0x1A;

// The year byte the table's flavour writes for a year given as years since
// 1900: FoxPro's year of the century, dBASE's years since 1900.
inline unsigned char year_byte(unsigned char version, int years_since_1900) {
    return static_cast<unsigned char>(is_foxpro(version) ? years_since_1900 % 100 : years_since_1900);
}
// The year a header's year byte stands for (see the layout above).
inline int year_of_byte(unsigned char byte) { return byte < 80 ? 2000 + byte : 1900 + byte; }
}  // namespace zel::dbf

namespace zel {
// Today's date as years since 1900, month, day (worked out once a day).
const unsigned char* header_date_today();
// Bytes 1 to 3 of a header image set to today's date as the image's
// version byte wants the year.
void stamp_header_date(unsigned char* header);
}  // namespace zel
