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

namespace testutil {

// An open table that is closed and freed at the end of the test.
struct OpenTable {
    zel::Environment ev;
    std::unique_ptr<zel::zeldbf> table = std::make_unique<zel::zeldbf>();
    // Keeps the result of Open, since a constructor cannot return it. Tests check it before they
    // use the table.
    int16_t rc = 0;
    explicit OpenTable(const std::string& path) { rc = table->Open(&ev, path.c_str()); }
    // Runs before the members are destroyed, so ev and the table object still exist while Close
    // works.
    ~OpenTable() { table->Close(&ev); }
    zel::zeldbf* operator->() { return table.get(); }
    zel::zelfield* f(const char* name) { return table->field_by_name(&ev, name); }
    std::string get(const char* name) {
        // A null result from get becomes an empty string, so tests can compare without a null
        // check.
        const char* v = f(name)->get(&ev);
        return v ? v : "";
    }
    std::string memo(const char* name) {
        const char* v = f(name)->get_buffer(&ev);
        return v ? v : "";
    }
};

inline std::vector<unsigned char> today_ymd() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    // tm_year counts from 1900 and tm_mon from 0, hence the added 1 for the month alone.
    return {static_cast<unsigned char>(t.tm_year), static_cast<unsigned char>(t.tm_mon + 1),
            static_cast<unsigned char>(t.tm_mday)};
}

inline std::string bytes_at(const std::vector<unsigned char>& b, size_t at, size_t n) {
    // Passing the length keeps zero bytes inside the range. The caller must ensure that at + n
    // stays within b.
    return std::string(reinterpret_cast<const char*>(b.data()) + at, n);
}

}  // namespace testutil
