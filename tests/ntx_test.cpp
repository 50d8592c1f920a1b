// Clipper NTX indexes: key texts, the bytes of files made here, the tree kept
// in step against a model (equal keys in the order they came in), and
// damaged or foreign files refused or read without harm.
#include <algorithm>
#include <map>
#include <random>

#include "index/ntx_format.h"
#include "io/coding.h"
#include "test_util.h"
#include "zeldbf/ntx.h"

using namespace zel;
using dbftest::Table;
using testutil::OpenTable;

namespace {

// Builds count records that are the same on every run, because the engine starts from a fixed seed
// and is used directly. Names come from only 50 values, so larger tables hold equal keys. AMT runs
// from -100.00 to 99.99 and is cut to seven characters, so -12.5 is stored as "-12.500". WHEN
// cycles through nine dates; i % 9 + 1 stays one digit, which keeps the text at eight characters.
Table people(int count, unsigned seed = 1) {
    Table t;
    t.fields = dbftest::schema("NAME C 8, AMT N 7.2, WHEN D");
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) {
        const int amount = static_cast<int>(rng() % 20000) - 10000;
        t.records.push_back({std::string("n").append(std::to_string(rng() % 50)), std::to_string(amount / 100.0).substr(0, 7),
                             "2001010" + std::to_string(i % 9 + 1)});
    }
    return t;
}

// Collects record numbers from the handle's present position until a read returns nonzero, so the
// end and a read error both just stop the list. Callers that compare a forward walk call use_index
// right before it; the backward walks start where the forward one ended.
std::vector<int32_t> walk(OpenTable& t, int direction) {
    std::vector<int32_t> out;
    if (direction > 0)
        while (t->Read(&t.ev) == 0) out.push_back(t->_get_current_record(&t.ev));
    else
        while (t->Read_prev(&t.ev) == 0) out.push_back(t->_get_current_record(&t.ev));
    return out;
}

// Checks the index attached last against the table. The suffix makes every failure non-empty, even
// with no index or an empty report, so callers can compare with "".
std::string check(OpenTable& t) {
    std::string report;
    ndx* x = t->index_at(t->index_count() - 1);
    return x && x->check(&t.ev, t.table.get(), &report) ? "" : report + "(check failed)";
}

}  // namespace

// A negative number is zero-padded like a positive one, then each digit d becomes the character
// ',' minus d. So -999.83 is first 0000999.83, then 0 gives ',', 9 gives '#', 8 gives '$' and 3
// gives ')'. A value that rounds to zero gets the plain zero key, and one too wide for the field
// becomes stars.
TEST(NtxKeys, NumbersInClipperText) {
    struct Case {
        double value;
        int width, decimals;
        const char* key;
    } cases[] = {
        {1234.5, 10, 2, "0001234.50"}, {-999.83, 10, 2, ",,,,###.$)"}, {0, 5, 0, "00000"},
        {-0.001, 8, 2, "00000.00"},    {-7, 3, 0, ",,%"},               {123456, 4, 0, "****"},
    };
    for (const Case& c : cases) EXPECT_EQ(ntx::number_key(c.value, c.width, c.decimals), c.key) << c.value;
    // Negative keys sort below positive ones, larger magnitudes first.
    EXPECT_LT(ntx::number_key(-20, 6, 1), ntx::number_key(-3, 6, 1));
    // ",,,).," against "0000.0": the first byte decides, since ',' sorts before '0'.
    EXPECT_LT(ntx::number_key(-3, 6, 1), ntx::number_key(0, 6, 1));
    EXPECT_LT(ntx::number_key(0, 6, 1), ntx::number_key(2.5, 6, 1));
}

