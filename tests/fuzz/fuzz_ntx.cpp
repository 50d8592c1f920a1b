// Fuzz target for Clipper NTX files: the input is an index file (header and
// pages) over the fixed table of ndx_fuzz.h. The index is attached read-only
// and searched and walked in key order both ways; then attached for writing,
// searched, walked, appended to, updated, deleted from, checked, changed by
// a second table object and walked and changed again, packed and checked
// again; and finally its tree is walked without a table. Whatever the
// bytes, every operation must return; the sanitizers catch the rest.
#include <cstdint>
#include <string>
#include <vector>

#include "index_fuzz.h"
#include "zeldbf/ntx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::run_single_index<zel::ntxfile, zel::ntx>(data, size, "i.ntx");
}
