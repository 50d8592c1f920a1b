// Key expressions: the one grammar of dBASE key expressions, the tree it
// reads them into, the binding of an index's fields to a table (one rule
// table per format and step) and the key builder.
//
// The grammar: operands joined by "+"; an operand is a field name, quoted
// text ('..' or ".."), an expression in parentheses, or a function over an
// expression:
//   UPPER(c) LOWER(c)     c in upper / lower case
//   TRIM(c) RTRIM(c)      c without trailing blanks; LTRIM(c): leading;
//   ALLTRIM(c)            both
//   DTOS(d)               a date as YYYYMMDD (a date field's bytes)
//   STR(n[,len[,dec]])    n right-aligned in len characters (10) with dec
//                         decimals (0), rounded; "*" * len when it does not fit
//   SUBSTR(c,start[,len]) len characters (all the rest) from start (from 1)
//   LEFT(c,len)           the first len characters
// Names and functions in any letter case, blanks anywhere between tokens;
// name bytes past ASCII count as letters (names in a table's code page).
//
// The indexes build keys from a part of it only: terms that are a field or
// UPPER, DTOS, STR, SUBSTR or LEFT over a term, the numbers up to 1000 (the
// rest of the grammar reads as "not understood"). A key of numeric fields
// alone (no function) is their sum; every other key is its terms'
// characters side by side. The SQL export maps the whole tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zeldbf/field_types.h"
#include "zeldbf/frame.h"

namespace zel {
class zeldbf;
class zelfield;
}  // namespace zel

namespace zel::index {

// Where reading an expression stopped, kept on the node it stopped in (the
// tree read so far stays whole, so each reader of the tree can say what it
// meets first in its own order).
enum class KeyFault : uint8_t {
    kNone,
    kOperand,          // nothing readable where an operand belongs (`at`: the byte, 0 at the end)
    kExpected,         // `at` (')' or ',') expected
    kNumber,           // a whole number expected
    kUnterminated,     // quoted text without its closing quote
    kJoin,             // a byte other than '+' (`at`) after an operand at the top
    kAlias,            // "->" after a name
    kUnknownFunction,  // a function of no known name (read up to the end of its operand)
};

struct KeyNode {
    enum class Kind : uint8_t {
        kField,
        kUpper,
        kDtos,
        kStr,
        kSubstr,
        kLeft,
        kConcat,
        kLower,
        kTrim,
        kRtrim,
        kLtrim,
        kAlltrim,
        kFunction,  // a function of no known name
        kLiteral,   // quoted text
        kGroup,     // an expression in parentheses
        kMissing,   // no operand where one belongs
    };
    Kind kind = Kind::kField;
    std::string name;           // kField and the functions: the name as written; kLiteral: the text
    int32_t a = 0;              // STR: length; SUBSTR: start; LEFT: length
    int32_t b = 0;              // STR: decimals; SUBSTR: length (0: the rest)
    uint8_t numbers = 0;        // whole numbers written after the operand
    KeyFault fault = KeyFault::kNone;
    char at = '\0';             // the fault's byte
    std::vector<KeyNode> args;  // the operand (one), or the operands of kConcat
};

// Reads `text` into `out`, a kConcat of the top-level operands; false when
// it stops early, the fault on the node it stopped in.
bool parse_key_expression(const char* text, KeyNode* out);

// What a binding step may meet, and the code and message each format gives
// it at that step (one table per format: NDX and MDX, open and define).
enum class KeyProblem : uint8_t {
    kUnknownField,   // a name the table has no field of (%s: the name)
    kMemoField,
    kLogicalField,
    kFloatField,
    kTooManyFields,  // more terms than an index keeps
    kFieldTooLong,   // a field longer than a key (255)
    kKeyTooLong,     // terms adding up to more than 255 characters
    kCount
};

struct KeyRule {
    int16_t code;      // 0: allowed; kRefuse: the format's refusal (5030)
    const char* text;  // message (printf, the piece as %s where it names one)
};

struct KeyRules {
    KeyRule rule[static_cast<int>(KeyProblem::kCount)];
    bool skip_empty_terms;  // "A++B" and a trailing "+" name nothing
    bool trim_names;        // blanks after a field name are dropped
};

constexpr int16_t kRefuse = -1;

// The NDX and MDX tables, for opening an existing index and for defining one.
extern const KeyRules kNdxOpenRules;
extern const KeyRules kNdxDefineRules;
extern const KeyRules kMdxOpenRules;
extern const KeyRules kMdxDefineRules;

// One term bound to a field of the table.
struct KeyTerm {
    zelfield* field = nullptr;
    char type = 'C';          // the field's type letter (field_type gives what a key may do with it)
    int32_t length = 0;       // the field's length
    char* data = nullptr;     // the field's bytes in the table's record buffer
    const KeyNode* node = nullptr;  // the term's tree (a function over the field), or its field node
    int32_t key_length = 0;   // characters this term adds to a character key
    bool plain = true;        // the field itself, no function
};

class KeyExpression {
public:
    // Parses and binds. 0, or the code of the first problem the rules name
    // (raised through `raise`, which the index formats); a tree this library
    // cannot build keys from gives 0 with understood() false.
    using Raise = int16_t (*)(void* ctx, int16_t code, const char* text, const char* piece);
    int16_t bind(Environment* ev, const char* text, zeldbf* table, const KeyRules& rules, Raise raise, void* ctx);

    bool understood() const { return understood_; }
    const std::string& why() const { return why_; }
    const KeyNode& tree() const { return tree_; }
    const std::vector<KeyTerm>& terms() const { return terms_; }
    // Every term a field alone.
    bool plain() const;
    // Characters of a character key: the terms' key lengths added up.
    int32_t key_length() const;
    // A character key from the record buffer: key_length() bytes.
    void build(unsigned char* out) const;
    // The same from a copy of a record (`length` bytes at `record`) laid out
    // as the record buffer at `bound` that the terms are bound to.
    void build(unsigned char* out, const char* record, const char* bound, size_t length) const;

private:
    KeyNode tree_;
    std::vector<KeyTerm> terms_;
    bool understood_ = false;
    std::string why_;
};

// Where a field's bytes bound into the record buffer at `bound` (`length`
// bytes) sit in a copy of a record at `record`; `data` itself when it is not
// inside that buffer or no copy is given.
inline const char* rebased(const char* data, const char* record, const char* bound, size_t length) {
    if (!record || !data || !bound) return data;
    const auto p = reinterpret_cast<uintptr_t>(data), base = reinterpret_cast<uintptr_t>(bound);
    if (p < base || p - base >= length) return data;
    return record + (p - base);
}

}  // namespace zel::index
