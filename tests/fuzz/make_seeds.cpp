// Writes the built part of the seed corpora: small tables of each version and
// memo files of both layouts, including the awkward shapes (empty files, a
// text whose end mark straddles two blocks, a free chain, long character
// fields, space after the descriptor terminator). It also copies the small
// files other programs wrote (from tests/fixtures, or the directory given as
// second argument).
//
//   fuzz_make_seeds tests/fuzz/corpus [FIXTURE_DIR]
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dbf_builder.h"

namespace fs = std::filesystem;
using dbftest::Table;

namespace {

void put32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + static_cast<size_t>(i)) = static_cast<unsigned char>(v >> (8 * i));
}

void table_seeds(const fs::path& dir) {
    struct Seed {
        const char* name;
        unsigned char version;
        const char* schema;
        std::vector<std::vector<std::string>> records;
    };
    const Seed seeds[] = {
        {"v03_types.dbf", 0x03, "NAME C 10, AMOUNT N 8.2, DAY D, OK L",
         {{"alpha", "1.25", "20261222", "T"}, {"beta", "-3", "19991231", "F"}, {"gamma", "", "", "?"}}},
        {"v03_empty.dbf", 0x03, "NAME C 4", {}},
        {"v83_memo.dbf", 0x83, "NAME C 8, NOTE M", {{"one", "1"}, {"two", ""}}},
        {"v8b_float.dbf", 0x8B, "RATE F 12.4, NOTE M, N N 3", {{"0.5000", "2", "7"}}},
        {"v03_wide.dbf", 0x03, "A C 1, B C 254, C N 18.5", {{"x", "wide", "12.34567"}}},
    };
    for (const Seed& s : seeds) {
        Table t;
        t.version = s.version;
        t.fields = dbftest::schema(s.schema);
        t.records = s.records;
        if (t.records.size() > 1) t.deleted = {false, true};
        dbftest::write_table((dir / s.name).string(), t);
    }

    // A 300-byte character column stored as length byte 44, decimal byte 1.
    Table wide;
    wide.fields = dbftest::schema("ID N 4, NOTE C 300, TAIL C 3");
    wide.records = {{"1", "long text", "end"}, {"2", std::string(300, 'n'), "abc"}};
    auto bytes = dbftest::build(wide);
    bytes[32 + 32 + 17] = 1;
    dbftest::write_file((dir / "long_char.dbf").string(), bytes);

    // 263 bytes after the terminator, as Visual FoxPro leaves them.
    Table vfp;
    vfp.version = 0x30;
    vfp.fields = dbftest::schema("NAME C 5, NOTE M 4");
    vfp.records = {{"a", std::string("\x01\0\0\0", 4)}};
    vfp.bytes_after_terminator = 263;
    dbftest::write_table((dir / "after_terminator.dbf").string(), vfp);

    // A count that runs past the end of the file, no end marker.
    Table cut;
    cut.fields = dbftest::schema("NAME C 6");
    cut.records = {{"first"}, {"second"}};
    cut.record_count = 9;
    cut.end_marker = false;
    dbftest::write_table((dir / "cut_short.dbf").string(), cut);

    // The last record counted cut off half-way: the first append mends it.
    Table half;
    half.fields = dbftest::schema("NAME C 6, AGE N 3");
    half.records = {{"first", "1"}, {"second", "2"}};
    auto half_bytes = dbftest::build(half);
    half_bytes.resize(half_bytes.size() - 6);
    dbftest::write_file((dir / "cut_mid_record.dbf").string(), half_bytes);
}

void memo3_seeds(const fs::path& dir) {
    dbftest::write_dbt3((dir / "texts.dbt").string(),
                        {"first memo", std::string(700, 'x'), "third\r\n", std::string(510, 'f'),
                         std::string(511, 's'), ""});
    dbftest::write_file((dir / "empty.dbt").string(), {});
    // A memo without end mark running to the end of the file.
    std::vector<unsigned char> bytes(512, 0);
    put32(bytes, 0, 2);
    bytes.resize(512 + 300, 'u');
    dbftest::write_file((dir / "no_end_mark.dbt").string(), bytes);

    // A copy cut off inside its third memo: the header's next free block (6)
    // lies past the end, and records refer to the blocks it lost.
    std::string cut = (dir / "cut_short_of_header.dbt").string();
    dbftest::write_dbt3(cut, {"first memo", std::string(600, 'c'), "third", "fourth"});
    bytes = dbftest::read_file(cut);
    bytes.resize(3 * 512 + 200);
    dbftest::write_file(cut, bytes);
}

