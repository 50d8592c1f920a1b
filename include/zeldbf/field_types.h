// Field types: one description per type letter of a field descriptor, the
// one place that says what a column of that type is made of, how its value
// prints, how an import judges its text, what a key may do with it, what
// it becomes in SQL and how a table listing shows it.
//
// The letters described are dBASE's C N F D L M and FoxPro's I Y T B V G P
// and 0 (the _NullFlags column). Any other letter gets the description of
// an unknown type: a plain zelfield whose bytes are taken as they are.
#pragma once

#include <cstdint>

#include "zeldbf/export.h"

namespace zel {

class Environment;
class zelfield;

// How print_field (and so delimited export) writes a value.
enum class FieldPrint : uint8_t {
    kStored,  // the stored text up to its terminator
    kNumber,  // "%ld" of its whole value without decimals, "%f" with them
    kDate,    // "%8.8ld" of its value, cut to 8 characters
};

// How a checked import and put_checked judge a value's text.
enum class FieldCheck : uint8_t {
    kText,     // cut or refused at the field's length (in the code page when the table converts text)
    kNumber,   // a plain decimal number, right-aligned with the field's decimals; blank stays blank
    kDate,     // YYYYMMDD or YYYY-MM-DD; blank and 00000000 stay as they are
    kLogical,  // one of T F Y N ? in either case; blank stays blank
    kAsIs,     // taken as it is (memo texts; put_text parses FoxPro's typed values)
};

// What a key expression may do with a field.
enum class FieldKey : uint8_t {
    kCharacter,  // its bytes; the operand of UPPER, SUBSTR and LEFT
    kNumber,     // a term of a numeric key; the operand of STR
    kFloat,      // as kNumber, but refused where a format refuses float fields
    kDate,       // 8 characters; a term of a date key; the operand of DTOS
    kLogical,    // refused where a format refuses logical fields
    kMemo,       // refused where a format refuses memo fields
    kBytes,      // its bytes in a character key, the operand of no function
};

// The SQL column a field becomes (the length may still turn it into bytes).
enum class FieldSql : uint8_t {
    kBytes,    // the stored bytes (bytea / blob)
    kVarchar,  // varchar(length), text when longer than a varchar holds
    kNumeric,  // integer, bigint or numeric by length and decimals
    kDate,
    kBoolean,
    kText,       // memo text
    kInteger,    // 4-byte binary integer
    kCurrency,   // 8-byte count of ten-thousandths: numeric(19,4)
    kTimestamp,  // 8-byte Julian day and milliseconds
    kDouble,     // 8-byte IEEE double
};

// How the value's text is trimmed in CSV (export_csv and zdbf dump --csv).
enum class FieldTrim : uint8_t {
    kNone,      // memo texts as they are
    kTrailing,  // trailing blanks off: the column's text may begin with blanks
    kBoth,      // leading and trailing blanks off
};

// What zdbf dump --json makes of a value's trimmed text.
enum class FieldShown : uint8_t {
    kText,     // a string
    kNumber,   // a number (null when blank)
    kDate,     // "YYYY-MM-DD" (null when blank or 00000000)
    kLogical,  // true, false, or null
};

// How a new column of the type is defined (zdbf create's NAME:TYPE[:LEN[:DEC]]).
enum class FieldDefine : uint8_t {
    kNone,            // not one a new dBASE table is made with
    kLength,          // a length of 1 to 255, no decimals
    kLengthDecimals,  // a length of 1 to 255 and decimals up to length - 2
    kFixed,           // neither: the type has its own length
};

struct FieldType {
    char letter;  // the descriptor's letter (0: the unknown type)
    // A new, unbound field of the column's class (the caller owns it):
    // FoxPro's binary types take one length (binary_length) only; a B
    // column of another length is a binary memo column, an I, Y or T one a
    // plain zelfield.
    zelfield* (*make)(unsigned length);
    uint8_t binary_length;  // I: 4, Y T B: 8; 0 any
    bool memo;              // the record holds a memo file reference
    bool memo_otherwise;    // B: a memo column when its length is not binary_length
    bool numeric;           // stored as a decimal number's text (N F)
    bool date;              // a calendar date (D) or date and time (T)
    bool character;         // text of the table's code page (C V M)
    FieldPrint print;
    FieldCheck check;
    FieldKey key;
    FieldSql sql;
    FieldTrim trim;        // CSV export's trimming (zdbf's own is `shown_trim`)
    FieldTrim shown_trim;  // zdbf dump's trimming of a non-memo value
    FieldShown shown;
    FieldDefine define;
    // A new column of the type (the caller owns it), defined with its name
    // and the length and decimals `define` asks for; null for kNone.
    zelfield* (*define_new)(Environment* ev, const char* name, int16_t length, int16_t decimals);
};

// The description of a type letter (the unknown type's for any other letter).
ZELDBF_API const FieldType& field_type(char letter);
// True when a column with this descriptor letter and length is a memo column.
ZELDBF_API bool memo_column(char letter, unsigned length);
// True when a column with this descriptor letter and length holds one of
// FoxPro's binary values (I at 4 bytes, Y, T and B at 8): its class
// (zelinteger, zelcurrency, zeldatetime, zeldouble) reads and prints it.
ZELDBF_API bool binary_column(char letter, unsigned length);
// True when the column's text is made by its class rather than being its
// stored bytes, whatever the code page: the binary columns and V columns.
ZELDBF_API bool typed_text_column(char letter, unsigned length);
// True when a new column of the type may be defined with this length and
// these decimals, each given or not (as `define` of its row asks): a
// length of 1 to 255 alone, or with decimals of 0 to length - 2 (0 for a
// length of 1), or neither for a type of its own length. False for a type
// no new table is made with.
ZELDBF_API bool definition_fits(char letter, bool has_length, long length, bool has_decimals, long decimals);

}  // namespace zel
