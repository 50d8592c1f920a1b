// Writes the seeds of the NTX fuzz target: Clipper NTX files made here over
// the table of ndx_fuzz.h (character keys over one page and over several
// levels, numeric keys with negative values, date keys, a key of functions,
// a tree built by insertions, an empty tree, and copies flagged unique and
// with Harbour's signature bits, which are read but not written).
//
//   fuzz_make_ntx_seeds tests/fuzz/corpus/fuzz_ntx
#include <zeldbf/zeldbf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbf_builder.h"
#include "ndx_fuzz.h"
#include "seed_files.h"

namespace fs = std::filesystem;
using fuzz::seeds::make_index;
using fuzz::seeds::patch;

int main(int argc, char** argv) {
    const fs::path dir = fuzz::seeds::corpus_dir(argc, argv, "CORPUS_DIR");
    if (dir.empty()) return 2;
    dbftest::TempDir tmp;
    bool ok = make_index(tmp, dir / "name.ntx", "seed.ntx", "NAME") && make_index(tmp, dir / "v1_levels.ntx", "seed.ntx", "V1") &&
              make_index(tmp, dir / "amount.ntx", "seed.ntx", "AMOUNT") && make_index(tmp, dir / "day.ntx", "seed.ntx", "DAY") &&
              make_index(tmp, dir / "empty.ntx", "seed.ntx", "NAME", 0) &&
              make_index(tmp, dir / "city_inserted.ntx", "seed.ntx", "CITY", fuzz::kNdxTableRecords) &&
              make_index(tmp, dir / "functions.ntx", "seed.ntx", "UPPER(NAME)+DTOS(DAY)") &&
              make_index(tmp, dir / "unique_name.ntx", "seed.ntx", "NAME") && make_index(tmp, dir / "harbour_bits.ntx", "seed.ntx", "CITY");
    if (!ok) return 1;
    patch(dir / "unique_name.ntx", 278, "\x01");
    patch(dir / "harbour_bits.ntx", 0, "\x26");
    return 0;
}
