// MDX production indexes: file bytes of new files and tags, tags opened with
// the table and kept in step, drops, packs, refusals of damaged and foreign
// files, and a random sequence against a model.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "index/node.h"
#include "fault_hooks.h"
#include "index_checks.h"
#include "io/file.h"
#include "test_util.h"

using namespace zel;
using dbftest::Table;
using testutil::check_all;
using testutil::FailNth;
using testutil::OpenTable;

namespace {

// A table with the production index flag and its new, empty MDX file.
struct Files {
    // Declared before table, because the constructor builds the table's path from the directory.
    dbftest::TempDir dir;
    std::string table;
    std::string mdx_path;
    explicit Files(Table t, const char* name = "t.dbf") : table(dir.file(name)) {
        // Set before the table is written, so the header on disk already names a production index
        // when a test opens it.
        t.production_flag = 1;
        dbftest::write_table(table, t);
        Environment ev;
        mdx maker;
        maker.create(&ev, table.c_str());
        // Swaps the extension for .mdx, so the name passed in needs a dot.
        // UpperCaseFileAndMissingFile relies on this for TEST.DBF, whose index starts out as
        // TEST.mdx.
        mdx_path = table.substr(0, table.rfind('.')) + ".mdx";
    }
    std::vector<unsigned char> bytes() const { return dbftest::read_file(mdx_path); }
};

// Record i + 1 gets values worked out from i, which the tests count on. As 7919 shares no factor
// with 1000, names do not repeat up to 1000 records and come in scrambled order: n0, n919, n838.
// Record 4 (i = 3) holds n757, c0, 3.5 and 20010104. Cities repeat every 3 records, amounts every
// 17 and dates every 9.
Table people(int n) {
    Table t;
    t.fields = dbftest::schema("NAME C 10, CITY C 6, AMOUNT N 8.2, WHEN D, OK L, NOTE M, RATE F 8.2");
    for (int i = 0; i < n; ++i)
        t.records.push_back({"n" + std::to_string((i * 7919) % 1000), "c" + std::to_string(i % 3),
                             std::to_string(i % 17) + ".5", "2001010" + std::to_string(i % 9 + 1), "T", "", "1.0"});
    return t;
}

// Reads to the end in the order of the active index and returns the record numbers. Callers select
// the tag first, which also puts the reading at its start.
std::vector<int32_t> index_order(OpenTable& t) {
    std::vector<int32_t> out;
    while (t->Read(&t.ev) == 0) out.push_back(t->_get_current_record(&t.ev));
    return out;
}

int16_t add(OpenTable& t, const char* name, const char* expression) {
    return t->add_tag(&t.ev, name, expression);
}

// Writes the value with its lowest byte first, the order dbftest::le32 reads. The vector must
// already reach past at + 3, since nothing is resized here.
void put32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(std::vector<unsigned char>& b, size_t at, unsigned v) {
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}

}  // namespace

// ---- the file ------------------------------------------------------------------------------------------
TEST(MdxFile, CreateWritesTheHeaderAndNothingElse) {
    dbftest::TempDir dir;
    Environment ev;
    mdxfile file;
    const std::string name = dir.file("CUSTOMER.DBF");
    EXPECT_EQ(file.create(&ev, name.c_str()), 32);
    file.mclose(&ev);
    auto b = dbftest::read_file(dir.file("CUSTOMER.mdx"));
    ASSERT_EQ(b.size(), 576u);
    // The whole file is compared, so each byte not set below must be zero, among them the tag
    // count at 28.
    std::vector<unsigned char> want(576, 0);
    want[0] = 2;
    std::memcpy(want.data() + 4, "CUSTOMER", 8);
    // The number at 32 is the next free block. It starts at 4, byte 2048, where the first tag's
    // header goes.
    want[20] = 2, want[23] = 4, want[24] = 1, want[25] = 0x30, want[26] = 0x20, want[31] = 0x1B, want[32] = 4;
    want[48] = 25, want[52] = 1;
    // Creation and update dates: today, years since 1900 (as TDbf writes them).
    const auto today = testutil::today_ymd();
    std::memcpy(want.data() + 1, today.data(), 3);
    std::memcpy(want.data() + 44, today.data(), 3);
    EXPECT_EQ(b, want);

    // A base name of 20 characters keeps 16.
    mdxfile longer;
    // The stored name is also in upper case, while the file name keeps the case of the table's
    // name.
    EXPECT_EQ(longer.create(&ev, dir.file("abcdefghijklmnopqrst.dbf").c_str()), 32);
    EXPECT_EQ(testutil::bytes_at(dbftest::read_file(dir.file("abcdefghijklmnopqrst.mdx")), 4, 16),
              "ABCDEFGHIJKLMNOP");
    mdxfile nowhere;
    // The directory does not exist, so create fails with 1 and the handle stays -1.
    EXPECT_EQ(nowhere.create(&ev, dir.file("missing/t.dbf").c_str()), 1);
    EXPECT_EQ(nowhere._get_handle(&ev), -1);
}

// The update date follows the tags: set when one is added or dropped and
// when all are rebuilt, not by the appends that only grow them; the creation
// date stays.
TEST(MdxFile, UpdateDateFollowsTagChanges) {
    Files f(people(30));
    const auto today = testutil::today_ymd();
    const std::string old_date("\x5A\x05\x06", 3);  // 1990-05-06
    // Rewrites the file's bytes directly, so it is called only between the scopes below, when no
    // table has the index open. The creation date is aged once, at the start; the later calls age
    // just the update date, which shows whether a step writes it again.
    auto set_dates = [&](bool creation) {
        auto b = f.bytes();
        if (creation) std::memcpy(b.data() + 1, old_date.data(), 3);
        std::memcpy(b.data() + 44, old_date.data(), 3);
        dbftest::write_file(f.mdx_path, b);
    };
    auto update_date = [&] { return testutil::bytes_at(f.bytes(), 44, 3); };
    const std::string now(today.begin(), today.end());
    set_dates(true);
    {
        OpenTable o(f.table);
        ASSERT_EQ(add(o, "A", "NAME"), 0);
    }
    EXPECT_EQ(update_date(), now);
    EXPECT_EQ(testutil::bytes_at(f.bytes(), 1, 3), old_date);
    set_dates(false);
    {
        OpenTable o(f.table);
        const uint32_t next = dbftest::le32(f.bytes(), 32);
        // The tag has 30 keys and a leaf takes 63 of this length, so 200 more must split leaves
        // and take new blocks. That makes the unchanged date below a real test of growth.
        for (int i = 0; i < 200; ++i) {
            o.f("NAME")->put(&o.ev, ("x" + std::to_string(i)).c_str());
            ASSERT_EQ(o->Write(&o.ev), 0);
        }
        EXPECT_GT(dbftest::le32(f.bytes(), 32), next);  // blocks were allocated
    }
    EXPECT_EQ(update_date(), old_date);
    {
        OpenTable o(f.table);
        // No record is deleted, so it is the rebuild of the tags alone that sets the date.
        ASSERT_EQ(o->Pack(&o.ev), 0);
    }
    EXPECT_EQ(update_date(), now);
    set_dates(false);
    {
        OpenTable o(f.table);
        ASSERT_EQ(o->drop_tag(&o.ev, "A"), 0);
    }
    EXPECT_EQ(update_date(), now);
    EXPECT_EQ(testutil::bytes_at(f.bytes(), 1, 3), old_date);
}

