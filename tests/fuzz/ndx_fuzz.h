// The table the NDX fuzz target attaches its input to, shared with the
// program that writes that target's seeds. Its columns cover the key shapes
// an NDX file can name: character keys of one and of several fields, a
// numeric key, a date column (character keys, or dBASE's numeric Julian day
// keys), and the columns of the fixtures' indexes (V1 C 78 and
// FIELD1 N 10). Values repeat, so that equal keys span leaves.
#pragma once

#include <string>
#include <vector>

#include "dbf_builder.h"

namespace fuzz {

constexpr int kNdxTableRecords = 120;

inline dbftest::Table ndx_fuzz_table() {
    static const char* const names[] = {"alpha", "beta", "gamma", "delta", "alpha", "", "zeta", "Alpha", "eta", "beta"};
    static const char* const cities[] = {"Bern", "Oslo", "Rome", "Bern", "Lima"};
    dbftest::Table t;
    t.fields = dbftest::schema("NAME C 10, CITY C 6, AMOUNT N 8.2, DAY D, V1 C 78, FIELD1 N 10");
    for (int i = 0; i < kNdxTableRecords; ++i) {
        const int j = (i * 7) % kNdxTableRecords;
        std::string amount = i % 9 == 0 ? "" : std::to_string((j % 23) - 5) + ".25";
        std::string day = i % 11 == 0 ? "" : "2026" + std::string(j % 12 < 9 ? "0" : "") + std::to_string(j % 12 + 1) + "15";
        std::string v1 = std::string(names[i % 10]) + " " + std::to_string(j / 3);
        t.records.push_back({std::string(names[i % 10]) + (i % 4 == 0 ? "" : std::to_string(j % 5)),
                             cities[i % 5], amount, day, v1, std::to_string(j % 40)});
    }
    t.deleted.assign(static_cast<size_t>(kNdxTableRecords), false);
    t.deleted[3] = t.deleted[50] = true;
    return t;
}

}  // namespace fuzz
