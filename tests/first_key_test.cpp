// Indexes that hold the first record of each key (dBASE unique MDX tags,
// unique NDX files) over tables that other programs filled with equal keys:
// when the record that holds a key's entry changes its key, the entry goes
// to the next record with that key, and nothing else of the table moves.
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "fault_hooks.h"
#include "index_checks.h"
#include "io/file.h"
#include "test_util.h"

using namespace zel;
using testutil::check_all;
using testutil::FailNth;
using testutil::OpenTable;

namespace {

// A table whose CITY, UPPER(CITY) and N tags and CITY NDX file all hold the
// first record of each key: the keys of record i are "k" + values[i - 1]
// (CITY) and values[i - 1] (N). Built as this library builds indexes, then
// flagged unique as dBASE IV and dBASE III flag them and rebuilt.
struct Fixture {
    dbftest::TempDir dir;
    std::string table = dir.file("t.dbf");
    std::string mdx_path = dir.file("t.mdx");
    std::string ndx_path = dir.file("city.ndx");

    explicit Fixture(const std::vector<int>& values) {
        dbftest::Table t;
        t.fields = dbftest::schema("NAME C 6, CITY C 4, N N 4");
        for (size_t i = 0; i < values.size(); ++i)
            t.records.push_back({"r" + std::to_string(i + 1), "k" + std::to_string(values[i]), std::to_string(values[i])});
        t.production_flag = 1;
        dbftest::write_table(table, t);
        Environment ev;
        mdx maker;
        maker.create(&ev, table.c_str());
        {
            OpenTable o(table);
            EXPECT_EQ(o->add_tag(&o.ev, "city", "CITY"), 0);
            EXPECT_EQ(o->add_tag(&o.ev, "up", "upper(city)"), 0);
            EXPECT_EQ(o->add_tag(&o.ev, "n", "N"), 0);
            EXPECT_EQ(o->createindex(&o.ev, ndx_path.c_str(), "CITY"), 0);
        }
        auto m = dbftest::read_file(mdx_path);
        for (int slot = 0; slot < 3; ++slot) {
            const size_t header = dbftest::le32(m, 544 + 32 * static_cast<size_t>(slot)) * 512;
            m[header + 8] = slot == 2 ? 0x40 : 0x50;  // unique (0x10: the base of a character tag)
            m[header + 23] = 1;
        }
        dbftest::write_file(mdx_path, m);
        auto n = dbftest::read_file(ndx_path);
        n[23] = 1;
        dbftest::write_file(ndx_path, n);
        OpenTable o(table);
        EXPECT_EQ(o->attach_index(&o.ev, ndx_path.c_str()), 0);
        EXPECT_EQ(o->reindex(&o.ev), 0);
    }
};

const char* const kIndexes[] = {"city", "up", "n", nullptr};  // nullptr: the NDX file

struct Opened : OpenTable {
    explicit Opened(const Fixture& f) : OpenTable(f.table) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(table->attach_index(&ev, f.ndx_path.c_str()), 0);
        EXPECT_EQ(table->index_count(), 4);
        for (int i = 0; i < table->index_count(); ++i) EXPECT_TRUE(table->index_at(i)->first_record_per_key());
    }
    int16_t update(int32_t record, int value) {
        if (int16_t moved = table->GoTo(&ev, record); moved != 0) return moved;
        f("CITY")->put(&ev, ("k" + std::to_string(value)).c_str());
        f("N")->put(&ev, std::to_string(value).c_str());
        return table->Update(&ev);
    }
    // A field's text without its trailing blanks.
    std::string text(const char* name) {
        std::string v = get(name);
        while (!v.empty() && v.back() == ' ') v.pop_back();
        return v;
    }
    // The records in the order of an index (the NDX file for nullptr).
    std::vector<int32_t> order(const char* tag, const Fixture& fx) {
        std::vector<int32_t> out;
        if (table->use_index(&ev, tag ? tag : fx.ndx_path.c_str()) <= 0) return {-1};
        while (table->Read(&ev) == 0) out.push_back(table->_get_current_record(&ev));
        table->use_index(&ev, "");
        return out;
    }
    // The first record of each CITY key, in key order, as the table holds them.
    std::vector<int32_t> first_per_key() {
        std::map<std::string, int32_t> first;
        for (int32_t r = 1; r <= table->_get_record_count(&ev); ++r)
            if (table->GoTo(&ev, r) == 0) first.emplace(get("CITY"), r);
        std::vector<int32_t> out;
        for (const auto& [key, record] : first) out.push_back(record);
        return out;
    }
};

}  // namespace

