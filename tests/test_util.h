// Small helpers shared by the unit test suites.
#pragma once

#include <gtest/gtest.h>
#include <zeldbf/zeldbf.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "dbf_builder.h"
#include "open_table.h"

namespace testutil {

// Turns today's local date and slices of a buffer into comparable values; the year byte counts
// from 1900, so 2021 gives 121.
inline std::vector<unsigned char> today_ymd() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return {static_cast<unsigned char>(t.tm_year), static_cast<unsigned char>(t.tm_mon + 1),
            static_cast<unsigned char>(t.tm_mday)};
}

// at + n must not pass the end of b.
inline std::string bytes_at(const std::vector<unsigned char>& b, size_t at, size_t n) {
    return std::string(reinterpret_cast<const char*>(b.data()) + at, n);
}

}  // namespace testutil
