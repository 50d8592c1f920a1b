// Damaged files, made by flipping bytes of good ones at random (fixed seed):
// whatever they hold, every operation returns, and the sanitizer run shows
// no read or write outside a buffer and no leak.
#include <random>

#include "test_util.h"

using namespace zel;

namespace {

// Runs one file through reading, stepping, memo replacement, update, append, delete and pack.
// Results are ignored on purpose: a damaged file may fail at each step, and a failure must still
// leave the next call able to return.
void exercise(const std::string& path) {
    Environment ev;
    zeldbf t;
    int16_t rc = t.Open(&ev, path.c_str());
    // 4 and 5 are warnings under which the table stays usable, so they take the full path as 0
    // does.
    if (rc == 0 || rc == 4 || rc == 5) {
        int guard = 0;
        // A damaged record count may be large, so the thousandth successful Read ends the loop.
        while (t.Read(&ev) == 0 && ++guard < 1000) {
            for (int32_t i = 0; i < t._get_field_count(&ev); ++i) {
                zelfield* f = t.field(&ev, i);
                f->get(&ev);
                f->get_buffer(&ev);
            }
        }
        t.Read_prev(&ev);
        t.GoTo(&ev, 2);
        std::string text = "a new memo text";
        for (int32_t i = 0; i < t._get_field_count(&ev); ++i)
            if (t.field(&ev, i)->get_type(&ev) == 'M') t.field(&ev, i)->set_buffer(&ev, text.data());
        t.Update(&ev);
        t.Write(&ev);
        t.GoTo(&ev, 1);
        t.Delete(&ev);
        t.Pack(&ev);
    }
    t.Close(&ev);
}

}  // namespace

TEST(Robustness, RandomlyDamagedTablesAndMemoFiles) {
    // One generator serves the three versions, so an added or removed draw changes the damage of
    // the rounds after it.
    std::mt19937 rng(20261222);
    for (unsigned char version : {0x03, 0x83, 0x8B}) {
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
                // Half of the flips stay near the front. Five fields give a header of 32 + 5 * 32
                // + 1 = 193 bytes, so 200 reaches just into the first record.
                size_t span = (rng() % 2) ? std::min<size_t>(bytes.size(), in_memo ? 1100 : 200) : bytes.size();
                bytes[rng() % span] = static_cast<unsigned char>(rng());
            }
            // Cutting comes after the flips because the new size may be 0, and rng() % span needs
            // a span above 0.
            if (rng() % 8 == 0) table.resize(rng() % table.size());
            if (rng() % 8 == 0) memo.resize(rng() % memo.size());
            dbftest::write_file(dbf, table);
            dbftest::write_file(dbt, memo);
            exercise(dbf);
        }
    }
}