TEST(MdxFile, NamesThatWouldBeTheTableAreRefused) {
    dbftest::TempDir dir;
    // These names have no extension to swap or already end in .mdx in either case, so the index
    // would land on the table itself. In the last one the only dot belongs to the directory and
    // must not count as an extension.
    for (const char* name : {"orders", "t.mdx", "T.MDX", "dir.d/orders"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        if (std::strchr(name, '/')) ::mkdir(dir.file("dir.d").c_str(), 0755);
        // Four known bytes stand in the file, so a create that truncated or wrote it would show in
        // the comparisons below.
        dbftest::write_file(path, {'k', 'e', 'e', 'p'});
        Environment ev;
        mdxfile file;
        EXPECT_EQ(file.create(&ev, path.c_str()), index_codes::kMdxName);
        EXPECT_EQ(dbftest::read_file(path), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
        mdx tag;
        Environment ev2;
        tag.create(&ev2, path.c_str());
        // The refusal of mdx::create is seen by the tag having no file object. ev2 is new, so the
        // first refusal's error cannot be taken for this one.
        EXPECT_EQ(tag.get_nfile(&ev2), nullptr);
        EXPECT_EQ(dbftest::read_file(path), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
    }
    // data.dbase gets data.mdx beside it.
    Environment ev;
    mdx tag;
    tag.create(&ev, dir.file("data.dbase").c_str());
    ASSERT_NE(tag.get_nfile(&ev), nullptr);
    EXPECT_EQ(dbftest::read_file(dir.file("data.mdx")).size(), 576u);
}

// ---- defining tags ----------------------------------------------------------------------------------------
TEST(AddTag, GeometryOfTheTagHeader) {
    // Default: the form other MDX programs read (BCD numeric keys, Julian
    // dates, flags 0x10 / 0); real-keyed: 8-byte reals, flags 0x08, byte 23 = 1.
    struct Case {
        const char* schema;
        const char* expression;
        char type;
        int key_length, item_length, max_keys;
        bool real_keyed;
        unsigned char flags, byte23;
    };
    // An item is the key rounded up to 4 bytes plus a 4-byte number, and a node of 1024 bytes has
    // 1016 left after its first 8. A key of 35 gives 36 + 4 = 40 and 1016 / 40 = 25 keys; a key of
    // 97 gives 104 and 9 keys.
    const Case cases[] = {
        {"LAST C 20, FIRST C 15", "last+first", 'C', 35, 40, 25, false, 0x10, 0},
        {"A N 10", "a", 'N', 12, 16, 63, false, 0x00, 0},
        {"A N 10, B N 4.1", "A+B", 'N', 12, 16, 63, false, 0x00, 0},
        {"A N 5, S C 3", "a+s", 'C', 8, 12, 84, false, 0x10, 0},
        {"W D", "w", 'D', 8, 12, 84, false, 0x00, 0},
        {"K C 10", "K", 'C', 10, 16, 63, false, 0x10, 0},
        {"K C 97", "K", 'C', 97, 104, 9, false, 0x10, 0},
        {"K C 3", "K", 'C', 3, 8, 127, false, 0x10, 0},
        {"LAST C 20, FIRST C 15", "last+first", 'C', 35, 40, 25, true, 0x08, 1},
        {"A N 10", "a", 'N', 8, 12, 84, true, 0x08, 1},
        {"A N 10, B N 4.1", "A+B", 'N', 8, 12, 84, true, 0x08, 1},
        {"W D", "w", 'C', 8, 12, 84, true, 0x08, 1},
    };
    struct Restore {
        // The setting is global to mdx. A failed ASSERT returns from the test at once, so a
        // destructor puts it back where a last statement would be skipped, and later tests get the
        // default form.
        ~Restore() { mdx::set_real_numeric_keys(false); }
    } restore;
    for (const Case& c : cases) {
        mdx::set_real_numeric_keys(c.real_keyed);
        SCOPED_TRACE(c.real_keyed ? "real-keyed" : "default");
        SCOPED_TRACE(c.schema);
        Table t;
        t.fields = dbftest::schema(c.schema);
        Files f(t);
        OpenTable o(f.table);
        ASSERT_EQ(o.rc, 0);
        char expression[32];
        std::snprintf(expression, sizeof expression, "%s", c.expression);
        char name[] = "tag_1";
        ASSERT_EQ(o->add_tag(&o.ev, name, expression), 0);
        EXPECT_STREQ(expression, c.expression);  // the caller's texts are not changed
        EXPECT_STREQ(name, "tag_1");
        auto b = f.bytes();
        // The header at block 4, an empty root leaf at 6.
        ASSERT_EQ(b.size(), 8u * 512);
        EXPECT_EQ(dbftest::le16(b, 28), 1u);
        // Blocks 0 to 3 hold the file's header and tag table, 4 and 5 the tag header, 6 and 7 the
        // root leaf. The next free block is therefore 8, and the file ends there.
        EXPECT_EQ(dbftest::le32(b, 32), 8u);
        EXPECT_EQ(testutil::bytes_at(b, 6 * 512, 1024), std::string(1024, '\0'));
        // Descriptor 0 at 544, header at block 4.
        EXPECT_EQ(dbftest::le32(b, 544), 4u);
        EXPECT_EQ(testutil::bytes_at(b, 548, 6), std::string("TAG_1\0", 6));
        EXPECT_EQ(b[544 + 15], 0x10);
        EXPECT_EQ(b[544 + 18], 0xFF);
        EXPECT_EQ(b[544 + 19], 0x02);
        EXPECT_EQ(b[544 + 20], c.type);
        // Block 4 of 512 bytes. The offsets below count from this tag header: root block at 0,
        // flags at 8, key type at 9, key length at 12, keys per node at 14, item length at 18 and
        // the expression from 24.
        const size_t h = 2048;
        EXPECT_EQ(dbftest::le32(b, h), 6u);
        EXPECT_EQ(b[h + 8], c.flags);
        EXPECT_EQ(b[h + 9], c.type);
        EXPECT_EQ(b[h + 11], 0x1B);
        EXPECT_EQ(dbftest::le16(b, h + 12), static_cast<unsigned>(c.key_length));
        EXPECT_EQ(dbftest::le16(b, h + 14), static_cast<unsigned>(c.max_keys));
        EXPECT_EQ(dbftest::le16(b, h + 18), static_cast<unsigned>(c.item_length));
        EXPECT_EQ(dbftest::le16(b, h + 20), 2u);
        EXPECT_EQ(b[h + 23], c.byte23);
        // The tag keeps its expression in upper case and ended by a NUL, whatever case the caller
        // used.
        std::string upper = c.expression;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(testutil::bytes_at(b, h + 24, upper.size() + 1), upper + std::string(1, '\0'));
        EXPECT_EQ(dbftest::le32(b, h + 244), 0x00010000u);
        EXPECT_EQ(dbftest::le32(b, h + 248), 6u);
        // The tag-thread byte of the first tag lands at 497.
        EXPECT_EQ(b[497], 0);
    }
}

TEST(AddTag, RefusalsLeaveTheFileAsItWas) {
    struct Case {
        const char* name;
        const char* expression;
        int16_t code;
    };
    // A tag name starts with a letter, goes on with letters, digits or underscores and has at most
    // 10 characters: ABCDEFGHIJK has 11, and X1234567_9 below has 10 and passes. NAMES and names
    // both clash with the tag defined first, so case does not tell names apart.
    const Case cases[] = {
        {"", "NAME", 5200},          {"1ABC", "NAME", 5200},       {"_A", "NAME", 5200},
        {"AB-C", "NAME", 5200},      {"ABCDEFGHIJK", "NAME", 5200}, {"NAMES", "name", 5210},
        {"names", "name", 5210},     {"T", "NOTE", 5220},           {"T", "OK", 5230},
        {"T", "RATE", 5240},         {"T", "nope", 5250},           {"T", "name + city", 5250},
        {"T", "name+", 5250},        {"T", "LONG+LONG", 5270},
    };
    Table t = people(3);
    // Used twice in one expression, this field makes a key of 120 bytes, which is refused with
    // 5270. Each record gets a value for it too, to match the schema.
    t.fields.push_back({"LONG", 'C', 60});
    for (auto& r : t.records) r.push_back("x");
    Files f(t);
    OpenTable o(f.table);
    ASSERT_EQ(o.rc, 0);
    ASSERT_EQ(add(o, "names", "NAME"), 0);
    const auto before = f.bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.expression);
        // The result, the environment's code, the file's bytes and the number of tags are all
        // compared, so a refusal that had already written part of a tag would fail here.
        EXPECT_EQ(add(o, c.name, c.expression), c.code);
        EXPECT_EQ(o.ev.error_code(), c.code);
        EXPECT_EQ(f.bytes(), before);
        EXPECT_EQ(o->index_count(), 1);
    }
    // The accepted names of the edge cases.
    for (const char* name : {"A", "cust_no", "X1234567_9"}) EXPECT_EQ(add(o, name, "CITY"), 0) << name;
    EXPECT_EQ(o->index_count(), 4);
    // Position 0 is NAMES and 1 is A, so the second name accepted above is at 2, in upper case.
    EXPECT_STREQ(o->index_at(2)->get_dosname(&o.ev), "CUST_NO");
}

TEST(AddTag, FortySeventhTagIsTheLast) {
    Files f(people(2));
    OpenTable o(f.table);
    for (int i = 0; i < 47; ++i) ASSERT_EQ(add(o, ("T" + std::to_string(i)).c_str(), "NAME"), 0) << i;
    auto before = f.bytes();
    // Descriptors take 32 bytes each from 544, so the 47th starts at 2016 and ends at 2048, right
    // where block 4 begins. One more would overwrite the first tag's header.
    EXPECT_EQ(add(o, "T47", "NAME"), index_codes::kTagTableFull);
    EXPECT_EQ(f.bytes(), before);
    EXPECT_EQ(dbftest::le16(before, 28), 47u);
    // Reads the four name bytes of the last descriptor as one number, lowest byte first: T, 4, 6
    // and the closing NUL.
    EXPECT_EQ(dbftest::le32(before, 544 + 32 * 46 + 4), static_cast<uint32_t>('T') | ('4' << 8) | ('6' << 16));
    EXPECT_EQ(check_all(o), "");
}

TEST(AddTag, FillsAtOnceAndSplitsTheRootLeaf) {
    // Key length 10: 63 keys a leaf; a 64th key makes a root above two leaves.
    Table t;
    t.fields = dbftest::schema("K C 10");
    // Exactly one full leaf, k100 to k162. The tag is added after the records, so add_tag itself
    // has to put them in.
    for (int i = 0; i < 63; ++i) t.records.push_back({"k" + std::to_string(100 + i)});
    Files f(t);
    OpenTable o(f.table);
    ASSERT_EQ(add(o, "K", "K"), 0);
    auto b = f.bytes();
    EXPECT_EQ(b.size(), 8u * 512);  // header, one leaf
    EXPECT_EQ(dbftest::le32(b, 2048), 6u);
    EXPECT_EQ(dbftest::le32(b, 2048 + 4), 2048u);  // tag size: one allocation
    EXPECT_EQ(dbftest::le32(b, 6 * 512), 63u);
    EXPECT_EQ(dbftest::le32(b, 6 * 512 + 4), 0u);
    // Sorts after all the other keys, which decides the shape of the split: the old leaf stays
    // full and the new one starts with this key alone.
    o.f("K")->put(&o.ev, "k999");
    ASSERT_EQ(o->Write(&o.ev), 0);
    b = f.bytes();
    // The split takes two nodes of two blocks each: the new leaf at 8 and the root at 10.
    ASSERT_EQ(b.size(), 12u * 512);
    const uint32_t root = dbftest::le32(b, 2048);
    EXPECT_EQ(root, 10u);
    const size_t r = root * 512;
    EXPECT_EQ(dbftest::le32(b, r), 1u);                     // one key
    const uint32_t left = dbftest::le32(b, r + 8);
    EXPECT_EQ(dbftest::le32(b, r + 4), left);               // link = leftmost child
    EXPECT_EQ(left, 6u);                                    // the old block stays full
    // In a branch each item starts with its child's block and then the key, so the second item, 16
    // bytes on, names the right child although the root counts only one key.
    EXPECT_EQ(dbftest::le32(b, r + 8 + 16), 8u);
    // The key went last: the new leaf holds just it.
    EXPECT_EQ(dbftest::le32(b, 6 * 512), 63u);
    EXPECT_EQ(dbftest::le32(b, 8 * 512), 1u);
    EXPECT_EQ(testutil::bytes_at(b, 8 * 512 + 8 + 4, 10), "k999      ");
    // The separator is the highest key of the left leaf.
    EXPECT_EQ(testutil::bytes_at(b, r + 12, 10), testutil::bytes_at(b, left * 512 + 8 + 62 * 16 + 4, 10));
    EXPECT_EQ(dbftest::le32(b, 2048 + 4), 3u * 2048);
    EXPECT_EQ(check_all(o), "");
    // Stepping from either end ends with -1 and the tag's codes.
    auto* tag = static_cast<mdx*>(o->index_at(0));
    tag->position_at_first_index(&o.ev);
    // The count of 64 shows two things: the first step returns the end entry itself, and the
    // separator in the root, a copy of a leaf key, is not returned a second time.
    int n = 0;
    while (tag->get_next_entry(&o.ev, tag->get_top_node(&o.ev)) > 0) ++n;
    EXPECT_EQ(n, 64);
    EXPECT_EQ(o.ev.error_code(), 5320);
    tag->position_at_last_index(&o.ev);
    n = 0;
    while (tag->get_prev_entry(&o.ev, tag->get_top_node(&o.ev)) > 0) ++n;
    EXPECT_EQ(n, 64);
    EXPECT_EQ(o.ev.error_code(), 5340);
    // Without a node to start from, each call gives a code of its own, apart from the codes 5320
    // and 5340 for running off an end.
    EXPECT_EQ(tag->find_entry(&o.ev, "k1", nullptr, 0), 5300);
    EXPECT_EQ(tag->get_next_entry(&o.ev, nullptr), 5310);
    EXPECT_EQ(tag->get_prev_entry(&o.ev, nullptr), 5330);
}

// ---- the table ---------------------------------------------------------------------------------------------
TEST(Production, TagsOpenWithTheTableInTagOrder) {
    Files f(people(200));
    {
        OpenTable o(f.table);
        ASSERT_EQ(add(o, "names", "NAME"), 0);
        ASSERT_EQ(add(o, "amount", "AMOUNT"), 0);
        // Joins a date and a character field in one key, so a change of either has to reach this
        // tag.
        ASSERT_EQ(add(o, "when", "WHEN+CITY"), 0);
    }
    OpenTable o(f.table);
    ASSERT_EQ(o.rc, 0);
    ASSERT_EQ(o->index_count(), 3);
    EXPECT_STREQ(o->index_at(0)->get_dosname(&o.ev), "NAMES");
    EXPECT_STREQ(o->index_at(2)->get_dosname(&o.ev), "WHEN");
    // use_index returns the position counted from 1 and ignores case, while index_at counts from
    // 0.
    EXPECT_EQ(o->use_index(&o.ev, "Amount"), 2);
    auto order = index_order(o);
    ASSERT_EQ(order.size(), 200u);
    // Record r has the amount (r - 1) % 17 plus a half, so the remainders must not fall along the
    // tag. Equal amounts are allowed next to each other.
    for (size_t i = 1; i < order.size(); ++i) EXPECT_LE((order[i - 1] - 1) % 17, (order[i] - 1) % 17) << i;
    EXPECT_EQ(o->use_index(&o.ev, "names"), 1);
    // A shorter text finds the first key that starts with it. zz is above every name, so the
    // search below ends with 1310.
    ASSERT_EQ(o->find(&o.ev, "n5"), 0);
    EXPECT_EQ(o.get("NAME").substr(0, 2), "n5");
    EXPECT_EQ(o->find(&o.ev, "zz"), 1310);
    // Appends and key-changing updates reach every tag.
    for (int i = 0; i < 150; ++i) {
        // Just seven different names over 150 records, so long runs of equal keys have to be
        // inserted.
        o.f("NAME")->put(&o.ev, ("a" + std::to_string(i % 7)).c_str());
        o.f("AMOUNT")->put(&o.ev, "3");
        ASSERT_EQ(o->Write(&o.ev), 0);
    }
    // Reaches old and appended records alike. NAME and WHEN change the keys of two tags, while the
    // amount stays, so its tag must keep its entries as they are.
    for (int r = 1; r <= 350; r += 3) {
        ASSERT_EQ(o->GoTo(&o.ev, r), 0);
        o.f("NAME")->put(&o.ev, ("u" + std::to_string(r % 5)).c_str());
        o.f("WHEN")->put(&o.ev, "19990101");
        ASSERT_EQ(o->Update(&o.ev), 0);
    }
    EXPECT_EQ(check_all(o), "");
}

TEST(Production, UpperCaseFileAndMissingFile) {
    Files f(people(5), "TEST.DBF");
    {
        OpenTable o(f.table);
        ASSERT_EQ(add(o, "names", "NAME"), 0);
    }
    // dBASE writes TEST.MDX beside TEST.DBF.
    ASSERT_EQ(std::rename(f.mdx_path.c_str(), f.dir.file("TEST.MDX").c_str()), 0);
    {
        OpenTable o(f.table);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o->index_count(), 1);
        EXPECT_EQ(check_all(o), "");
    }
    std::remove(f.dir.file("TEST.MDX").c_str());
    OpenTable o(f.table);
    // The code is a warning: the table is open without its index, and the append and GoTo below
    // still work. A tag cannot be added, as there is no index file to hold it.
    EXPECT_EQ(o.rc, index_codes::kProductionIndexMissing);
    EXPECT_EQ(o->index_count(), 0);
    o.f("NAME")->put(&o.ev, "new");
    EXPECT_EQ(o->Write(&o.ev), 0);
    EXPECT_EQ(o->GoTo(&o.ev, 6), 0);
    EXPECT_EQ(o.get("NAME").substr(0, 3), "new");
    EXPECT_EQ(o->add_tag(&o.ev), index_codes::kNoMdxFile);
}

