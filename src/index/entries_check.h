// The step of an index check that pairs the tree's entries with the table's
// records, shared by the single-tree formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel::index {

// Per record 1..count, the position of its entry among `records` (the
// record numbers of the entries in tree order; -1 for a record without
// one). An entry that names no record of the table, or a record that has
// one already, is reported through note(text) and left out.
template <class Note>
std::vector<int64_t> entries_by_record(const std::vector<int32_t>& records, int32_t count, Note&& note) {
    std::vector<int64_t> entry_of(static_cast<size_t>(count > 0 ? count : 0) + 1, -1);
    for (size_t i = 0; i < records.size(); ++i) {
        const int32_t r = records[i];
        if (r < 1 || r > count) {
            note("entry " + std::to_string(i + 1) + " names record " + std::to_string(r) + " of " +
                 std::to_string(count));
            continue;
        }
        if (entry_of[static_cast<size_t>(r)] >= 0) {
            note("record " + std::to_string(r) + " has more than one entry");
            continue;
        }
        entry_of[static_cast<size_t>(r)] = static_cast<int64_t>(i);
    }
    return entry_of;
}

}  // namespace zel::index
