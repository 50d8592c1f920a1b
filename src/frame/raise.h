// Formatting an error message and raising it, for the classes whose fail or
// raise routines take a printf format.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "zeldbf/frame.h"

namespace zel::frame {

// Formats `fmt` with `args` into `buffer` (`size` bytes, the text cut short
// to fit), records it in `ev` with `code` as raise_error does, and returns
// `code`. The text stays in `buffer`, where a class keeps its last message.
int32_t raise_formatted(Environment* ev, int32_t code, char* buffer, size_t size, const char* fmt, va_list args)
    __attribute__((format(printf, 5, 0)));

}  // namespace zel::frame
