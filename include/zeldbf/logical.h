// The value of a logical (L) column's byte. dBASE writes T or F (and Y or N
// from its input), '?' or a blank for no value; readers take the letters in
// either case. Every reader of logical bytes asks here.
#pragma once

#include <cstdint>

namespace zel {

enum class Truth : uint8_t {
    kUnknown,  // a blank, '?' or any other byte
    kTrue,     // T or Y
    kFalse,    // F or N
};

// Which letters count: either case (what files and input hold), or the
// capitals alone (what the library itself stores).
enum class LogicalCase : uint8_t { kEither, kCapitals };

constexpr Truth logical_truth(char c, LogicalCase letters = LogicalCase::kEither) {
    if (letters == LogicalCase::kEither && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'T' || c == 'Y') return Truth::kTrue;
    if (c == 'F' || c == 'N') return Truth::kFalse;
    return Truth::kUnknown;
}

}  // namespace zel