TEST(Production, TableNamedWithoutExtensionNeverOpensItself) {
    dbftest::TempDir dir;
    Table t = people(3);
    t.production_flag = 1;
    // With no extension to swap, the index name could come out as the table's own name. The open
    // must report a missing index and leave the table's bytes alone.
    const std::string path = dir.file("orders");
    dbftest::write_table(path, t);
    const auto before = dbftest::read_file(path);
    OpenTable o(path);
    EXPECT_EQ(o.rc, index_codes::kProductionIndexMissing);
    EXPECT_EQ(o->index_count(), 0);
    EXPECT_EQ(o->Close(&o.ev), 0);
    auto after = dbftest::read_file(path);
    after[1] = before[1], after[2] = before[2], after[3] = before[3];  // the date of the update
    EXPECT_EQ(after, before);
}

TEST(Production, DropTagMovesTheOthersDown) {
    Files f(people(30));
    OpenTable o(f.table);
    ASSERT_EQ(add(o, "A1", "NAME"), 0);
    ASSERT_EQ(add(o, "A2", "CITY"), 0);
    ASSERT_EQ(add(o, "A3", "AMOUNT"), 0);
    // Selected so that the drop below removes the active tag; active_index must then be null and
    // not point at a tag that is gone.
    ASSERT_EQ(o->use_index(&o.ev, "A2"), 2);
    EXPECT_EQ(o->drop_tag(&o.ev, "nope"), 1400);
    ASSERT_EQ(o->drop_tag(&o.ev, "a2"), 0);
    EXPECT_EQ(o->active_index(), nullptr);
    EXPECT_EQ(o->index_count(), 2);
    auto b = f.bytes();
    EXPECT_EQ(dbftest::le16(b, 28), 2u);
    // A3 was in slot 2 and moves down to slot 1 at 576. The slot it left, at 608, must be all
    // zeros, so no stale copy of its descriptor remains.
    EXPECT_EQ(testutil::bytes_at(b, 576 + 4, 3), std::string("A3\0", 3));
    EXPECT_EQ(b[576 + 18], 0);
    EXPECT_EQ(testutil::bytes_at(b, 608, 32), std::string(32, '\0'));
    // After the move the open tags must still find their own headers, which an append and a full
    // check show.
    o.f("NAME")->put(&o.ev, "zz");
    ASSERT_EQ(o->Write(&o.ev), 0);
    EXPECT_EQ(check_all(o), "");
    ASSERT_EQ(o->drop_tag(&o.ev, "A1"), 0);
    ASSERT_EQ(o->Close(&o.ev), 0);
    OpenTable again(f.table);
    ASSERT_EQ(again.rc, 0);
    ASSERT_EQ(again->index_count(), 1);
    EXPECT_STREQ(again->index_at(0)->get_dosname(&again.ev), "A3");
    EXPECT_EQ(check_all(again), "");
}