TEST(NtxCreate, FileBytes) {
    Table t;
    t.fields = dbftest::schema("NAME C 8, AMT N 7.2, WHEN D");
    t.records = {{"bob", "-12.50", "20010203"}, {"al", "3", "20000101"}, {"bob", "1.25", ""}};
    dbftest::TempDir dir;
    dbftest::write_table(dir.file("t.dbf"), t);
    {
        // The handle lives only in this block, so the files are read back after its destructor has
        // run.
        OpenTable o(dir.file("t.dbf"));
        // The lower-case expression is deliberate: the header is expected to hold "NAME".
        ASSERT_EQ(o->createindex(&o.ev, dir.file("n.ntx").c_str(), "name"), 0);
        ASSERT_EQ(o->createindex(&o.ev, dir.file("a.ntx").c_str(), "AMT"), 0);
        ASSERT_EQ(o->createindex(&o.ev, dir.file("w.ntx").c_str(), "WHEN"), 0);
    }
    struct Case {
        const char* file;
        int key_size, decimals;
        const char* expression;
        // Key and record number in tree order. The two "bob" entries keep record order, and the
        // empty date is a key of eight blanks, which sorts before digits.
        std::vector<std::pair<std::string, uint32_t>> entries;
    } cases[] = {
        {"n.ntx", 8, 0, "NAME", {{"al      ", 2}, {"bob     ", 1}, {"bob     ", 3}}},
        {"a.ntx", 7, 2, "AMT", {{",,+*.',", 1}, {"0001.25", 3}, {"0003.00", 2}}},
        {"w.ntx", 8, 0, "WHEN", {{"        ", 3}, {"20000101", 2}, {"20010203", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<unsigned char> b = dbftest::read_file(dir.file(c.file));
        // A 1024-byte header plus a single 1024-byte page, which is therefore both root and leaf.
        ASSERT_EQ(b.size(), 2048u);
        // An item is a 4-byte child page, a 4-byte record number and the key, so NAME needs 8 + 8
        // = 16 bytes.
        const int item = c.key_size + 8, max = ntxfmt::max_items_for(item);
        EXPECT_EQ(dbftest::le16(b, 0), 6);
        EXPECT_EQ(dbftest::le32(b, 4), 1024u);
        EXPECT_EQ(dbftest::le32(b, 8), 0u);
        EXPECT_EQ(dbftest::le16(b, 12), item);
        EXPECT_EQ(dbftest::le16(b, 14), c.key_size);
        EXPECT_EQ(dbftest::le16(b, 16), c.decimals);
        EXPECT_EQ(dbftest::le16(b, 18), max);
        EXPECT_EQ(dbftest::le16(b, 20), max / 2);
        EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 22), c.expression);
        EXPECT_EQ(b[278], 0);
        ASSERT_EQ(dbftest::le16(b, 1024), 3);
        // Three keys need four item offsets: the last item has only a child pointer, so the loop
        // leaves before reading a record number or key from it.
        for (size_t i = 0; i <= 3; ++i) {
            const size_t at = dbftest::le16(b, 1024 + 2 + 2 * i);
            ASSERT_LE(at + item, 1024u);
            EXPECT_EQ(dbftest::le32(b, 1024 + at), 0u);  // a leaf
            if (i == 3) break;
            EXPECT_EQ(dbftest::le32(b, 1024 + at + 4), c.entries[i].second);
            EXPECT_EQ(testutil::bytes_at(b, 1024 + at + 8, static_cast<size_t>(c.key_size)), c.entries[i].first);
        }
    }
}

// Many appends and key changes through the table: the tree stays sound and
// walks (both ways) as a model says, equal keys in the order they came in.
TEST(NtxKeptInStep, AgainstAModel) {
    dbftest::TempDir dir;
    // Only the fields are wanted; the index starts on an empty table and grows entirely through
    // Write and Update.
    Table t = people(0);
    dbftest::write_table(dir.file("t.dbf"), t);
    OpenTable o(dir.file("t.dbf"));
    ASSERT_EQ(o->createindex(&o.ev, dir.file("n.ntx").c_str(), "NAME"), 0);
    std::map<int32_t, std::pair<std::string, int64_t>> model;  // record -> key, arrival
    int64_t arrival = 0;
    std::mt19937 rng(5);
    auto name = [&] { return std::string("k").append(std::to_string(rng() % 40)); };
    for (int i = 0; i < 3000; ++i) {
        const bool update = !model.empty() && rng() % 3 == 0;
        std::string n = name();
        if (update) {
            // Nothing is deleted in this loop, so records 1 to model.size() all exist.
            const int32_t r = static_cast<int32_t>(rng() % model.size()) + 1;
            ASSERT_EQ(o->GoTo(&o.ev, r), 0);
            o.f("NAME")->put(&o.ev, n.c_str());
            ASSERT_EQ(o->Update(&o.ev), 0);
            // Keys are as wide as the field, so the model pads "k7" with blanks to eight
            // characters.
            n.resize(8, ' ');
            // Writing the same name again must not move the entry among its equals, so a new
            // arrival number is given only when the key changes.
            if (model[r].first != n) model[r] = {n, arrival++};
        } else {
            o->blank_record(&o.ev);
            o.f("NAME")->put(&o.ev, n.c_str());
            ASSERT_EQ(o->Write(&o.ev), 0);
            n.resize(8, ' ');
            model[o->_get_current_record(&o.ev)] = {n, arrival++};
        }
    }
    ASSERT_EQ(check(o), "");
    std::vector<std::pair<std::pair<std::string, int64_t>, int32_t>> order;
    // With the pair turned round, sorting goes by key, then arrival. Arrival numbers are unique,
    // so the record number never decides.
    for (auto& [r, k] : model) order.push_back({k, r});
    std::sort(order.begin(), order.end());
    std::vector<int32_t> want;
    for (auto& e : order) want.push_back(e.second);
    ASSERT_GT(o->use_index(&o.ev, dir.file("n.ntx").c_str()), 0);
    EXPECT_EQ(walk(o, 1), want);
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(walk(o, -1), want);
    // A partial key must land on the first entry that came in among its equals. "k1" padded with a
    // blank sorts below "k17", so the model's search skips it.
    ASSERT_EQ(o->find(&o.ev, "k17"), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), order[static_cast<size_t>(
        std::find_if(order.begin(), order.end(), [](auto& e) { return e.first.first >= "k17"; }) - order.begin())].second);
    // Deleting every other record and packing rebuilds it in record order.
    for (int32_t r = 1; r <= static_cast<int32_t>(model.size()); r += 2) {
        ASSERT_EQ(o->GoTo(&o.ev, r), 0);
        ASSERT_EQ(o->Delete(&o.ev), 0);
    }
    ASSERT_EQ(o->Pack(&o.ev), 0);
    EXPECT_EQ(check(o), "");
}

