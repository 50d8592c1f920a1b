// Writes the seeds of the NDX fuzz target: indexes made here over the table
// of ndx_fuzz.h (character keys of one field over a few leaves, 78-byte keys
// over three levels, a key of two fields, numeric and date keys, a tree built
// by insertions, an empty tree, a unique index, a dBASE-style numeric index
// over the date column, a chain of nodes deeper than a tree may be, leaves
// holding the largest record number, a key of dBASE functions and one of a
// function not built here) and copies of the fixtures' NDX files (from
// tests/fixtures, or the directory given as second argument).
//
//   fuzz_make_ndx_seeds tests/fuzz/corpus/fuzz_ndx [FIXTURE_DIR]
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
    const fs::path dir = fuzz::seeds::corpus_dir(argc, argv, "CORPUS_DIR [FIXTURE_DIR]");
    if (dir.empty()) return 2;
    dbftest::TempDir tmp;
    bool ok = make_index(tmp, dir / "name.ndx", "seed.ndx", "NAME") && make_index(tmp, dir / "v1_levels.ndx", "seed.ndx", "V1") &&
              make_index(tmp, dir / "name_city.ndx", "seed.ndx", "NAME+CITY") && make_index(tmp, dir / "amount.ndx", "seed.ndx", "AMOUNT") &&
              make_index(tmp, dir / "day_char.ndx", "seed.ndx", "DAY") && make_index(tmp, dir / "empty.ndx", "seed.ndx", "NAME", 0) &&
              make_index(tmp, dir / "city_inserted.ndx", "seed.ndx", "CITY", fuzz::kNdxTableRecords) &&
              make_index(tmp, dir / "unique_name.ndx", "seed.ndx", "NAME") && make_index(tmp, dir / "day_julian.ndx", "seed.ndx", "FIELD1") &&
              make_index(tmp, dir / "functions.ndx", "seed.ndx", "UPPER(NAME)+DTOS(DAY)+STR(AMOUNT,9,2)+SUBSTR(CITY,2,3)");
    if (!ok) return 1;
    patch(dir / "unique_name.ndx", 23, "\x01");
    // A numeric index whose key field is the date column: keys are then
    // taken as Julian day numbers (the tree's own keys are FIELD1's values).
    patch(dir / "day_julian.ndx", 24, std::string("DAY\0", 4));
    // A key of dBASE functions, and the same tree under a function this
    // library does not build (read, never written).
    std::error_code ignored;
    fs::copy_file(dir / "functions.ndx", dir / "unknown_function.ndx", fs::copy_options::overwrite_existing, ignored);
    patch(dir / "unknown_function.ndx", 24, std::string("LOWER(NAME)+DAY\0", 16));
    // A chain of branch nodes without keys, deeper than any tree is read.
    {
        auto anchor = dbftest::read_file((dir / "name.ndx").string());
        const uint32_t chain = 34;
        std::vector<unsigned char> bytes(512 * (chain + 2), 0);
        std::copy(anchor.begin(), anchor.begin() + 512, bytes.begin());
        auto put32 = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
        };
        put32(0, 1);
        put32(4, chain + 2);
        for (uint32_t b = 1; b <= chain; ++b) put32(512 * b + 4, b + 1);
        const size_t leaf = 512 * (chain + 1);
        put32(leaf, 1);
        put32(leaf + 8, 1);
        std::memcpy(&bytes[leaf + 12], "alpha     ", 10);
        dbftest::write_file((dir / "deep_chain.ndx").string(), bytes);
    }
    // The largest record number in the first entry of every leaf, under a
    // key expression no table has: only the walk of the tree alone reads it.
    {
        auto bytes = dbftest::read_file((dir / "name.ndx").string());
        std::memcpy(&bytes[24], "NOSUCH\0", 7);
        for (size_t at = 512; at + 512 <= bytes.size(); at += 512)
            if (dbftest::le32(bytes, at) > 0 && dbftest::le32(bytes, at + 4) == 0)
                for (int i = 0; i < 4; ++i) bytes[at + 8 + static_cast<size_t>(i)] = i == 3 ? 0x7F : 0xFF;
        dbftest::write_file((dir / "largest_record.ndx").string(), bytes);
    }
    const fs::path fixtures = argc > 2 ? fs::path(argv[2]) : fs::path(dbftest::fixtures_dir());
    int rc = 0;
    for (const char* name : {"ndx-char.ndx", "ndx-num.ndx"}) {
        fs::path from = fixtures / name;
        fs::path to = dir / (std::string("fixture_") + name);
        if (fixtures.empty() || !fs::exists(from)) {
            std::fprintf(stderr, "missing fixture %s\n", from.c_str());
            rc = 1;
            continue;
        }
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::permissions(
            to, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    return rc;
}
