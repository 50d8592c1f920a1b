// Writes the seeds of the CDX fuzz target: structural CDX files made here
// with add_tag over the table of cdx_fuzz.h (character keys, numeric, date
// and logical keys, a key of functions, FOR clauses, trees built by
// insertions, an empty tree, several tags in one file, a tree of several
// levels of 162-byte keys over a third of the records) and copies flagged
// descending, unique, candidate and with another collation; with a second
// argument, the directory of Visual FoxPro's files, also a copy of its
// small setup.CDX.
//
//   fuzz_make_cdx_seeds tests/fuzz/corpus/fuzz_cdx [FOXPRODB_DIR]
#include <zeldbf/zeldbf.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cdx_fuzz.h"
#include "dbf_builder.h"
#include "seed_files.h"
#include "index/cdx_format.h"
#include "zeldbf/cdx.h"

namespace fs = std::filesystem;
using fuzz::seeds::patch;

namespace {

using fuzz::seeds::TagDefinition;

// The tags built over a fresh copy of the table (bulk build), or over an
// empty copy that then takes `appends` records one at a time. The offset of
// the first tag's header in *header.
bool make_cdx(const dbftest::TempDir& tmp, const fs::path& out, const std::vector<TagDefinition>& tags, int appends = -1,
              uint32_t* header = nullptr) {
    dbftest::Table table = fuzz::cdx_fuzz_table();
    table.production_flag = 0;
    return fuzz::seeds::make_tag_file(
        tmp, out, table, "seed.cdx", tags, appends, [](const std::string&) { return true; },
        [header](zel::Environment*, zel::zeldbf& t) {
            if (header)
                if (auto* x = dynamic_cast<zel::cdx*>(t.index_at(0))) *header = x->header_offset();
            return true;
        });
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = fuzz::seeds::corpus_dir(argc, argv, "CORPUS_DIR [FOXPRODB_DIR]");
    if (dir.empty()) return 2;
    dbftest::TempDir tmp;
    uint32_t h_desc = 0, h_unique = 0, h_cand = 0, h_coll = 0;
    bool ok = make_cdx(tmp, dir / "name.cdx", {{"NAME", "NAME"}}) &&
              make_cdx(tmp, dir / "v1_levels.cdx", {{"V1", "V1"}}) &&
              make_cdx(tmp, dir / "amount_day_ok.cdx", {{"AMOUNT", "AMOUNT"}, {"DAY", "DAY"}, {"OK", "OK"}}) &&
              make_cdx(tmp, dir / "functions.cdx", {{"FN", "UPPER(NAME)+DTOS(DAY)"}, {"CN", "CITY+NAME"}}) &&
              make_cdx(tmp, dir / "for_clause.cdx", {{"BIG", "AMOUNT FOR AMOUNT > 5"}, {"OSLO", "NAME FOR CITY = 'Oslo'"}}) &&
              make_cdx(tmp, dir / "deep.cdx", {{"DEEP", "V1+V1+CITY FOR AMOUNT > 10"}}) &&
              make_cdx(tmp, dir / "empty.cdx", {{"NAME", "NAME"}}, 0) &&
              make_cdx(tmp, dir / "key_inserted.cdx", {{"KEY", "KEY_NAME"}, {"V1", "V1"}}, fuzz::kNdxTableRecords) &&
              make_cdx(tmp, dir / "descending_city.cdx", {{"CITY", "CITY"}}, -1, &h_desc) &&
              make_cdx(tmp, dir / "unique_city.cdx", {{"CITY", "CITY"}}, -1, &h_unique) &&
              make_cdx(tmp, dir / "candidate_key.cdx", {{"KEY", "KEY_NAME"}}, -1, &h_cand) &&
              make_cdx(tmp, dir / "collation_general.cdx", {{"NAME", "NAME"}}, -1, &h_coll);
    if (!ok) return 1;
    patch(dir / "descending_city.cdx", h_desc + zel::cdxfmt::kDescending, std::string("\x01", 1));
    patch(dir / "unique_city.cdx", h_unique + zel::cdxfmt::kOptions, "\x61");
    patch(dir / "candidate_key.cdx", h_cand + zel::cdxfmt::kOptions, "\x64");
    patch(dir / "collation_general.cdx", h_coll + zel::cdxfmt::kCollationArea, "GENERAL");
    if (argc > 2) {
        const fs::path vfp = fs::path(argv[2]) / "setup.CDX";
        if (!fs::exists(vfp)) {
            std::fprintf(stderr, "no %s\n", vfp.c_str());
            return 1;
        }
        fs::copy_file(vfp, dir / "vfp_setup.cdx", fs::copy_options::overwrite_existing);
    }
    return 0;
}
