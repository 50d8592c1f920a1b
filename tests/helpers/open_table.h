// The table helper of the unit tests: a table opened through zel::cxx
// (Table::try_open, so a failed open is a code to look at, not an
// exception), with the Environment and the table object underneath at hand
// for the Environment-and-code calls the suites make. Closed at the end of
// the test, whatever the open returned.
#pragma once

#include <zeldbf/cxx.hpp>
#include <zeldbf/zeldbf.h>

#include <cstdint>
#include <string>

namespace testutil {

struct OpenTable {
    // The table object as a pointer: t.table.get(), *t.table.
    struct Base {
        zel::zeldbf* object;
        zel::zeldbf* get() const { return object; }
        zel::zeldbf& operator*() const { return *object; }
        zel::zeldbf* operator->() const { return object; }
    };

    explicit OpenTable(const std::string& path)
        : handle(zel::cxx::Table::try_open(path)),
          ev(handle.environment()),
          table{&handle.base()},
          rc(static_cast<int16_t>(handle.open_status().code)) {}
    OpenTable(const OpenTable&) = delete;
    OpenTable& operator=(const OpenTable&) = delete;

    zel::zeldbf* operator->() { return table.get(); }
    zel::zelfield* f(const char* name) { return table->field_by_name(&ev, name); }
    std::string get(const char* name) {
        const char* v = f(name)->get(&ev);
        return v ? v : "";
    }
    std::string memo(const char* name) {
        const char* v = f(name)->get_buffer(&ev);
        return v ? v : "";
    }

    zel::cxx::Table handle;
    zel::Environment& ev;
    Base table;
    int16_t rc = 0;  // what the open returned: 0, a warning, or the error
};

}  // namespace testutil
