// Damaged files, made by flipping bytes of good ones at random (fixed seed):
// whatever they hold, every operation returns 0, a warning or a code that
// include/zeldbf/codes.h names (and raises no other), and the sanitizer run
// shows no read or write outside a buffer and no leak.
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "test_util.h"

using namespace zel;

namespace {

// Every code include/zeldbf/codes.h names, read from the header itself so
// that a code named there counts here at once.
const std::set<int32_t>& named_codes() {
    static const std::set<int32_t> codes = [] {
        std::ifstream in(ZELDBF_SOURCE_DIR "/include/zeldbf/codes.h");
        std::stringstream text;
        text << in.rdbuf();
        const std::string header = text.str();
        std::set<int32_t> named;
        const std::regex constant(R"(inline constexpr int16_t k\w+ = (-?\d+);)");
        for (std::sregex_iterator m(header.begin(), header.end(), constant), end; m != end; ++m)
            named.insert(std::stoi((*m)[1].str()));
        return named;
    }();
    return codes;
}

// The operations of one exercise whose code is neither 0, a warning (below
// 1000: the operation went on) nor a named code, with the code returned or
// raised.
struct Codes {
    Environment* ev;
    std::vector<std::string> unknown;
    int32_t operator()(const char* operation, int32_t rc) {
        for (int32_t code : {rc, ev->error_code()})
            if (code != 0 && !(code > 0 && code < 1000) && !named_codes().count(code))
                unknown.push_back(std::string(operation) + " " + std::to_string(code) + " " + ev->error_message());
        ev->exception_free();
        return rc;
    }
};

std::vector<std::string> exercise(const std::string& path) {
    Environment ev;
    Codes code{&ev, {}};
    zeldbf t;
    int16_t rc = static_cast<int16_t>(code("Open", t.Open(&ev, path.c_str())));
    if (rc == 0 || rc == 4 || rc == 5) {
        int guard = 0;
        while (code("Read", t.Read(&ev)) == 0 && ++guard < 1000) {
            for (int32_t i = 0; i < t._get_field_count(&ev); ++i) {
                zelfield* f = t.field(&ev, i);
                f->get(&ev);
                code("get", 0);
                f->get_buffer(&ev);
                code("get_buffer", 0);
            }
        }
        code("Read_prev", t.Read_prev(&ev));
        code("GoTo", t.GoTo(&ev, 2));
        std::string text = "a new memo text";
        for (int32_t i = 0; i < t._get_field_count(&ev); ++i)
            if (zelfield* f = t.field(&ev, i); f->get_type(&ev) == 'M') code("set_buffer", f->set_buffer(&ev, text.data()));
        code("Update", t.Update(&ev));
        code("Write", t.Write(&ev));
        code("GoTo", t.GoTo(&ev, 1));
        code("Delete", t.Delete(&ev));
        code("Pack", t.Pack(&ev));
    }
    code("Close", t.Close(&ev));
    return code.unknown;
}

}  // namespace

TEST(Robustness, TheCodesAreNamed) {
    // The header reads as the codes check reads it: a few codes by value.
    EXPECT_GT(named_codes().size(), 100u);
    for (int32_t code : {-1, 1005, 1100, 1950, 6000}) EXPECT_TRUE(named_codes().count(code)) << code;
    EXPECT_FALSE(named_codes().count(1006));
}

TEST(Robustness, RandomlyDamagedTablesAndMemoFiles) {
    std::mt19937 rng(20261222);
    for (unsigned char version : {uint8_t{0x03}, uint8_t{0x83}, uint8_t{0x8B}}) {
        dbftest::Table t;
        t.version = version;
        t.fields = dbftest::schema("NAME C 10, AMOUNT N 8.2, DAY D, OK L, NOTE M");
        std::vector<std::string> texts = {"first memo", std::string(700, 'x'), "third\r\n"};
        for (int i = 0; i < 3; ++i) {
            std::string name = "n";
            name += std::to_string(i);
            t.records.push_back({name, "1.25", "20261222", "T", std::to_string(i + 1)});
        }
        for (int round = 0; round < 150; ++round) {
            dbftest::TempDir dir;
            std::string dbf = dir.file("t.dbf"), dbt = dir.file("t.dbt");
            auto table = dbftest::build(t);
            if (version == 0x8B)
                dbftest::write_dbt4(dbt, texts);
            else
                dbftest::write_dbt3(dbt, texts);
            auto memo = dbftest::read_file(dbt);
            // A few bytes of one or both files, often in the header.
            int flips = 1 + static_cast<int>(rng() % 6);
            for (int k = 0; k < flips; ++k) {
                bool in_memo = rng() % 3 == 0;
                auto& bytes = in_memo ? memo : table;
                size_t span = (rng() % 2) ? std::min<size_t>(bytes.size(), in_memo ? 1100 : 200) : bytes.size();
                bytes[rng() % span] = static_cast<unsigned char>(rng());
            }
            if (rng() % 8 == 0) table.resize(rng() % table.size());
            if (rng() % 8 == 0) memo.resize(rng() % memo.size());
            dbftest::write_file(dbf, table);
            dbftest::write_file(dbt, memo);
            EXPECT_EQ(exercise(dbf), std::vector<std::string>{}) << "version " << int{version} << ", round " << round;
        }
    }
}
