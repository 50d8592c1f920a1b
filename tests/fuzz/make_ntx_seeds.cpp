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

namespace fs = std::filesystem;

namespace {

// Builds `expression` over a fresh copy of the table (bulk build), or over
// an empty copy that then takes `appends` records one at a time.
bool make_index(const dbftest::TempDir& tmp, const fs::path& out, const char* expression, int appends = -1) {
    dbftest::Table table = fuzz::ndx_fuzz_table();
    const std::string dbf = tmp.file("seed.dbf");
    const std::string file = tmp.file("seed.ntx");
    dbftest::Table source = table;
    if (appends >= 0) {
        table.records.clear();
        table.deleted.clear();
    }
    dbftest::write_table(dbf, table);
    zel::Environment ev;
    zel::zeldbf t;
    if (t.Open(&ev, dbf.c_str()) != 0 || t.createindex(&ev, file.c_str(), expression) != 0) {
        std::fprintf(stderr, "cannot index %s\n", expression);
        return false;
    }
    for (int i = 0; i < appends && i < static_cast<int>(source.records.size()); ++i) {
        for (int f = 0; f < t._get_field_count(&ev); ++f)
            t.field(&ev, f)->put(&ev, source.records[static_cast<size_t>(i)][static_cast<size_t>(f)].c_str());
        if (t.Write(&ev) != 0) return false;
    }
    t.Close(&ev);
    fs::copy_file(file, out, fs::copy_options::overwrite_existing);
    return true;
}

void patch(const fs::path& file, size_t at, const std::string& bytes) {
    auto b = dbftest::read_file(file.string());
    for (size_t i = 0; i < bytes.size() && at + i < b.size(); ++i) b[at + i] = static_cast<unsigned char>(bytes[i]);
    dbftest::write_file(file.string(), b);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    fs::path dir = argv[1];
    fs::create_directories(dir);
    dbftest::TempDir tmp;
    bool ok = make_index(tmp, dir / "name.ntx", "NAME") && make_index(tmp, dir / "v1_levels.ntx", "V1") &&
              make_index(tmp, dir / "amount.ntx", "AMOUNT") && make_index(tmp, dir / "day.ntx", "DAY") &&
              make_index(tmp, dir / "empty.ntx", "NAME", 0) &&
              make_index(tmp, dir / "city_inserted.ntx", "CITY", fuzz::kNdxTableRecords) &&
              make_index(tmp, dir / "functions.ntx", "UPPER(NAME)+DTOS(DAY)") &&
              make_index(tmp, dir / "unique_name.ntx", "NAME") && make_index(tmp, dir / "harbour_bits.ntx", "CITY");
    if (!ok) return 1;
    patch(dir / "unique_name.ntx", 278, "\x01");
    patch(dir / "harbour_bits.ntx", 0, "\x26");
    return 0;
}
