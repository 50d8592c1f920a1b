// The field type descriptions (see zeldbf/field_types.h): one row per
// type letter, and the lookup by letter.
#include "zeldbf/field_types.h"

#include <array>
#include <cstddef>

#include "zeldbf/fields.h"

namespace zel {

namespace {

template <class T>
zelfield* make_plain(unsigned) {
    return som_new<T>();
}

// FoxPro's binary types: their class at their own length, `Other` at any other.
template <class T, unsigned kLength, class Other>
zelfield* make_binary(unsigned length) {
    if (length == kLength) return som_new<T>();
    return som_new<Other>();
}

zelfield* define_character(Environment* ev, const char* name, int16_t length, int16_t) {
    auto* f = som_new<zelcharacter>();
    f->define(ev, name, length);
    return f;
}

zelfield* define_numeric(Environment* ev, const char* name, int16_t length, int16_t decimals) {
    auto* f = som_new<zelnumeric>();
    f->define(ev, name, length, decimals);
    return f;
}

zelfield* define_float(Environment* ev, const char* name, int16_t length, int16_t decimals) {
    zelfield* f = define_numeric(ev, name, length, decimals);
    f->set_type(ev, 'F');
    return f;
}

template <class T>
zelfield* define_fixed(Environment* ev, const char* name, int16_t, int16_t) {
    auto* f = som_new<T>();
    f->define(ev, name);
    return f;
}

using P = FieldPrint;
using C = FieldCheck;
using K = FieldKey;
using S = FieldSql;
using Tr = FieldTrim;
using Sh = FieldShown;
using D = FieldDefine;

// clang-format off
// letter, class, binary length, memo, memo at another length, numeric, date, character,
// print, check, key, sql, trim, shown trim, shown, define, define_new
constexpr FieldType kTypes[] = {
    // The unknown type (row 0): its bytes as they are.
    {0, make_plain<zelfield>, 0, false, false, false, false, false,
     P::kStored, C::kAsIs, K::kBytes, S::kBytes, Tr::kBoth, Tr::kBoth, Sh::kText, D::kNone, nullptr},
    {'C', make_plain<zelcharacter>, 0, false, false, false, false, true,
     P::kStored, C::kText, K::kCharacter, S::kVarchar, Tr::kTrailing, Tr::kTrailing, Sh::kText, D::kLength,
     define_character},
    {'N', make_plain<zelnumeric>, 0, false, false, true, false, false,
     P::kNumber, C::kNumber, K::kNumber, S::kNumeric, Tr::kBoth, Tr::kBoth, Sh::kNumber, D::kLengthDecimals,
     define_numeric},
    {'F', make_plain<zelnumeric>, 0, false, false, true, false, false,
     P::kNumber, C::kNumber, K::kFloat, S::kNumeric, Tr::kBoth, Tr::kBoth, Sh::kNumber, D::kLengthDecimals,
     define_float},
    {'D', make_plain<zeldate>, 0, false, false, false, true, false,
     P::kDate, C::kDate, K::kDate, S::kDate, Tr::kBoth, Tr::kBoth, Sh::kDate, D::kFixed, define_fixed<zeldate>},
    {'L', make_plain<zellogical>, 0, false, false, false, false, false,
     P::kStored, C::kLogical, K::kLogical, S::kBoolean, Tr::kBoth, Tr::kBoth, Sh::kLogical, D::kFixed,
     define_fixed<zellogical>},
    {'M', make_plain<zelmemo>, 0, true, false, false, false, true,
     P::kStored, C::kAsIs, K::kMemo, S::kText, Tr::kNone, Tr::kNone, Sh::kText, D::kFixed, define_fixed<zelmemo>},
    // FoxPro's general and picture columns: memo columns of bytes.
    {'G', make_plain<zelmemo>, 0, true, false, false, false, false,
     P::kStored, C::kAsIs, K::kMemo, S::kBytes, Tr::kNone, Tr::kNone, Sh::kText, D::kNone, nullptr},
    {'P', make_plain<zelmemo>, 0, true, false, false, false, false,
     P::kStored, C::kAsIs, K::kMemo, S::kBytes, Tr::kNone, Tr::kNone, Sh::kText, D::kNone, nullptr},
    // Visual FoxPro's binary values; their classes print and parse their text.
    {'I', make_binary<zelinteger, 4, zelfield>, 4, false, false, false, false, false,
     P::kStored, C::kAsIs, K::kBytes, S::kInteger, Tr::kBoth, Tr::kBoth, Sh::kNumber, D::kNone, nullptr},
    {'Y', make_binary<zelcurrency, 8, zelfield>, 8, false, false, false, false, false,
     P::kStored, C::kAsIs, K::kBytes, S::kCurrency, Tr::kBoth, Tr::kBoth, Sh::kNumber, D::kNone, nullptr},
    {'T', make_binary<zeldatetime, 8, zelfield>, 8, false, false, false, true, false,
     P::kStored, C::kAsIs, K::kBytes, S::kTimestamp, Tr::kBoth, Tr::kBoth, Sh::kText, D::kNone, nullptr},
    // B: a double at 8 bytes, dBASE's binary memo column at any other length.
    {'B', make_binary<zeldouble, 8, zelmemo>, 8, false, true, false, false, false,
     P::kStored, C::kAsIs, K::kBytes, S::kDouble, Tr::kBoth, Tr::kBoth, Sh::kNumber, D::kNone, nullptr},
    // Varchar: text of up to the column's length (its length in _NullFlags).
    {'V', make_plain<zelfield>, 0, false, false, false, false, true,
     P::kStored, C::kAsIs, K::kBytes, S::kVarchar, Tr::kTrailing, Tr::kBoth, Sh::kText, D::kNone, nullptr},
    // The _NullFlags column.
    {'0', make_plain<zelfield>, 0, false, false, false, false, false,
     P::kStored, C::kAsIs, K::kBytes, S::kBytes, Tr::kBoth, Tr::kBoth, Sh::kText, D::kNone, nullptr},
};
// clang-format on

// Row of each byte value (0: the unknown type).
const std::array<unsigned char, 256> kRowOf = [] {
    std::array<unsigned char, 256> rows{};
    for (size_t i = 1; i < std::size(kTypes); ++i)
        rows[static_cast<unsigned char>(kTypes[i].letter)] = static_cast<unsigned char>(i);
    return rows;
}();

}  // namespace

const FieldType& field_type(char letter) { return kTypes[kRowOf[static_cast<unsigned char>(letter)]]; }

bool memo_column(char letter, unsigned length) {
    const FieldType& t = field_type(letter);
    return t.memo || (t.memo_otherwise && length != t.binary_length);
}

bool binary_column(char letter, unsigned length) {
    const FieldType& t = field_type(letter);
    return t.binary_length != 0 && length == t.binary_length;
}

bool typed_text_column(char letter, unsigned length) { return binary_column(letter, length) || letter == 'V'; }

bool definition_fits(char letter, bool has_length, long length, bool has_decimals, long decimals) {
    const bool length_fits = has_length && length >= 1 && length <= 255;
    switch (field_type(letter).define) {
        case FieldDefine::kLength: return length_fits && !has_decimals;
        case FieldDefine::kLengthDecimals:
            return length_fits && (!has_decimals || (decimals >= 0 && !(decimals > 0 && decimals > length - 2)));
        case FieldDefine::kFixed: return !has_length && !has_decimals;
        case FieldDefine::kNone: break;
    }
    return false;
}

}  // namespace zel
