// The COPY text of the common columns written straight from the record's
// bytes into the script's buffer: character text that needs no conversion,
// numbers, dates and logicals of columns that cannot be null. Every value
// it writes is byte for byte what sql_value and the general COPY writer give
// for it; a value it does not handle (text with bytes past ASCII, a damaged
// number or date, any other column) is left to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zeldbf/sql.h"

namespace zel::sqlx {

class CopyText {
public:
    CopyText(Environment* ev, zeldbf& table, const std::vector<SqlColumn>& columns);
    // Bytes column `i` may need at most (the room to give write()).
    size_t room(size_t i) const { return columns_[i].room; }
    // Writes the current record's value of column `i` at `out`: the bytes
    // written, or kGeneral when the general path must write it.
    size_t write(size_t i, char* out) const;
    static constexpr size_t kGeneral = SIZE_MAX;

private:
    enum class Kind : uint8_t { kGeneral, kText, kInteger, kDecimal, kDate, kLogical };
    struct Column {
        Kind kind = Kind::kGeneral;
        zelfield* field = nullptr;
        size_t length = 0;
        bool int32 = false;      // integer column: the value must fit 32 bits
        int int_digits = 0;      // decimal column: digits before the point it holds
        size_t room = 0;
    };
    // The kText, number (kInteger, kDecimal) and kDate forms of write().
    size_t write_text(const char* raw, size_t n, char* out) const;
    static size_t write_number(const Column& c, const char* raw, size_t n, char* out);
    static size_t write_date(const char* raw, char* out);
    Environment* ev_;
    std::vector<Column> columns_;
    // Character bytes below 0x80 the table's text conversion leaves as they
    // are (all of them when it converts nothing).
    bool ascii_kept_[128] = {};
    // Each byte of character text: copied, escaped, or for the general path.
    static constexpr uint8_t kPlain = 0, kEscaped = 1, kOther = 2;
    uint8_t byte_class_[256] = {};
    bool printable_kept_ = false;  // every byte from 0x20 to 0x7E is kept
};

}  // namespace zel::sqlx