void memo4_seeds(const fs::path& dir) {
    dbftest::write_dbt4((dir / "texts_512.dbt").string(), {"first memo", std::string(700, 'x'), "third\r\n"});
    dbftest::write_dbt4((dir / "texts_64_with_header.dbt").string(),
                        {"a", std::string(100, 'b'), std::string(56, 'c'), ""}, 64, true);
    dbftest::write_dbt4((dir / "header_only.dbt").string(), {}, 512);

    // Block size 64: memos in blocks 1, 2-3, 4; blocks 2-3 freed and on the
    // chain (header -> run at 2 of 2 blocks -> end of file).
    std::string path = (dir / "free_chain.dbt").string();
    dbftest::write_dbt4(path, {"keep", std::string(80, 'z'), "last"}, 64);
    auto bytes = dbftest::read_file(path);
    put32(bytes, 0, 2);
    put32(bytes, 2 * 64, static_cast<uint32_t>(bytes.size() / 64));
    put32(bytes, 2 * 64 + 4, 2);
    dbftest::write_file(path, bytes);

    // Copies cut off short of the header's next free block: on a block
    // boundary (text-only length words) and inside a memo's length word
    // (counted ones, block size 64).
    std::string cut = (dir / "cut_short_of_header.dbt").string();
    dbftest::write_dbt4(cut, {"first memo", std::string(700, 'x'), "third", "fourth"});
    bytes = dbftest::read_file(cut);
    bytes.resize(3 * 512);
    dbftest::write_file(cut, bytes);
    cut = (dir / "cut_in_length_word.dbt").string();
    dbftest::write_dbt4(cut, {"one", std::string(100, 'b'), "three", std::string(60, 'd')}, 64, true);
    bytes = dbftest::read_file(cut);
    bytes.resize(4 * 64 + 6);
    dbftest::write_file(cut, bytes);
}

void put_be32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

void fpt_seeds(const fs::path& dir) {
    // Block size 64, memos in blocks 8 to 11, the header's next free block
    // 12; the copy is cut off inside block 10.
    std::vector<unsigned char> b(512, 0);
    b[7] = 64;
    for (const std::string& s : {std::string("first"), std::string(70, 'x'), std::string("third"),
                                 std::string("fourth")}) {
        size_t at = b.size();
        b.resize(at + 8, 0);
        put_be32(b, at, 1);
        put_be32(b, at + 4, static_cast<uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        b.resize((b.size() + 63) / 64 * 64, 0);
    }
    put_be32(b, 0, static_cast<uint32_t>(b.size() / 64));
    b.resize(10 * 64 + 20);
    // An odd length: a FoxPro 2 table (ten-digit references) beside it.
    b.push_back(0);
    dbftest::write_file((dir / "cut_short_of_header.fpt").string(), b);
}

bool copy_fixtures(const fs::path& fixtures, const fs::path& root) {
    struct Copy {
        const char* target;
        const char* name;
    };
    // Small files only: the corpus is committed.
    const Copy copies[] = {
        {"fuzz_table", "dbase_03.dbf"}, {"fuzz_table", "dbase_8b.dbf"},   {"fuzz_table", "foxpro_pr90.dbf"},
        {"fuzz_table", "ndx-char.dbf"}, {"fuzz_table", "test.dbf"},       {"fuzz_table", "php_dbase3_binary.dbf"},
        {"fuzz_memo3", "test.dbt"},     {"fuzz_memo3", "dbase_83.dbt"},   {"fuzz_memo4", "dbase_8b.dbt"},
    };
    bool all = true;
    for (const Copy& c : copies) {
        fs::path from = fixtures / c.name;
        if (fixtures.empty() || !fs::exists(from)) {
            std::fprintf(stderr, "missing fixture %s\n", from.c_str());
            all = false;
            continue;
        }
        fs::path to = root / c.target / (std::string("fixture_") + c.name);
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    }
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_ROOT [FIXTURE_DIR]\n", argv[0]);
        return 2;
    }
    fs::path root = argv[1];
    for (const char* target : {"fuzz_table", "fuzz_memo3", "fuzz_memo4", "fuzz_fpt"})
        fs::create_directories(root / target);
    table_seeds(root / "fuzz_table");
    memo3_seeds(root / "fuzz_memo3");
    memo4_seeds(root / "fuzz_memo4");
    fpt_seeds(root / "fuzz_fpt");
    return copy_fixtures(argc > 2 ? fs::path(argv[2]) : fs::path(dbftest::fixtures_dir()), root) ? 0 : 1;
}