TEST(FirstRecordPerKey, TheEntryGoesToTheNextRecordWithTheKey) {
    // Keys of records 1 to 6: 2 3 2 4 2 3. The indexes hold 1 (2), 2 (3), 4 (4).
    const std::vector<int> values = {2, 3, 2, 4, 2, 3};
    struct Step {
        int32_t record;
        int value;
    };
    struct Case {
        const char* what;
        std::vector<int32_t> deleted_first;
        std::vector<Step> steps;
        int16_t last_rc;
        std::vector<int32_t> order;
    };
    const Case cases[] = {
        {"the holder moves to a new key", {}, {{1, 5}}, 0, {3, 2, 4, 1}},
        // Writes keep refusing a key that is held: nothing changes.
        {"the holder moves to a key a lower record holds", {}, {{4, 2}}, 2100, {1, 2, 4}},
        {"the holder moves to a key a higher record holds", {}, {{2, 4}}, 2100, {1, 2, 4}},
        {"the last record of a key moves away", {}, {{4, 1}}, 0, {4, 1, 2}},
        {"a record without an entry moves to a new key", {}, {{3, 5}}, 0, {1, 2, 4, 3}},
        {"the next holder moves on too", {}, {{1, 5}, {3, 6}}, 0, {5, 2, 4, 1, 3}},
        {"a record moves onto a key that went away", {}, {{4, 1}, {5, 4}}, 0, {4, 1, 2, 5}},
        // Deleted records keep their entries until Pack, as rebuilds keep them.
        {"a deleted record takes the entry", {3}, {{1, 5}}, 0, {3, 2, 4, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx(values);
        {
            Opened o(fx);
            for (int32_t r : c.deleted_first) {
                ASSERT_EQ(o->GoTo(&o.ev, r), 0);
                ASSERT_EQ(o->Delete(&o.ev), 0);
            }
            for (size_t i = 0; i < c.steps.size(); ++i)
                EXPECT_EQ(o.update(c.steps[i].record, c.steps[i].value), i + 1 == c.steps.size() ? c.last_rc : 0);
            EXPECT_EQ(check_all(o), "");
            for (const char* tag : kIndexes) EXPECT_EQ(o.order(tag, fx), c.order) << (tag ? tag : "ndx");
            EXPECT_EQ(o.first_per_key(), c.order);
        }
        // Nothing failed: Close took the marker away, and the files read the same.
        EXPECT_FALSE(io::path_exists((io::real_path(fx.table.c_str()) + ".ix~").c_str()));
        Opened again(fx);
        EXPECT_EQ(check_all(again), "");
        EXPECT_EQ(again.order("city", fx), c.order);
    }
}

TEST(FirstRecordPerKey, GiveEntryKeepsTheLowestRecordOfEachKey) {
    // Writes refuse a key that is held, so Update never meets the first two
    // cases; the rule itself: the lower record keeps the key, a higher one
    // gives way, a key nobody holds is taken.
    Fixture fx({2, 3, 2, 4, 2, 3});
    Opened o(fx);
    ndx* city = o->index_at(0);
    ASSERT_STREQ(city->get_dosname(&o.ev), "CITY");
    const auto key = [](const char* text) { return reinterpret_cast<const unsigned char*>(text); };
    EXPECT_EQ(city->give_entry(&o.ev, key("k2  "), 3), 0);
    EXPECT_EQ(city->give_entry(&o.ev, key("k4  "), 3), 0);
    EXPECT_EQ(city->give_entry(&o.ev, key("k9  "), 6), 0);
    EXPECT_EQ(o.order("city", fx), (std::vector<int32_t>{1, 2, 3, 6}));
}

TEST(FirstRecordPerKey, TheHandOverLeavesTheCallersRecordAlone) {
    // Record order with read-ahead: keys 0 1 2 0 1 2 ..., record 150 the
    // first with 7, record 250 the next.
    std::vector<int> values;
    for (int i = 1; i <= 300; ++i) values.push_back(i == 150 || i == 250 ? 7 : i % 3);
    Fixture fx(values);
    Opened o(fx);
    for (int32_t r = 1; r <= 150; ++r) {
        ASSERT_EQ(o->Read(&o.ev), 0);
        ASSERT_EQ(o->_get_current_record(&o.ev), r);
    }
    o.f("CITY")->put(&o.ev, "k8");
    o.f("N")->put(&o.ev, "8");
    ASSERT_EQ(o->Update(&o.ev), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), 150);
    EXPECT_EQ(o.text("NAME"), "r150");
    EXPECT_EQ(o.text("CITY"), "k8");
    for (int32_t r = 151; r <= 300; ++r) {
        ASSERT_EQ(o->Read(&o.ev), 0);
        ASSERT_EQ(o->_get_current_record(&o.ev), r);
        ASSERT_EQ(o.text("NAME"), "r" + std::to_string(r));
        ASSERT_EQ(o.text("CITY"), "k" + std::to_string(values[static_cast<size_t>(r - 1)]));
    }
    EXPECT_EQ(check_all(o), "");
    ASSERT_EQ(o->use_index(&o.ev, "city"), 1);
    EXPECT_EQ(o.first_per_key(), (std::vector<int32_t>{3, 1, 2, 250, 150}));

    // In index order: stepping goes on from the updated record's new entry,
    // not from the entry handed on. Record 1 (key k1) moves between k1 and k2.
    ASSERT_EQ(o->use_index(&o.ev, "city"), 1);
    ASSERT_EQ(o->find(&o.ev, "k1"), 0);
    ASSERT_EQ(o->_get_current_record(&o.ev), 1);
    o.f("CITY")->put(&o.ev, "k15");
    o.f("N")->put(&o.ev, "9");
    ASSERT_EQ(o->Update(&o.ev), 0);
    ASSERT_EQ(o->Read(&o.ev), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), 2);
    ASSERT_EQ(o->Read_prev(&o.ev), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), 1);
    ASSERT_EQ(o->Read_prev(&o.ev), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), 4);  // k1's next record
    EXPECT_EQ(check_all(o), "");
}