TEST(Production, RepeatedPacksKeepHeadersAndSize) {
    Files f(people(300));
    OpenTable o(f.table);
    // A tag defined on the empty part of the file first, so that its header
    // sits at block 4 where the rebuild starts.
    ASSERT_EQ(add(o, "names", "NAME"), 0);
    ASSERT_EQ(add(o, "amount", "AMOUNT"), 0);
    // Adding and dropping a tag takes blocks that no remaining tag uses, so the first Pack meets a
    // file with gaps.
    ASSERT_EQ(add(o, "gone", "CITY"), 0);
    ASSERT_EQ(o->drop_tag(&o.ev, "gone"), 0);
    int64_t size_after_first = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(o->Pack(&o.ev), 0);
        auto b = f.bytes();
        // The next free block is also the end of the file, so a rebuild leaves no unused tail
        // behind.
        EXPECT_EQ(b.size(), dbftest::le32(b, 32) * 512u);
        if (round == 0) size_after_first = static_cast<int64_t>(b.size());
        // The new layout goes behind the old one when it does not fit below
        // it, and back to block 4 the time after: the file stays within
        // twice its tags' size.
        EXPECT_LE(static_cast<int64_t>(b.size()), 2 * size_after_first);
        EXPECT_EQ(check_all(o), "");
        // Headers are distinct blocks that hold tag headers.
        const uint32_t h0 = dbftest::le32(b, 544), h1 = dbftest::le32(b, 576);
        EXPECT_NE(h0, h1);
        // Checked with ASSERT before the bytes are read, because a wrong header block would index
        // past the end of b.
        ASSERT_LT(h0 * 512u + 11, b.size());
        EXPECT_EQ(b[h0 * 512 + 11], 0x1B);
        EXPECT_EQ(b[h1 * 512 + 11], 0x1B);
    }
    // After deletions the file shrinks and still holds both tags.
    for (int r = 1; r <= 300; r += 2) {
        ASSERT_EQ(o->GoTo(&o.ev, r), 0);
        ASSERT_EQ(o->Delete(&o.ev), 0);
    }
    ASSERT_EQ(o->Pack(&o.ev), 0);
    EXPECT_LT(static_cast<int64_t>(f.bytes().size()), size_after_first);
    EXPECT_EQ(check_all(o), "");
    ASSERT_EQ(o->Close(&o.ev), 0);
    OpenTable again(f.table);
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again->index_count(), 2);
    EXPECT_EQ(check_all(again), "");
}

