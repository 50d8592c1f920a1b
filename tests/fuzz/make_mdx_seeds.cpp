// Writes the seeds of the MDX fuzz target: production indexes made here over
// the table of ndx_fuzz.h (flag set): an empty file, one character tag, two
// tags (numeric and date keys), several tags of every key kind (one unique,
// one filled by appends, one of 78-byte keys over several leaves), a file
// whose tags were rebuilt by a pack, and two files whose one tag is marked
// as one of dBASE IV's forms (12-byte numeric keys, date keys), files of
// the dBASE IV key forms this library writes by default (BCD numeric,
// Julian dates) with descending and unique flags.
//
//   fuzz_make_mdx_seeds tests/fuzz/corpus/fuzz_mdx
#include <zeldbf/zeldbf.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "dbf_builder.h"
#include "ndx_fuzz.h"
#include "seed_files.h"

namespace fs = std::filesystem;
using fuzz::seeds::patch;

namespace {

using Tags = std::vector<fuzz::seeds::TagDefinition>;

// Makes the table's new, empty MDX file before the table is opened.
bool create_mdx(const std::string& dbf) {
    zel::Environment ev;
    zel::mdx maker;
    maker.create(&ev, dbf.c_str());
    if (!maker.get_nfile(&ev)) {
        std::fprintf(stderr, "cannot create the MDX file of %s\n", dbf.c_str());
        return false;
    }
    return true;
}

// A fresh copy of the table and its new MDX file with `tags` (name and
// expression) added over the records; with `appends` >= 0 the tags are
// added to an empty table that then takes that many records one at a time.
// `pack` deletes every seventh record and packs afterwards.
bool make_mdx(const dbftest::TempDir& tmp, const fs::path& out, const Tags& tags, int appends = -1,
              bool pack = false) {
    dbftest::Table table = fuzz::ndx_fuzz_table();
    table.production_flag = 1;
    return fuzz::seeds::make_tag_file(tmp, out, table, "seed.mdx", tags, appends, create_mdx,
                                      [pack](zel::Environment* ev, zel::zeldbf& t) {
                                          if (!pack) return true;
                                          for (int32_t r = 7; r <= t._get_record_count(ev); r += 7)
                                              if (t.GoTo(ev, r) == 0) t.Delete(ev);
                                          return t.Pack(ev) == 0;
                                      });
}

// Offset of the tag header of tag table slot `slot`.
size_t header_at(const fs::path& file, int slot) {
    const auto b = dbftest::read_file(file.string());
    const size_t at = 544 + 32 * static_cast<size_t>(slot);
    return at + 4 <= b.size() ? dbftest::le32(b, at) * 512 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = fuzz::seeds::corpus_dir(argc, argv, "CORPUS_DIR");
    if (dir.empty()) return 2;
    dbftest::TempDir tmp;
    const Tags several = {{"NAME", "NAME"},     {"CITY", "CITY"}, {"AMOUNT", "AMOUNT"},
                          {"DAY", "DAY"},       {"NAMECITY", "NAME+CITY"}, {"FIELD1", "FIELD1"}};
    bool ok = make_mdx(tmp, dir / "empty.mdx", {}) && make_mdx(tmp, dir / "one_name.mdx", {{"NAME", "NAME"}}) &&
              make_mdx(tmp, dir / "two_amount_day.mdx", {{"AMOUNT", "AMOUNT"}, {"DAY", "DAY"}}) &&
              make_mdx(tmp, dir / "several.mdx", several) &&
              make_mdx(tmp, dir / "appended.mdx", {{"CITY", "CITY"}, {"AMOUNT", "AMOUNT"}}, fuzz::kNdxTableRecords) &&
              make_mdx(tmp, dir / "no_records.mdx", {{"NAME", "NAME"}, {"DAY", "DAY"}}, 0) &&
              make_mdx(tmp, dir / "v1_levels.mdx", {{"V1", "V1"}}) &&
              make_mdx(tmp, dir / "packed.mdx", {{"NAME", "NAME"}, {"AMOUNT", "AMOUNT"}, {"V1", "V1"}}, -1, true) &&
              make_mdx(tmp, dir / "unique_city.mdx", {{"CITY", "CITY"}}) &&
              make_mdx(tmp, dir / "foreign_numeric.mdx", {{"AMOUNT", "AMOUNT"}}, 0) &&
              make_mdx(tmp, dir / "foreign_date.mdx", {{"DAY", "DAY"}}) &&
              make_mdx(tmp, dir / "dbase_forms.mdx", {{"AMOUNT", "AMOUNT"}, {"DAY", "DAY"}, {"NAME", "NAME"}}) &&
              make_mdx(tmp, dir / "descending_appended.mdx", {{"NAME", "NAME"}, {"AMOUNT", "AMOUNT"}},
                       fuzz::kNdxTableRecords) &&
              make_mdx(tmp, dir / "functions.mdx",
                       {{"UP", "UPPER(NAME)+DTOS(DAY)"}, {"PART", "LEFT(CITY,3)+STR(AMOUNT,7,1)"}});
    if (!ok) return 1;
    // Numeric tags of BCD keys and a Julian date tag as made by default;
    // the third tag flagged descending as dBASE IV flags it.
    patch(dir / "dbase_forms.mdx", header_at(dir / "dbase_forms.mdx", 2) + 8, "\x18");
    // Appended to while flagged descending and unique (dBASE: 0x08, 0x40
    // with byte 23 = 1); the tree itself ascends.
    patch(dir / "descending_appended.mdx", 2048 + 8, "\x58");
    patch(dir / "descending_appended.mdx", 2048 + 23, "\x01");
    // Tag header of the first tag at block 4 (offset 2048): unique flag set.
    patch(dir / "unique_city.mdx", 2048 + 8, "\x0A");
    // Tags declared as dBASE IV's, readable and refused for writes: an empty
    // numeric tag of 12-byte keys in 16-byte items, 63 a node, and a date
    // tag (type 'D' in the descriptor and the tag header).
    patch(dir / "foreign_numeric.mdx", 2048 + 12, std::string("\x0C\x00\x3F\x00", 4));
    patch(dir / "foreign_numeric.mdx", 2048 + 18, std::string("\x10\x00", 2));
    patch(dir / "foreign_date.mdx", 544 + 20, "D");
    patch(dir / "foreign_date.mdx", 2048 + 9, "D");
    return 0;
}