TEST(FirstRecordPerKey, AFailedHandOverLeavesTheIndexesToBeRebuilt) {
    // Every call of an Update that hands two keys on fails in turn; after
    // the next Open every index agrees with the table and holds its first
    // record of each key.
    const std::vector<int> values = {2, 3, 2, 4, 2, 3};
    FailNth count{-1, false};  // every call of the file layer
    {
        Fixture fx(values);
        Opened o(fx);
        ASSERT_EQ(o.update(3, 2), 0);  // the marker is written before the hook counts
        io::set_fault_hook(FailNth::hook, &count);
        const int16_t rc = o.update(1, 5);
        io::set_fault_hook(nullptr, nullptr);
        ASSERT_EQ(rc, 0);
    }
    ASSERT_GT(count.calls, 0);
    for (long k = 0; k < count.calls; ++k) {
        SCOPED_TRACE("call " + std::to_string(k));
        Fixture fx(values);
        {
            Opened o(fx);
            ASSERT_EQ(o.update(3, 2), 0);
            FailNth at{k, false};
            io::set_fault_hook(FailNth::hook, &at);
            o.update(1, 5);
            io::set_fault_hook(nullptr, nullptr);
        }
        Opened again(fx);
        EXPECT_EQ(check_all(again), "");
        const std::vector<int32_t> want = again.first_per_key();
        for (const char* tag : kIndexes) EXPECT_EQ(again.order(tag, fx), want) << (tag ? tag : "ndx");
    }
}