TEST(Production, UniqueTagRefusesDuplicates) {
    // The unique flag as dBASE IV writes it (0x40, byte 23 = 1) and as this
    // library's real-keyed tags hold it (0x02 beside 0x08).
    for (bool real_keyed : {false, true}) {
    SCOPED_TRACE(real_keyed ? "real-keyed" : "dBASE");
    Files f(people(3));
    {
        // Switched on for add_tag alone. The open further down runs with the default and has to
        // learn the tag's form from the file.
        mdx::set_real_numeric_keys(real_keyed);
        OpenTable o(f.table);
        ASSERT_EQ(add(o, "names", "NAME"), 0);
        mdx::set_real_numeric_keys(false);
    }
    auto b = f.bytes();
    // The flag is patched into the first tag's header, at block 4, since the tag was added without
    // it: 0x10 becomes 0x50 and 0x08 becomes 0x0A.
    b[2048 + 8] |= real_keyed ? 0x02 : 0x40;
    b[2048 + 23] = 1;
    dbftest::write_file(f.mdx_path, b);
    OpenTable o(f.table);
    ASSERT_EQ(o.rc, 0);
    ASSERT_EQ(o->index_count(), 1);
    EXPECT_EQ(o->index_at(0)->is_unique_key(&o.ev), 1);
    EXPECT_EQ(o->index_at(0)->unwritable(), nullptr);
    // The name of record 1, so the append must be refused and the record count must stay at 3.
    o.f("NAME")->put(&o.ev, "n0");
    EXPECT_EQ(o->Write(&o.ev), 1900);
    EXPECT_EQ(o->_get_record_count(&o.ev), 3);
    ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
    // Nothing has changed, so the record meets its own key in the tag, which must not count as a
    // duplicate. Only the name of another record, put next, is refused.
    EXPECT_EQ(o->Update(&o.ev), 0);
    o.f("NAME")->put(&o.ev, "n0");
    EXPECT_EQ(o->Update(&o.ev), 2100);
    EXPECT_EQ(check_all(o), "");
    }
}

