// The memory a table sort gathers its output records in: the records of
// each part of the output (at most this many bytes) are read in file order.
// A setting of the process, for tests of sorts made in several parts.
#pragma once

#include <cstddef>

namespace zel {

void set_sort_gather_budget(size_t bytes);
size_t sort_gather_budget();

}  // namespace zel
