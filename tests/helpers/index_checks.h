// The check the index suites run after every change: each index of a table
// against the table's records.
#pragma once

#include <zeldbf/zeldbf.h>

#include <string>

namespace testutil {

// "" when every index of `table` passes its check, else the name of the
// first that does not and its report.
inline std::string check_all(zel::Environment* ev, zel::zeldbf& table) {
    for (int i = 0; i < table.index_count(); ++i) {
        std::string report;
        if (!table.index_at(i)->check(ev, &table, &report))
            return std::string(table.index_at(i)->get_dosname(ev)) + ": " + report;
    }
    return "";
}

// The same for a test's open table: anything holding an Environment `ev`
// and a pointer `table` to the zeldbf.
template <class Open>
    requires requires(Open& t) {
        t.ev;
        *t.table;
    }
std::string check_all(Open& t) {
    return check_all(&t.ev, *t.table);
}

}  // namespace testutil