// Damaged and foreign files: refused at attach, or read with every page
// checked (no crash, no endless walk), and never written where not understood.
TEST(NtxDamaged, RefusedOrReadSafely) {
    struct Case {
        const char* what;
        size_t at;
        // Written over the file at that offset; empty where the case only cuts the file or is
        // patched by name in the loop.
        std::vector<unsigned char> bytes;
        int16_t attach;    // code of attach_index
        bool check_fails;  // when attached
        size_t cut = 0;    // the file cut to this length
    };
    // A two-level tree: the root at the end of the file, its first child at 1024.
    const Case cases[] = {
        {"cut header", 0, {}, index_codes::kRefused, false, 600},
        {"item size", 12, {0x20, 0}, index_codes::kRefused, false},
        {"key size too long", 14, {0xF0, 0}, index_codes::kRefused, false},
        {"root outside", 4, {0, 0, 0, 0x40}, index_codes::kRefused, false},
        {"root count above most", 0, {}, index_codes::kDamaged, false},
        {"leaf count above most", 1024, {0xFF, 0}, 0, true},
        {"item offset outside the page", 1026, {0xF0, 0x03}, 0, true},
        {"child names itself", 1024 + 2, {}, 0, true},
        {"unexpected signature bits", 0, {0x07, 0}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dbftest::TempDir dir;
        // 300 items of 16 bytes cannot fit in one 1024-byte page, which forces the second level.
        dbftest::write_table(dir.file("t.dbf"), people(300));
        {
            OpenTable o(dir.file("t.dbf"));
            ASSERT_EQ(o->createindex(&o.ev, dir.file("i.ntx").c_str(), "NAME"), 0);
        }
        std::vector<unsigned char> b = dbftest::read_file(dir.file("i.ntx"));
        ASSERT_GT(b.size(), 3072u);
        // The root's place depends on how many pages were built, so it is read from the header
        // rather than fixed in the case table.
        const uint32_t root = dbftest::le32(b, 4);
        if (std::string(c.what) == "root count above most") {
            // A count of at least 255 items of 16 bytes is far beyond what a page can hold.
            b[root] = 0xFF;
        } else if (std::string(c.what) == "child names itself") {
            // The leaf at 1024 gets a child: itself.
            const size_t at = dbftest::le16(b, 1024 + 2);
            // The child pointer is the first four bytes of an item, so a descent through this one
            // returns to the same page instead of reaching a leaf.
            io::encode_u32(b.data() + 1024 + at, 1024);
        } else {
            std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(c.at));
        }
        if (c.cut) b.resize(c.cut);
        dbftest::write_file(dir.file("i.ntx"), b);
        OpenTable o(dir.file("t.dbf"));
        EXPECT_EQ(o->attach_index(&o.ev, dir.file("i.ntx").c_str()), c.attach);
        if (c.attach != 0) {
            EXPECT_EQ(o->index_count(), 0);
            continue;
        }
        EXPECT_EQ(check(o) != "", c.check_fails);
        ASSERT_GT(o->use_index(&o.ev, dir.file("i.ntx").c_str()), 0);
        // The order is not compared, as damage may change it; what matters is that both walks come
        // to an end.
        walk(o, 1);
        walk(o, -1);
        if (std::string(c.what) == "unexpected signature bits") {
            ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
            // No generated name starts with "z", so this is a real key change that the index would
            // have to store.
            o.f("NAME")->put(&o.ev, "zz");
            EXPECT_EQ(o->Update(&o.ev), index_codes::kNotWritable);
            // The refused update must leave the index file byte for byte as the test wrote it.
            EXPECT_EQ(dbftest::read_file(dir.file("i.ntx")), b);
        }
    }
}