// ---- outside input ------------------------------------------------------------------------------------------
TEST(Damaged, FilesAndTagsGiveCodesNotCrashes) {
    // 400 keys at 63 a leaf make the root of the first tag a branch, which the cases that damage
    // child numbers need.
    Files f(people(400));
    {
        OpenTable o(f.table);
        ASSERT_EQ(add(o, "names", "NAME"), 0);
        ASSERT_EQ(add(o, "amount", "AMOUNT"), 0);
    }
    const auto good = f.bytes();
    const uint32_t h1 = dbftest::le32(good, 576);
    const uint32_t root0 = dbftest::le32(good, 2048);
    struct Case {
        const char* what;
        void (*damage)(std::vector<unsigned char>&, uint32_t h1, uint32_t root0);
        // 0 when the damage is in the file's header and no tag can be used, 1 when it concerns one
        // tag and the other still opens.
        int tags_left;
        // The cases that give no code expect this one; the last case, an unknown field in the
        // expression, names its own.
        int16_t code = index_codes::kProductionIndexMissing;
    };
    const Case cases[] = {
        {"short header", [](auto& b, uint32_t, uint32_t) { b.resize(40); }, 0},
        {"block units 0", [](auto& b, uint32_t, uint32_t) { put16(b, 20, 0); }, 0},
        {"block bytes 8", [](auto& b, uint32_t, uint32_t) { put16(b, 22, 8); }, 0},
        {"block bytes above units", [](auto& b, uint32_t, uint32_t) { put16(b, 22, 1025 + 1024); }, 0},
        {"48 tags", [](auto& b, uint32_t, uint32_t) { put16(b, 28, 48); }, 0},
        {"next block beyond the file", [](auto& b, uint32_t, uint32_t) { put32(b, 32, 1u << 30); }, 0},
        {"header block 2", [](auto& b, uint32_t, uint32_t) { put32(b, 544, 2); }, 1},
        {"header block beyond", [](auto& b, uint32_t, uint32_t) { put32(b, 544, 1u << 30); }, 1},
        {"name not terminated", [](auto& b, uint32_t, uint32_t) { std::memset(b.data() + 548, 'A', 11); }, 1},
        {"key length 0", [](auto& b, uint32_t, uint32_t) { put16(b, 2048 + 12, 0); }, 1},
        {"key length 101", [](auto& b, uint32_t, uint32_t) { put16(b, 2048 + 12, 101); }, 1},
        {"item length 4", [](auto& b, uint32_t, uint32_t) { put16(b, 2048 + 18, 4); }, 1},
        {"keys per node 200", [](auto& b, uint32_t, uint32_t) { put16(b, 2048 + 14, 200); }, 1},
        {"numeric length 9", [](auto& b, uint32_t h, uint32_t) { put16(b, h * 512 + 12, 9); }, 1},
        {"root in the header area", [](auto& b, uint32_t, uint32_t) { put32(b, 2048, 2); }, 1},
        {"key count huge", [](auto& b, uint32_t, uint32_t r) { put32(b, r * 512, 0x7FFFFFFF); }, 1},
        {"root names itself", [](auto& b, uint32_t, uint32_t r) {
             // A branch: the entry after the last key names a child.
             const uint32_t keys = dbftest::le32(b, r * 512), item = dbftest::le16(b, 2048 + 18);
             put32(b, r * 512 + 8 + keys * item, r);
             // With the first and the last child both naming the root, a descent from either end
             // would go round for ever unless the open or the walk stops it.
             put32(b, r * 512 + 8, r);
         }, 1},
        {"unknown field", [](auto& b, uint32_t, uint32_t) { std::memcpy(b.data() + 2048 + 24, "NAMX", 4); }, 1, 5290},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = good;
        c.damage(b, h1, root0);
        dbftest::write_file(f.mdx_path, b);
        OpenTable o(f.table);
        EXPECT_EQ(o.rc, c.code);
        EXPECT_EQ(o->index_count(), c.tags_left);
        // Whatever happened to the index, the table is open and its records can be reached.
        EXPECT_EQ(o->GoTo(&o.ev, 5), 0);
        EXPECT_EQ(check_all(o), "");
    }
    // A damaged node below the root is found when a step reaches it.
    auto b = good;
    const uint32_t child = dbftest::le32(b, root0 * 512 + 8);
    // Far more keys than a node can hold, in the leftmost child of the first tag.
    put32(b, child * 512, 5000);
    dbftest::write_file(f.mdx_path, b);
    OpenTable o(f.table);
    // The walk runs only if the open kept both tags. Read ends at the damage or at the end of the
    // table, and check must then report the tag.
    if (o->index_count() == 2) {
        o->use_index(&o.ev, "names");
        while (o->Read(&o.ev) == 0) {
        }
        std::string report;
        EXPECT_FALSE(o->index_at(0)->check(&o.ev, o.table.get(), &report));
    }
    EXPECT_EQ(o->Close(&o.ev), 0);
}

TEST(Foreign, DbaseNumericAndDateTagsAreKeptInStep) {
    struct Case {
        const char* what;
        char type;
        unsigned key_length;
        const char* search;  // finds record 3 ("3.5", 2001-01-04)
    };
    for (const Case& c : {Case{"numeric", 'N', 12, "3.5"}, Case{"date", 'D', 8, "20010104"}}) {
        SCOPED_TRACE(c.what);
        Files f(people(20));
        {
            OpenTable o(f.table);
            ASSERT_EQ(add(o, "names", "NAME"), 0);
            ASSERT_EQ(add(o, "amount", "AMOUNT"), 0);
        }
        auto b = f.bytes();
        const size_t h = dbftest::le32(b, 576) * 512;
        b[h + 8] = 0;
        b[h + 23] = 0;
        b[h + 9] = static_cast<unsigned char>(c.type);
        put16(b, h + 12, c.key_length);
        // The same sizes as in GeometryOfTheTagHeader: a key of 12 gives items of 16 and 63 keys a
        // node, a key of 8 gives items of 12 and 84 keys.
        put16(b, h + 18, ((c.key_length + 3) & ~3u) + 4);
        put16(b, h + 14, 1016 / (((c.key_length + 3) & ~3u) + 4));
        // The date case also swaps the expression from AMOUNT to WHEN, NUL included. The tag keeps
        // the name amount, so the steps below serve both cases.
        if (c.type == 'D') std::memcpy(b.data() + h + 24, "WHEN\0", 5);
        // Its tree as it stood is unused: an empty tag reads as empty.
        put32(b, h, 0);
        dbftest::write_file(f.mdx_path, b);
        OpenTable o(f.table);
        ASSERT_EQ(o.rc, 0);
        ASSERT_EQ(o->index_count(), 2);
        EXPECT_EQ(o->reindex(&o.ev), 0);
        EXPECT_EQ(check_all(o), "");
        o.f("NAME")->put(&o.ev, "x");
        EXPECT_EQ(o->Write(&o.ev), 0);
        ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
        // Both fields get values below all the others, so record 1 has the lowest key whichever of
        // the two the tag uses.
        o.f("AMOUNT")->put(&o.ev, "-2.25");
        o.f("WHEN")->put(&o.ev, "19991231");
        EXPECT_EQ(o->Update(&o.ev), 0);
        EXPECT_EQ(check_all(o), "");
        EXPECT_EQ(o->use_index(&o.ev, "amount"), 2);
        ASSERT_EQ(o->find(&o.ev, c.search), 0);
        // Record 4 (i = 3) holds 3.5 and 20010104. Record 13 has the same date, so the date case
        // also needs equal keys to come in record order.
        EXPECT_EQ(o->_get_current_record(&o.ev), 4);
        // Record 1 now holds the lowest key.
        ASSERT_EQ(o->use_index(&o.ev, "amount"), 2);
        auto order = index_order(o);
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(order.front(), 1);
        ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
        ASSERT_EQ(o->Delete(&o.ev), 0);
        EXPECT_EQ(o->Pack(&o.ev), 0);
        // 20 records, one appended and one packed away.
        EXPECT_EQ(o->_get_record_count(&o.ev), 20);
        EXPECT_EQ(check_all(o), "");
    }
}

// ---- faults and the model -------------------------------------------------------------------------------
TEST(Faults, FailedNodeWritesAreReported) {
    Files f(people(3));
    OpenTable o(f.table);
    ASSERT_EQ(add(o, "names", "NAME"), 0);
    FailNth ctx{1};  // the record first, then the node
    io::set_fault_hook(FailNth::hook, &ctx);
    o.f("NAME")->put(&o.ev, "a");
    int16_t rc = o->Write(&o.ev);
    // The hook is global and points at a local counter, so it is removed before the results are
    // tested and before the next GoTo reads the file.
    io::set_fault_hook(nullptr, nullptr);
    EXPECT_EQ(rc, 5510);
    ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
    // A new counter, because the first one has already counted its writes.
    FailNth upd{1};
    io::set_fault_hook(FailNth::hook, &upd);
    o.f("NAME")->put(&o.ev, "z");
    rc = o->Update(&o.ev);
    io::set_fault_hook(nullptr, nullptr);
    EXPECT_EQ(rc, 5510);
}

