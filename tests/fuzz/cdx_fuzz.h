// The FoxPro table the CDX fuzz target puts its input beside (as the
// table's structural CDX), shared with the program that writes that target's
// seeds: the table of ndx_fuzz.h as a FoxPro 2 table with byte 28 set, and
// two more columns, KEY_NAME C 50 (the key of a Visual FoxPro file among
// the seeds) and OK L.
#pragma once

#include <string>

#include "ndx_fuzz.h"

namespace fuzz {

inline dbftest::Table cdx_fuzz_table() {
    dbftest::Table t = ndx_fuzz_table();
    t.version = 0xF5;
    t.production_flag = 1;
    t.fields.push_back({"KEY_NAME", 'C', 50});
    t.fields.push_back({"OK", 'L', 1});
    for (size_t i = 0; i < t.records.size(); ++i) {
        t.records[i].push_back(i % 6 == 0 ? "" : "key " + std::to_string(i % 37));
        t.records[i].push_back(i % 3 == 0 ? "T" : i % 3 == 1 ? "F" : "?");
    }
    return t;
}

}  // namespace fuzz