TEST(NtxAttach, ToldByContentNotName) {
    dbftest::TempDir dir;
    dbftest::write_table(dir.file("t.dbf"), people(50));
    {
        OpenTable o(dir.file("t.dbf"));
        ASSERT_EQ(o->createindex(&o.ev, dir.file("i.ntx").c_str(), "AMT"), 0);
        ASSERT_EQ(o->createindex(&o.ev, dir.file("d.ndx").c_str(), "AMT"), 0);
    }
    // Both files now have misleading names: the Clipper index loses its .ntx suffix and the other
    // kind takes it over.
    std::rename(dir.file("i.ntx").c_str(), dir.file("clipper.idx").c_str());
    std::rename(dir.file("d.ndx").c_str(), dir.file("dbase.ntx").c_str());
    OpenTable o(dir.file("t.dbf"));
    ASSERT_EQ(o->attach_index(&o.ev, dir.file("clipper.idx").c_str()), 0);
    ASSERT_EQ(o->attach_index(&o.ev, dir.file("dbase.ntx").c_str()), 0);
    // Positions follow the order of attaching, so 0 is the renamed Clipper file and 1 the other
    // kind.
    EXPECT_NE(dynamic_cast<ntx*>(o->index_at(0)), nullptr);
    EXPECT_EQ(dynamic_cast<ntx*>(o->index_at(1)), nullptr);
    ASSERT_GT(o->use_index(&o.ev, dir.file("clipper.idx").c_str()), 0);
    const std::vector<int32_t> a = walk(o, 1);
    ASSERT_GT(o->use_index(&o.ev, dir.file("dbase.ntx").c_str()), 0);
    // Both kinds were built on the same expression, so they must visit the records in the same
    // order.
    EXPECT_EQ(walk(o, 1), a);
}