// ---- other writers' conventions -------------------------------------------------------------------------
namespace {
// The tag header of slot `slot` in the file's bytes.
size_t header_of(const std::vector<unsigned char>& b, int slot) { return dbftest::le32(b, 544 + 32 * slot) * 512; }

std::vector<std::string> names_in_order(OpenTable& o, const char* tag) {
    std::vector<std::string> out;
    // A tag that cannot be selected gives an empty list, which the size checks of the callers then
    // catch.
    if (o->use_index(&o.ev, tag) <= 0) return out;
    while (o->Read(&o.ev) == 0) out.push_back(o.get("NAME"));
    return out;
}
}  // namespace

TEST(OtherWriters, DescendingTagsAreWalkedSearchedAndKeptInStep) {
    Files f(people(300));
    {
        OpenTable o(f.table);
        ASSERT_EQ(add(o, "names", "NAME"), 0);
    }
    auto b = f.bytes();
    b[header_of(b, 0) + 8] = 0x18;  // descending, as dBASE IV flags it
    dbftest::write_file(f.mdx_path, b);
    {
        OpenTable o(f.table);
        ASSERT_EQ(o.rc, 0);
        ASSERT_TRUE(o->index_at(0)->descending());
        // Only the flag was changed, so the tree in the file still ascends. The rebuild puts the
        // keys in the order that the flag now claims.
        ASSERT_EQ(o->reindex(&o.ev), 0);
        EXPECT_EQ(check_all(o), "");
        auto names = names_in_order(o, "names");
        ASSERT_EQ(names.size(), 300u);
        EXPECT_TRUE(std::is_sorted(names.rbegin(), names.rend()));
        // find: the first entry in the tag's order whose key is not after the text.
        ASSERT_EQ(o->find(&o.ev, "n5"), 0);
        EXPECT_EQ(o.get("NAME").substr(0, 2), "n5");
        // In descending order the first n5 name is the highest one, and find must stop on the same
        // entry that the walk meets first.
        EXPECT_EQ(o.get("NAME"), *std::find_if(names.begin(), names.end(),
                                               [](const std::string& n) { return n.substr(0, 2) == "n5"; }));
        // One key for the front of the tag, one for the end and one in between.
        for (const char* name : {"zz", "a", "n500"}) {
            o.f("NAME")->put(&o.ev, name);
            ASSERT_EQ(o->Write(&o.ev), 0);
        }
        ASSERT_EQ(o->GoTo(&o.ev, 7), 0);
        // Moves a record to a name that record 1 already has, so an update with an equal key is
        // tried in a descending tree too.
        o.f("NAME")->put(&o.ev, "n0");
        ASSERT_EQ(o->Update(&o.ev), 0);
        EXPECT_EQ(check_all(o), "");
        names = names_in_order(o, "names");
        ASSERT_EQ(names.size(), 303u);
        EXPECT_TRUE(std::is_sorted(names.rbegin(), names.rend()));
        EXPECT_EQ(names.front().substr(0, 2), "zz");
    }
    // The same tree flagged as this library's real-keyed tags are (0x08, byte
    // 23 = 1): its keys show it descends.
    b = f.bytes();
    // These flags alone look the same as on an ascending real-keyed tag, which
    // ClassicTagsStayReadableAndKeepTheirForm expects not to descend. The direction has to come
    // from the keys.
    b[header_of(b, 0) + 8] = 0x08;
    b[header_of(b, 0) + 23] = 1;
    dbftest::write_file(f.mdx_path, b);
    OpenTable o(f.table);
    ASSERT_EQ(o.rc, 0);
    EXPECT_TRUE(o->index_at(0)->descending());
    EXPECT_EQ(check_all(o), "");
}

TEST(OtherWriters, RebuildsKeepEqualKeysInRecordOrder) {
    // Three cities over 500 records give 166 or 167 equal keys each, more than the 84 that a leaf
    // holds at this key length, so each run spans several leaves.
    Files f(people(500));
    OpenTable o(f.table);
    ASSERT_EQ(add(o, "city", "CITY"), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "add_tag" : "pack");
        ASSERT_EQ(o->use_index(&o.ev, "city"), 1);
        std::vector<std::pair<std::string, int32_t>> seen;
        while (o->Read(&o.ev) == 0) seen.emplace_back(o.get("CITY"), o->_get_current_record(&o.ev));
        ASSERT_EQ(seen.size(), round == 0 ? 500u : 499u);
        // Pairs sort by city and then by record number, so this one test covers the key order and
        // the record order within equal keys.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        ASSERT_EQ(o->GoTo(&o.ev, 3), 0);
        // Round 0 reads the tree that add_tag built. This delete and the Pack after it prepare
        // round 1, which reads the rebuilt tree with 499 records.
        ASSERT_EQ(o->Delete(&o.ev), 0);
        ASSERT_EQ(o->Pack(&o.ev), 0);
    }
}

TEST(OtherWriters, SteppingPastEitherEndOfATagGivesItsCodes) {
    Files f(people(5));
    OpenTable o(f.table);
    ASSERT_EQ(add(o, "names", "NAME"), 0);
    ndx* tag = o->index_at(0);
    tag->position_at_last_index(&o.ev);
    EXPECT_EQ(tag->get_next_key(&o.ev), -1);
    EXPECT_EQ(o.ev.error_code(), 5320);
    EXPECT_STREQ(o.ev.error_message(), "No previous record entry");
    tag->position_at_first_index(&o.ev);
    EXPECT_EQ(tag->get_prev_key(&o.ev), -1);
    EXPECT_EQ(o.ev.error_code(), 5340);
    EXPECT_STREQ(o.ev.error_message(), "No previous record number");
    tag->position_at_first_index(&o.ev);
    // A step off the end does no lasting harm: after positioning again, the first entry can be
    // read.
    EXPECT_GT(tag->get_next_key(&o.ev), 0);
}

TEST(OtherWriters, ClassicTagsStayReadableAndKeepTheirForm) {
    Files f(people(40));
    {
        // On only while the tags are added. Everything later runs with the default, so the write
        // and the reindex must follow the form in the file and not the setting.
        mdx::set_real_numeric_keys(true);
        OpenTable o(f.table);
        ASSERT_EQ(add(o, "names", "NAME"), 0);
        ASSERT_EQ(add(o, "amount", "AMOUNT"), 0);
        mdx::set_real_numeric_keys(false);
    }
    {
        OpenTable o(f.table);
        ASSERT_EQ(o.rc, 0);
        ASSERT_EQ(o->index_count(), 2);
        EXPECT_FALSE(o->index_at(0)->descending());
        // A numeric key in the default form would be 12 bytes.
        EXPECT_EQ(o->index_at(1)->key_bytes(), 8u);
        o.f("NAME")->put(&o.ev, "a");
        o.f("AMOUNT")->put(&o.ev, "-7.25");
        ASSERT_EQ(o->Write(&o.ev), 0);
        ASSERT_EQ(o->reindex(&o.ev), 0);
        EXPECT_EQ(check_all(o), "");
        ASSERT_EQ(o->use_index(&o.ev, "amount"), 2);
        ASSERT_EQ(o->find(&o.ev, "-7.25"), 0);
        // The appended record is number 41, found by a negative amount, so the 8-byte keys also
        // have to order and search values below zero.
        EXPECT_EQ(o->_get_current_record(&o.ev), 41);
    }
    const auto b = f.bytes();
    for (int slot = 0; slot < 2; ++slot) {
        // Still the same flags after an append and a full rebuild, so neither turned the tags into
        // the default form.
        EXPECT_EQ(b[header_of(b, slot) + 8], 0x08);
        EXPECT_EQ(b[header_of(b, slot) + 23], 1);
    }
    EXPECT_EQ(dbftest::le16(b, header_of(b, 1) + 12), 8u);
}

TEST(OtherWriters, TagsNotUnderstoodAreReadButNeverWritten) {
    struct Case {
        const char* what;
        void (*change)(std::vector<unsigned char>& b, size_t h);
    };
    const Case cases[] = {
        {"unknown key flag", [](auto& b, size_t h) { b[h + 8] = 0x90; }},
        {"expression with a function", [](auto& b, size_t h) { std::memcpy(b.data() + h + 24, "LOWER(NAME)", 12); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Files f(people(30));
        {
            OpenTable o(f.table);
            ASSERT_EQ(add(o, "names", "NAME"), 0);
            ASSERT_EQ(add(o, "city", "CITY"), 0);
        }
        auto b = f.bytes();
        c.change(b, header_of(b, 0));
        dbftest::write_file(f.mdx_path, b);
        const auto table_before = dbftest::read_file(f.table);
        OpenTable o(f.table);
        ASSERT_EQ(o.rc, 0);
        ASSERT_EQ(o->index_count(), 2);
        // unwritable returns a non-null pointer when a tag may only be read. The open itself gives
        // 0, as reading is still possible.
        ASSERT_NE(o->index_at(0)->unwritable(), nullptr);
        EXPECT_EQ(check_all(o), "");
        // The keys are already in the tree, so walking and searching work without working out the
        // expression.
        EXPECT_EQ(names_in_order(o, "names").size(), 30u);
        ASSERT_EQ(o->find(&o.ev, "n1"), 0);
        EXPECT_EQ(o.get("NAME").substr(0, 2), "n1");
        o.f("NAME")->put(&o.ev, "x");
        EXPECT_EQ(o->Write(&o.ev), index_codes::kNotWritable);
        EXPECT_NE(std::string(o.ev.error_message()).find("NAMES"), std::string::npos);
        ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
        // CITY is the key of the other, writable tag. The update is refused all the same, so the
        // two tags cannot drift apart.
        o.f("CITY")->put(&o.ev, "zz");
        EXPECT_EQ(o->Update(&o.ev), index_codes::kNotWritable);
        EXPECT_EQ(o->reindex(&o.ev), index_codes::kNotWritable);
        ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
        EXPECT_EQ(o->Pack(&o.ev), index_codes::kNotWritable);
        // After a refused append, update, reindex and pack the index file is unchanged to the
        // byte, and the table still has its 30 records.
        EXPECT_EQ(f.bytes(), b);
        EXPECT_EQ(o->_get_record_count(&o.ev), 30);
        o->Close(&o.ev);
        auto table_after = dbftest::read_file(f.table);
        // The three date bytes of the table's header may change, so they are copied over before
        // the comparison.
        table_after[1] = table_before[1], table_after[2] = table_before[2], table_after[3] = table_before[3];
        EXPECT_EQ(table_after, table_before);
    }
}

TEST(OtherWriters, TagsOverFunctionsAreDefinedOpenedAndKeptInStep) {
    Files f(people(50));
    {
        OpenTable o(f.table);
        ASSERT_EQ(add(o, "up", "upper(name)+DTOS(WHEN)"), 0);
        ASSERT_EQ(add(o, "amt", "STR(AMOUNT,6,1)"), 0);
        // The same function as in TagsNotUnderstoodAreReadButNeverWritten: such a tag can be read
        // when a file has it, but not defined here.
        EXPECT_EQ(add(o, "bad", "LOWER(NAME)"), index_codes::kRefused);
        EXPECT_EQ(o->index_count(), 2);
    }
    const auto b = f.bytes();
    // 10 characters of NAME and 8 from DTOS. STR with a width of 6 gives a character key of 6
    // although its field is numeric.
    EXPECT_EQ(dbftest::le16(b, header_of(b, 0) + 12), 18u);
    EXPECT_EQ(b[header_of(b, 1) + 9], 'C');
    EXPECT_EQ(dbftest::le16(b, header_of(b, 1) + 12), 6u);
    OpenTable o(f.table);
    ASSERT_EQ(o.rc, 0);
    ASSERT_EQ(o->index_count(), 2);
    EXPECT_EQ(o->index_at(0)->unwritable(), nullptr);
    o.f("NAME")->put(&o.ev, "aa");
    ASSERT_EQ(o->Write(&o.ev), 0);
    ASSERT_EQ(o->use_index(&o.ev, "up"), 1);
    // The record holds aa, so finding AA shows that the key was built through upper.
    ASSERT_EQ(o->find(&o.ev, "AA"), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), 51);
    EXPECT_EQ(check_all(o), "");
}

TEST(OtherWriters, DbaseUniqueTagsHoldTheFirstRecordOfEachKey) {
    Files f(people(30));
    {
        OpenTable o(f.table);
        ASSERT_EQ(add(o, "city", "CITY"), 0);
    }
    auto b = f.bytes();
    // The tag was filled as an ordinary one, so at first it has several entries for each city
    // although it is now flagged as unique.
    b[header_of(b, 0) + 8] = 0x50;  // unique as dBASE IV flags it
    b[header_of(b, 0) + 23] = 1;
    dbftest::write_file(f.mdx_path, b);
    OpenTable o(f.table);
    ASSERT_EQ(o.rc, 0);
    ASSERT_TRUE(o->index_at(0)->first_record_per_key());
    // Every record still has an entry: the check accepts that too.
    EXPECT_EQ(check_all(o), "");
    ASSERT_EQ(o->reindex(&o.ev), 0);
    ASSERT_EQ(o->use_index(&o.ev, "city"), 1);
    // The rebuild keeps the lowest record of each city, and records 1, 2 and 3 are the first with
    // c0, c1 and c2.
    EXPECT_EQ(index_order(o), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(check_all(o), "");
    o.f("CITY")->put(&o.ev, "c1");
    // c1 is already in the tag, so the record is refused. The next append becomes number 31, which
    // shows that nothing was added here.
    EXPECT_EQ(o->Write(&o.ev), 1900);
    o.f("CITY")->put(&o.ev, "c9");
    ASSERT_EQ(o->Write(&o.ev), 0);
    ASSERT_EQ(o->use_index(&o.ev, "city"), 1);
    EXPECT_EQ(index_order(o), (std::vector<int32_t>{1, 2, 3, 31}));
    EXPECT_EQ(check_all(o), "");
}
