// NDX indexes: file bytes of created indexes, key building, search and
// stepping, the table kept in step, refusals of foreign and damaged files,
// and a long random sequence against a model.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "index/bcd.h"
#include "index/node.h"
#include "fault_hooks.h"
#include "io/file.h"
#include "test_util.h"

using namespace zel;
using dbftest::Table;
using testutil::FailNth;
using testutil::OpenTable;

namespace {

// Gives one test its own temporary directory, holding the table t.dbf and whatever index files the
// test makes. The directory is declared before the path because the path is built from it, and
// members are initialised in that order. The ndx method only forms a path; it creates nothing, so
// it also serves to name files that must be missing.
struct Files {
    dbftest::TempDir dir;
    std::string table;
    explicit Files(const Table& t) : table(dir.file("t.dbf")) { dbftest::write_table(table, t); }
    std::string ndx(const char* name = "i.ndx") const { return dir.file(name); }
};

// Builds one record per name, with the other columns derived from the position i: i = 4 gives CITY
// c1, AMOUNT 6.000000 and WHEN 20010105. The schema includes a memo, a logical and a float column
// so that the refusal tests have a field of each kind that cannot be part of a key.
Table names_table(const std::vector<std::string>& names) {
    Table t;
    t.fields = dbftest::schema("NAME C 8, CITY C 6, AMOUNT N 8.2, WHEN D, OK L, NOTE M, RATE F 8.2");
    for (size_t i = 0; i < names.size(); ++i)
        t.records.push_back({names[i], std::string("c").append(std::to_string(i % 3)), std::to_string(static_cast<double>(i) * 1.5), std::string("2001010").append(std::to_string(i % 9 + 1)),
                             "T", "", "1.0"});
    return t;
}

// Record numbers in the order of the active index.
std::vector<int32_t> index_order(OpenTable& t) {
    // The walk starts where the table stands, so callers select the index first, or select it
    // again after a search. It ends at the first nonzero code, an error as well as the end of the
    // index, so a broken walk shows up as a list that is too short.
    std::vector<int32_t> out;
    while (t->Read(&t.ev) == 0) out.push_back(t->_get_current_record(&t.ev));
    return out;
}

// Returns "" when the index at this list position (counted from 0) passes its own check against
// the table, and otherwise the report.
std::string check(OpenTable& t, int position = 0) {
    std::string report;
    ndx* x = t->index_at(position);
    // A missing index gets a text of its own, so it cannot pass for an index without faults.
    if (!x) return "no index";
    return x->check(&t.ev, t.table.get(), &report) ? "" : report;
}

}  // namespace

// ---- creation: geometry and file bytes ------------------------------------------------------------
TEST(CreateIndex, AnchorGeometry) {
    // The rows follow two sums. An entry is the key plus 8 bytes for the child and the record
    // number, rounded up to a multiple of 4: key length 35 gives 43, so 44. A 512-byte node also
    // holds a 4-byte count and one more child, which leaves 504 bytes for entries: 504 / 44 gives
    // 11 keys and 504 / 12 gives 42. Numeric fields alone add up to one 8-byte number, while a
    // date with a number is joined as text, 8 + 5 = 13.
    struct Case {
        const char* schema;
        const char* expression;
        int key_length, entry_size, max_keys, numeric;
        char type;  // anchor byte 9, the key type letter TDbf reads
    };
    // A date key is its eight digits, a character key ('C'): TDbf makes no
    // index over a date (it refuses one that is not text or a number) and
    // walks and searches this one as text.
    const Case cases[] = {
        {"NAME C 20, CITY C 15", "name+city", 35, 44, 11, 0, 'C'},
        {"A N 10, B N 6", "a+b", 8, 16, 31, 1, 'N'},
        {"W D, A N 5", "w+a", 13, 24, 21, 0, 'C'},
        {"K C 10", "k", 10, 20, 25, 0, 'C'},
        {"K C 100", "K", 100, 108, 4, 0, 'C'},
        {"K C 1", "K", 1, 12, 42, 0, 'C'},
        {"W D", "W", 8, 16, 31, 0, 'C'},
        {"K C 10", "UPPER(K)", 10, 20, 25, 0, 'C'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schema);
        Table t;
        t.fields = dbftest::schema(c.schema);
        Files f(t);
        OpenTable o(f.table);
        ASSERT_EQ(o.rc, 0);
        // The expression is passed in a writable array rather than a literal, so that a change
        // made by createindex would be seen by the comparison after the call.
        char expression[32];
        std::snprintf(expression, sizeof expression, "%s", c.expression);
        ASSERT_EQ(o->createindex(&o.ev, f.ndx().c_str(), expression), 0);
        EXPECT_STREQ(expression, c.expression);  // the caller's text is not changed
        auto b = dbftest::read_file(f.ndx());
        // The table has no records, so the index is its anchor block alone: no root (0) and block
        // 1 as the next one to use.
        ASSERT_EQ(b.size(), 512u);
        EXPECT_EQ(dbftest::le32(b, 0), 0u);
        EXPECT_EQ(dbftest::le32(b, 4), 1u);
        EXPECT_EQ(dbftest::le16(b, 12), c.key_length);
        EXPECT_EQ(dbftest::le16(b, 14), c.max_keys);
        EXPECT_EQ(dbftest::le16(b, 16), c.numeric);
        EXPECT_EQ(dbftest::le16(b, 18), c.entry_size);
        EXPECT_EQ(b[9], c.type);
        for (size_t i : {8, 10, 11}) EXPECT_EQ(b[i], 0) << i;
        // Byte 23 is the unique flag; a created index has it off, which is why the uniqueness
        // tests set it in the file by hand.
        EXPECT_EQ(b[23], 0);
        // The expression is stored in upper case from byte 24 on, however the caller wrote it.
        // Building the string from the bytes stops at the terminating zero, so a missing
        // terminator would fail here too.
        std::string upper(c.expression);
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + 24), upper);
        EXPECT_EQ(o->index_count(), 1);
    }
}

// Each refused expression must give its own code and leave the index list empty. Field names are
// matched exactly, so the leading blank in " NAME" makes it unknown, and "++" names no field and
// ends up too short. Thirteen times the 8-byte NAME is 104 bytes, over the limit of 100, where
// twelve would be 96.
TEST(CreateIndex, Refusals) {
    struct Case {
        const char* expression;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"NOTE", 5100, "Can't make memo field part of a key"},
        {"NAME+NOTE", 5100, "Can't make memo field part of a key"},
        {"OK", 5110, "Can't make logical field part of a key"},
        {"RATE", 5120, "Can't make float field part of a key"},
        {"NOPE", 5130, "Unknown field specified in key file define"},
        {" NAME", 5130, "Unknown field specified in key file define"},
        {"", 5140, "Key length too short"},
        {"++", 5140, "Key length too short"},
        {"NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME", 5150, "Key length too long"},
    };
    Files f(names_table({"a"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        // The table is opened anew for each case, so the error code and the index count belong to
        // this expression alone.
        OpenTable o(f.table);
        EXPECT_EQ(o->createindex(&o.ev, f.ndx().c_str(), c.expression), c.code);
        EXPECT_EQ(o.ev.error_code(), c.code);
        EXPECT_STREQ(o.ev.error_message(), "Failed to create index");
        EXPECT_STREQ(o->index_at(0) == nullptr ? "" : "kept", "");
        EXPECT_EQ(o->index_count(), 0);
    }
    // A good expression whose file cannot be made, since the directory does not exist, has a code
    // apart from those for bad expressions.
    OpenTable o(f.table);
    EXPECT_EQ(o->createindex(&o.ev, (f.dir.path() + "/missing/x.ndx").c_str(), "NAME"), 5160);
}

// Checks that building from sorted keys leaves no unused blocks: the file must be exactly as long
// as the next-block number in the anchor says, here 37 blocks or 18944 bytes.
TEST(CreateIndex, BuildsEachBlockOnceAndCutsTheFile) {
    std::vector<std::string> names;
    // 7919 has no factor in common with 1000, so the remainders run through 0 to 999 once each in
    // a scattered order (k0, k919, k838 and so on). The keys are distinct and arrive unsorted.
    for (int i = 0; i < 1000; ++i) names.push_back(std::string("k").append(std::to_string((i * 7919) % 1000)));
    Files f(names_table(names));
    OpenTable o(f.table);
    ASSERT_EQ(o->createindex(&o.ev, f.ndx().c_str(), "NAME"), 0);
    auto b = dbftest::read_file(f.ndx());
    EXPECT_EQ(b.size(), dbftest::le32(b, 4) * 512u);
    EXPECT_EQ(check(o), "");
    // Leaves are filled (8-byte keys: 31 a node), so 1000 keys need 33 leaves
    // and 2 branch nodes above them, and a root.
    EXPECT_EQ(dbftest::le32(b, 4), 1u + 33 + 2 + 1);
    EXPECT_EQ(o->use_index(&o.ev, f.ndx().c_str()), 1);
    auto order = index_order(o);
    // The count comes first because a walk that broke off early would still pass the comparison of
    // neighbours below.
    ASSERT_EQ(order.size(), 1000u);
    for (size_t i = 1; i < order.size(); ++i)
        EXPECT_LE(names[static_cast<size_t>(order[i - 1] - 1)], names[static_cast<size_t>(order[i] - 1)]);
}

// ---- search and order -----------------------------------------------------------------------------
TEST(Find, SoftSeekPrefixAndCodes) {
    Files f(names_table({"CLARK", "BAKER", "ADAMS", "BAKER"}));
    OpenTable o(f.table);
    // A search while no index is active is refused with a code of its own, not answered by reading
    // the table through.
    EXPECT_EQ(o->find(&o.ev, "BAKER"), 1300);
    ASSERT_EQ(o->createindex(&o.ev, f.ndx().c_str(), "name"), 0);
    // The name is matched without regard to case, and the result is the index's place in the list
    // counted from 1, so 0 is left to mean none.
    EXPECT_EQ(o->use_index(&o.ev, f.ndx("I.NDX").c_str()), 1);
    struct Case {
        const char* key;
        int code;
        int record;
    };
    // A search stops at the first key not below the text given. "BR" has no match and lands on
    // CLARK (record 1), the empty text lands on the first key, ADAMS (record 3), and "ZZ" is above
    // the last key and finds nothing. Of the two BAKER records the lower number, 2, comes first.
    const Case cases[] = {
        {"BAKER", 0, 2}, {"B", 0, 2}, {"BR", 0, 1}, {"A", 0, 3}, {"", 0, 3}, {"ZZ", 1310, -1}, {"CLARK", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(o->find(&o.ev, c.key), c.code);
        if (c.code == 0) {
            EXPECT_EQ(o->_get_current_record(&o.ev), c.record);
        } else {
            EXPECT_STREQ(o.ev.error_message(), "record not found");
        }
    }
    // Reading on from a found record follows the index; Read_prev goes back.
    ASSERT_EQ(o->find(&o.ev, "BAKER"), 0);
    // The second BAKER, record 4, follows the first, and then CLARK. The step past CLARK gives
    // 1100, and a step back from there returns to CLARK itself, not to the entry before it.
    ASSERT_EQ(o->Read(&o.ev), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), 4);
    ASSERT_EQ(o->Read(&o.ev), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), 1);
    EXPECT_EQ(o->Read(&o.ev), 1100);
    ASSERT_EQ(o->Read_prev(&o.ev), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), 1);
    // After a GoTo, stepping goes on from that record's entry.
    ASSERT_EQ(o->GoTo(&o.ev, 3), 0);
    // Record 3 is ADAMS, the first entry, so the next one in key order is the first BAKER, record
    // 2.
    ASSERT_EQ(o->Read(&o.ev), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), 2);
    // Back to record order.
    EXPECT_EQ(o->use_index(&o.ev, ""), 0);
    // With the index switched off, the step from record 2 goes to record 3 by number; in key order
    // it would have gone to record 4.
    ASSERT_EQ(o->Read(&o.ev), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), 3);
}

TEST(Find, EndOfFileWhenTheIndexNamesAMissingRecord) {
    Files f(names_table({"A", "B"}));
    {
        // This object lives in an inner scope so that it is gone before the table's bytes are
        // changed underneath.
        OpenTable o(f.table);
        ASSERT_EQ(o->createindex(&o.ev, f.ndx().c_str(), "NAME"), 0);
    }
    // The table loses its last record behind the index's back.
    auto b = dbftest::read_file(f.table);
    // Byte 4 is the low byte of the record count in the table header. Lowering it from 2 to 1
    // leaves the index entry for "B" naming record 2, which the table no longer has; the search
    // must report that rather than return a record.
    b[4] = 1;
    dbftest::write_file(f.table, b);
    OpenTable o(f.table);
    ASSERT_EQ(o->attach_index(&o.ev, f.ndx().c_str()), 0);
    o->use_index(&o.ev, f.ndx().c_str());
    EXPECT_EQ(o->find(&o.ev, "B"), 1320);
    EXPECT_STREQ(o.ev.error_message(), "end of file");
}

// The keys are the sums A + B: 10.5, 0 for the blank record, 4 and 1e300. As text, 10.5 would come
// before 4, so the expected order 2, 3, 1, 4 shows that numbers are compared.
TEST(Find, NumericIndexComparesValues) {
    Table t;
    t.fields = dbftest::schema("A N 10.2, B N 6");
    t.records = {{"12.50", "-2"}, {"", ""}, {"3", "1"}, {"1e300", "0"}};
    Files f(t);
    OpenTable o(f.table);
    ASSERT_EQ(o->createindex(&o.ev, f.ndx().c_str(), "A+B"), 0);
    o->use_index(&o.ev, f.ndx().c_str());
    EXPECT_EQ(index_order(o), (std::vector<int32_t>{2, 3, 1, 4}));
    EXPECT_EQ(o->find(&o.ev, "10.5"), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), 1);
    // The search text is turned into a number, so "4.000000" meets the key 4 of record 3. No key
    // equals 4.5, which therefore moves on to 10.5, and 1e301 is above the largest key.
    EXPECT_EQ(o->find(&o.ev, "4.000000"), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), 3);
    EXPECT_EQ(o->find(&o.ev, "4.5"), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), 1);
    EXPECT_EQ(o->find(&o.ev, "1e301"), 1310);
    // Values of any size go through the key and duplicate paths.
    o.f("A")->put(&o.ev, "9999999999");
    o.f("B")->put(&o.ev, "999999");
    EXPECT_EQ(o->Write(&o.ev), 0);
    EXPECT_EQ(check(o), "");
}

// ---- uniqueness -----------------------------------------------------------------------------------
namespace {
// Turns on the unique flag, byte 23 of the anchor, directly in the file. It must run while no
// table has the index open, and the index has to be attached afterwards for the flag to be read.
void make_unique_flag(const std::string& path) {
    auto b = dbftest::read_file(path);
    b[23] = 1;
    dbftest::write_file(path, b);
}
}  // namespace

// Each refusal is checked for what it leaves behind: the record count, the current record and the
// bytes of the index. The writes that follow show that the same object goes on working after being
// refused twice.
TEST(Unique, RefusesDuplicatesBeforeAnythingIsWritten) {
    Files f(names_table({"ANN", "BOB"}));
    {
        OpenTable o(f.table);
        ASSERT_EQ(o->createindex(&o.ev, f.ndx().c_str(), "NAME"), 0);
    }
    make_unique_flag(f.ndx());
    auto table_before = dbftest::read_file(f.table);
    auto index_before = dbftest::read_file(f.ndx());
    {
        OpenTable o(f.table);
        ASSERT_EQ(o->attach_index(&o.ev, f.ndx().c_str()), 0);
        ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
        // The buffer keeps ANN after the refused Write, so the Update below tries the same
        // duplicate on record 2 without setting the field again.
        o.f("NAME")->put(&o.ev, "ANN");
        EXPECT_EQ(o->Write(&o.ev), 1900);
        EXPECT_STREQ(o.ev.error_message(), "Writing record would create duplicate key");
        EXPECT_EQ(o->_get_record_count(&o.ev), 2);
        EXPECT_EQ(o->_get_current_record(&o.ev), 2);
        // The refused update leaves record and index as they were.
        EXPECT_EQ(o->Update(&o.ev), 2100);
        EXPECT_STREQ(o.ev.error_message(), "Updating record would create duplicate key");
        EXPECT_EQ(dbftest::read_file(f.ndx()), index_before);
        // An update that keeps the key, and one to a free key, are fine.
        o.f("NAME")->put(&o.ev, "BOB");
        o.f("CITY")->put(&o.ev, "x");
        EXPECT_EQ(o->Update(&o.ev), 0);
        o.f("NAME")->put(&o.ev, "CAT");
        EXPECT_EQ(o->Update(&o.ev), 0);
        o.f("NAME")->put(&o.ev, "DAN");
        EXPECT_EQ(o->Write(&o.ev), 0);
        EXPECT_EQ(check(o), "");
    }
    auto after = dbftest::read_file(f.table);
    // Of the writes above only the one for DAN adds a record, so the file grows by one record
    // length. Byte 10 is the low byte of that length, which is enough for a record this short.
    EXPECT_EQ(after.size(), table_before.size() + after[10]);  // one record more
}

TEST(Unique, EmptyIndexTakesTheFirstRecordWithoutException) {
    Files f(names_table({}));
    {
        OpenTable o(f.table);
        ASSERT_EQ(o->createindex(&o.ev, f.ndx().c_str(), "NAME"), 0);
    }
    make_unique_flag(f.ndx());
    OpenTable o(f.table);
    ASSERT_EQ(o->attach_index(&o.ev, f.ndx().c_str()), 0);
    // Building over a table without records returns 4 rather than 0. The exception state is
    // cleared next, so the later check for NO_EXCEPTION speaks of the Write alone.
    EXPECT_EQ(o->buildindex(&o.ev), 4);
    o.ev.exception_free();
    o.f("NAME")->put(&o.ev, "ANN");
    // The duplicate search runs here on an index without a root. Finding nothing there is the
    // normal case for a first record and must not be raised as an exception.
    ASSERT_EQ(o->Write(&o.ev), 0);
    EXPECT_EQ(o.ev._major(), NO_EXCEPTION);
    EXPECT_EQ(check(o), "");
}

// ---- equal keys -----------------------------------------------------------------------------------
TEST(EqualKeys, ManyEqualKeysAcrossLeavesStayFindable) {
    // Three distinct keys over 300 records: equal keys fill many leaves.
    std::vector<std::string> names;
    // Each letter gets 100 records. With 31 keys to a leaf, 100 equal keys take at least four
    // leaves, so an entry can only be told from its equals by the record number.
    for (int i = 0; i < 300; ++i) names.push_back(std::string(1, static_cast<char>('A' + i % 3)));
    Files f(names_table(names));
    OpenTable o(f.table);
    ASSERT_EQ(o->createindex(&o.ev, f.ndx().c_str(), "NAME"), 0);
    ASSERT_EQ(o->createindex(&o.ev, f.ndx("n.ndx").c_str(), "AMOUNT"), 0);
    // Every update of a record with an equal key must replace its own entry.
    for (int r = 1; r <= 300; r += 7) {
        // Odd records become B and even ones C, and some have that key already. The 43 records
        // touched also all get AMOUNT 5, which turns distinct numbers into one run of equal keys
        // longer than a leaf.
        ASSERT_EQ(o->GoTo(&o.ev, r), 0);
        o.f("NAME")->put(&o.ev, r % 2 ? "B" : "C");
        o.f("AMOUNT")->put(&o.ev, "5");
        ASSERT_EQ(o->Update(&o.ev), 0);
    }
    // Deleting keys leaves stale separators; searches still find every key.
    EXPECT_EQ(check(o, 0), "");
    EXPECT_EQ(check(o, 1), "");
    o->use_index(&o.ev, f.ndx("n.ndx").c_str());
    // The updates replace entries one for one, so the index still holds 300; an entry left behind
    // or lost would change the count.
    EXPECT_EQ(index_order(o).size(), 300u);
    o->use_index(&o.ev, f.ndx().c_str());
    for (const char* k : {"A", "B", "C"}) {
        ASSERT_EQ(o->find(&o.ev, k), 0);
        EXPECT_EQ(o.get("NAME").substr(0, 1), k);
    }
}

// ---- pack -----------------------------------------------------------------------------------------
TEST(PackIndexes, RenumberedAlsoWithoutProductionFlagAndWhenEmpty) {
    Files f(names_table({"D", "C", "B", "A", "E"}));
    OpenTable o(f.table);
    ASSERT_EQ(o->createindex(&o.ev, f.ndx().c_str(), "NAME"), 0);
    // Records C and A go, so D, B and E move up to the numbers 1, 2 and 3. In key order that is B,
    // D, E, hence the expected list 2, 1, 3; entries that kept their old numbers would name the
    // wrong records.
    for (int r : {2, 4}) {
        ASSERT_EQ(o->GoTo(&o.ev, r), 0);
        ASSERT_EQ(o->Delete(&o.ev), 0);
    }
    ASSERT_EQ(o->Pack(&o.ev), 0);
    EXPECT_EQ(check(o), "");
    o->use_index(&o.ev, f.ndx().c_str());
    EXPECT_EQ(index_order(o), (std::vector<int32_t>{2, 1, 3}));
    for (int r = 1; r <= 3; ++r) {
        ASSERT_EQ(o->GoTo(&o.ev, r), 0);
        ASSERT_EQ(o->Delete(&o.ev), 0);
    }
    ASSERT_EQ(o->Pack(&o.ev), 0);
    // Packing away the last records brings the index back to the form of a new one: no root, next
    // block 1, and the file cut to the anchor.
    auto b = dbftest::read_file(f.ndx());
    EXPECT_EQ(dbftest::le32(b, 0), 0u);
    EXPECT_EQ(dbftest::le32(b, 4), 1u);
    EXPECT_EQ(b.size(), 512u);
    EXPECT_EQ(check(o), "");
}

// Files of other writers that leave anchor byte 9 zero (dBASE III, Perl's
// XBase) are read as they are; every anchor this library writes back over
// them carries the key type letter.
TEST(Anchor, KeyTypeLetterOnEveryRewrite) {
    std::string dir = dbftest::fixtures_dir();
    // Missing fixtures fail the test rather than skip it, so that it cannot pass without having
    // read them.
    ASSERT_FALSE(dir.empty()) << "the fixtures in tests/fixtures are missing";
    for (const auto& [name, type] : {std::pair<const char*, char>{"ndx-char", 'C'}, {"ndx-num", 'N'}}) {
        SCOPED_TRACE(name);
        // The fixtures are copied to a temporary directory because the steps below write to both
        // files.
        dbftest::TempDir d;
        for (const char* ext : {".dbf", ".ndx"})
            dbftest::write_file(d.file(std::string(name) + ext), dbftest::read_file(dir + "/" + name + ext));
        const std::string table = d.file(std::string(name) + ".dbf"), index = d.file(std::string(name) + ".ndx");
        const auto original = dbftest::read_file(index);
        // The test only means something if the letter is absent at first, so a fixture that
        // already carried it has to fail here.
        ASSERT_EQ(original[9], 0);
        // Reads the byte from disk on each call, so it shows what was written and not what an open
        // index holds in memory.
        auto letter = [&] { return static_cast<char>(dbftest::read_file(index)[9]); };
        // Reading leaves the file as it is.
        {
            OpenTable o(table);
            ASSERT_EQ(o->attach_index(&o.ev, index.c_str()), 0) << o.ev.error_message();
            o->use_index(&o.ev, index.c_str());
            EXPECT_EQ(index_order(o).size(), static_cast<size_t>(o->_get_record_count(&o.ev)));
        }
        // The comparison of whole files covers more than the letter: attaching and walking must
        // not write to any part of the index.
        EXPECT_EQ(dbftest::read_file(index), original);
        // A rebuild.
        {
            OpenTable o(table);
            ASSERT_EQ(o->attach_index(&o.ev, index.c_str()), 0);
            ASSERT_EQ(o->reindex(&o.ev), 0);
        }
        EXPECT_EQ(letter(), type);
        // A pack (after a deletion), from the file with 0 again.
        dbftest::write_file(index, original);
        {
            OpenTable o(table);
            ASSERT_EQ(o->attach_index(&o.ev, index.c_str()), 0);
            ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
            // Removing a record makes Pack move others and renumber their entries, so the index
            // really is rewritten.
            ASSERT_EQ(o->Delete(&o.ev), 0);
            ASSERT_EQ(o->Pack(&o.ev), 0);
            EXPECT_EQ(check(o), "");
        }
        EXPECT_EQ(letter(), type);
        // Appends that move the root: the anchor written then has it too.
        dbftest::write_file(table, dbftest::read_file(dir + "/" + name + ".dbf"));
        // Table and index go back to the fixture together, since the pack above took a record out
        // of the table and the old index would not match it.
        dbftest::write_file(index, original);
        {
            OpenTable o(table);
            ASSERT_EQ(o->attach_index(&o.ev, index.c_str()), 0);
            const uint32_t root = dbftest::le32(original, 0);
            zelfield* key = o->field(&o.ev, 0);
            // The root's block number is read from the file after each append, and the loop ends
            // when it changes. The limit of 400 only keeps a root that stays put from looping on;
            // the check below then fails. Plain digits serve as keys for both the character and
            // the numeric fixture.
            for (int i = 0; i < 400 && dbftest::le32(dbftest::read_file(index), 0) == root; ++i) {
                key->put(&o.ev, std::to_string(i).c_str());
                ASSERT_EQ(o->Write(&o.ev), 0);
            }
            EXPECT_NE(dbftest::le32(dbftest::read_file(index), 0), root);
            EXPECT_EQ(check(o), "");
        }
        EXPECT_EQ(letter(), type);
    }
}

// ---- attaching: fixtures, foreign and damaged files ---------------------------------------------------
TEST(Attach, SharedFixturesReadInKeyOrder) {
    std::string dir = dbftest::fixtures_dir();
    ASSERT_FALSE(dir.empty()) << "the fixtures in tests/fixtures are missing";
    for (const char* name : {"ndx-char", "ndx-num"}) {
        SCOPED_TRACE(name);
        dbftest::TempDir d;
        for (const char* ext : {".dbf", ".ndx"})
            dbftest::write_file(d.file(std::string(name) + ext), dbftest::read_file(dir + "/" + name + ext));
        OpenTable o(d.file(std::string(name) + ".dbf"));
        ASSERT_EQ(o.rc, 0);
        std::string index = d.file(std::string(name) + ".ndx");
        ASSERT_EQ(o->attach_index(&o.ev, index.c_str()), 0) << o.ev.error_message();
        EXPECT_EQ(check(o), "");
        EXPECT_EQ(o->use_index(&o.ev, index.c_str()), 1);
        auto order = index_order(o);
        EXPECT_EQ(order.size(), static_cast<size_t>(o->_get_record_count(&o.ev)));
        // Every key is found: the record found holds that key.
        zelfield* key_field = o->field(&o.ev, 0);
        // The record order was collected in full beforehand, because GoTo and find both move the
        // position that a walk depends on.
        for (int32_t r : order) {
            ASSERT_EQ(o->GoTo(&o.ev, r), 0);
            std::string key = key_field->get(&o.ev);
            // The fifth letter tells the fixtures apart, "ndx-num" from "ndx-char". A numeric
            // field's text is brought into plain decimal form before it is searched for.
            if (name[4] == 'n') key = std::to_string(std::strtod(key.c_str(), nullptr));
            ASSERT_EQ(o->find(&o.ev, key.c_str()), 0) << key;
            // The value found is compared and not the record number: with equal keys the search
            // stops at the first of them, which may be another record.
            std::string found = key_field->get(&o.ev);
            if (name[4] == 'n')
                EXPECT_EQ(std::strtod(found.c_str(), nullptr), std::strtod(key.c_str(), nullptr));
            else
                EXPECT_EQ(found, key);
        }
    }
}

namespace {
// An index over NAME C 8 of a table of `n` records, as this library makes it.
std::vector<unsigned char> built_index(Files& f, int n) {
    // Replaces the table that Files wrote, so callers can start from an empty one. The names sort
    // as text, n10 before n2, which matters to a caller that searches for one of them.
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(std::string("n").append(std::to_string(i)));
    dbftest::write_table(f.table, names_table(names));
    OpenTable o(f.table);
    EXPECT_EQ(o->createindex(&o.ev, f.ndx().c_str(), "NAME"), 0);
    return dbftest::read_file(f.ndx());
}
// Stores a number low byte first, as the files hold it: 500 becomes F4 01. Only two bytes are
// written, so in the four-byte root and next-block fields the upper half keeps its zeros.
void put16(std::vector<unsigned char>& b, size_t at, unsigned v) {
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}
}  // namespace

// Damages one anchor field at a time in a good index. The refusal must leave the table usable
// without the index, and the index file exactly as it was found.
TEST(Attach, ForeignAndDamagedAnchorsAreRefused) {
    Files f(names_table({}));
    const auto good = built_index(f, 100);
    struct Case {
        const char* what;
        std::function<void(std::vector<unsigned char>&)> damage;
        int code;
    };
    // The good index has 8-byte keys in 16-byte entries, 31 to a node, and each case breaks a
    // relation: 40 entries of 16 bytes would need 640 bytes in a 512-byte block, NAME+CITY makes a
    // 14-byte key against a stored length of 8, and block 500 lies far past the end of the file.
    // The copied texts include their terminating zero, so nothing of the old expression is read
    // after them.
    const Case cases[] = {
        {"short file", [](auto& b) { b.resize(300); }, 5030},
        {"key length 0", [](auto& b) { put16(b, 12, 0); }, 5030},
        {"key length 101", [](auto& b) { put16(b, 12, 101); put16(b, 18, 112); }, 5030},
        {"entry size", [](auto& b) { put16(b, 18, 24); }, 5030},
        {"max keys", [](auto& b) { put16(b, 14, 40); }, 5030},
        {"numeric length", [](auto& b) { put16(b, 16, 1); }, 5030},
        {"root beyond", [](auto& b) { put16(b, 0, 500); }, 5030},
        {"next beyond", [](auto& b) { put16(b, 4, 500); }, 5030},
        {"unterminated", [](auto& b) { std::memset(b.data() + 24, 'A', 488); }, 5030},
        {"lengths", [](auto& b) { std::memcpy(b.data() + 24, "NAME+CITY", 10); }, 5030},
        {"memo", [](auto& b) { std::memcpy(b.data() + 24, "NOTE", 5); }, 5030},
        {"no name", [](auto& b) { std::memcpy(b.data() + 24, "+ +", 4); }, 5030},
        {"101 names", [](auto& b) {
             std::string e;
             // 101 times "OK+" is 303 bytes and fits the 488 bytes after offset 24, so this is
             // refused for what it says and not for running out of the block.
             for (int i = 0; i < 101; ++i) e += "OK+";
             std::memcpy(b.data() + 24, e.c_str(), e.size() + 1);
         }, 5030},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = good;
        c.damage(b);
        dbftest::write_file(f.ndx(), b);
        OpenTable o(f.table);
        EXPECT_EQ(o->attach_index(&o.ev, f.ndx().c_str()), c.code);
        EXPECT_EQ(o->index_count(), 0);
        EXPECT_EQ(o->get_index_list(&o.ev), nullptr);
        // A write to the table after the refusal must succeed and must not touch the refused
        // index, which the comparison after Close confirms.
        o.f("NAME")->put(&o.ev, "x");
        EXPECT_EQ(o->Write(&o.ev), 0);
        o->Close(&o.ev);
        EXPECT_EQ(dbftest::read_file(f.ndx()), b);  // never written
    }
    OpenTable o(f.table);
    // A file that does not exist is told apart from one that is there but damaged.
    EXPECT_EQ(o->attach_index(&o.ev, f.ndx("none.ndx").c_str()), 5400);
}

// Damage below the anchor may be noticed at attach or only when the node is loaded, and both are
// accepted. What is required is that walks end, that searches and writes give one of the known
// codes, and that the check reports the damage.
TEST(Attach, DamagedNodesGiveCodesNotCrashes) {
    Files f(names_table({}));
    const auto good = built_index(f, 200);  // 7 leaves and a root
    const uint32_t root = dbftest::le32(good, 0);
    // Blocks are 512 bytes, so the block number times 512 is the root's offset in the file. Inside
    // a node, entries start after the 4-byte count and take 16 bytes each with the child first, so
    // root_at + 4 + 16 is the child of the second entry. Block 1, at offset 512, is the first
    // leaf.
    const size_t root_at = root * 512;
    struct Case {
        const char* what;
        std::function<void(std::vector<unsigned char>&)> damage;
    };
    const Case cases[] = {
        {"root key count", [&](auto& b) { b[root_at] = 200; }},
        {"negative count", [&](auto& b) { std::memset(b.data() + 512 + 2, 0xFF, 2); b[512 + 3] = 0x80; }},
        {"child is the anchor", [&](auto& b) { std::memset(b.data() + root_at + 4 + 16, 0, 4); }},
        {"child beyond", [&](auto& b) { b[root_at + 4 + 16 + 1] = 0x70; }},
        {"cycle", [&](auto& b) { b[root_at + 4 + 16] = static_cast<unsigned char>(root); }},
        {"leaf points at root", [&](auto& b) { b[512 + 4] = static_cast<unsigned char>(root); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = good;
        c.damage(b);
        dbftest::write_file(f.ndx(), b);
        OpenTable o(f.table);
        int16_t rc = o->attach_index(&o.ev, f.ndx().c_str());
        // When attach refuses the file there is no index to walk, so the rest of the case is left
        // out.
        if (rc != 0) {
            EXPECT_EQ(rc, 5040);
            continue;
        }
        o->use_index(&o.ev, f.ndx().c_str());
        int guard = 0;
        // The guard counts records read. The index has 200 entries, so reaching 10000 means the
        // walk goes round in a circle, and the test fails instead of running on.
        while (o->Read(&o.ev) == 0 && ++guard < 10000) {}
        EXPECT_LT(guard, 10000);
        int16_t frc = o->find(&o.ev, "n5");
        EXPECT_TRUE(frc == 0 || frc == 1310 || frc == 5040) << frc;
        o.f("NAME")->put(&o.ev, "zz");
        int16_t wrc = o->Write(&o.ev);
        // The write may succeed when the new key's path does not meet the damaged node; otherwise
        // it has to name the damage.
        EXPECT_TRUE(wrc == 0 || wrc == 5040) << wrc;
        EXPECT_NE(check(o), "");
    }
}

TEST(Attach, ListOrderAndNames) {
    Files f(names_table({"a", "b"}));
    OpenTable o(f.table);
    for (const char* n : {"x.ndx", "y.ndx", "z.ndx"})
        ASSERT_EQ(o->createindex(&o.ev, f.ndx(n).c_str(), "NAME"), 0);
    // Closing drops the list made by createindex, so the order checked below comes from the attach
    // calls.
    o->Close(&o.ev);
    ASSERT_EQ(o->Open(&o.ev, f.table.c_str()), 0);
    for (const char* n : {"x.ndx", "y.ndx", "z.ndx"}) ASSERT_EQ(o->attach_index(&o.ev, f.ndx(n).c_str()), 0);
    EXPECT_EQ(o->index_count(), 3);
    std::string second = f.ndx("Y.NDX");
    // use_index counts from 1 and index_at from 0, so a result of 2 goes with index_at(1). The
    // name again matches in another case.
    EXPECT_EQ(o->use_index(&o.ev, second.c_str()), 2);
    // An unknown name returns 0 and leaves the active index as it was, unlike the empty name,
    // which goes back to record order.
    EXPECT_EQ(o->use_index(&o.ev, "nothing"), 0);
    EXPECT_EQ(o->active_index(), o->index_at(1));
    int cells = 0;
    for (list* c = o->get_index_list(&o.ev); c; c = c->get_next(&o.ev)) ++cells;
    EXPECT_EQ(cells, 3);
    EXPECT_EQ(o->create_mdx(&o.ev), 1);
    EXPECT_STREQ(o.ev.error_message(), "Method not available");
    o->set_mdx_handle(&o.ev, 77);
    EXPECT_EQ(o->get_mdx_handle(&o.ev), 77);
}

// ---- dates ----------------------------------------------------------------------------------------------
TEST(DateKeys, NumericIndexOverADateHoldsJulianDays) {
    Table t;
    t.fields = dbftest::schema("WHEN D, N N 8");
    t.records = {{"19970909", "1"}, {"19700101", "2"}, {"20240229", "3"}};
    Files f(t);
    {
        OpenTable o(f.table);
        // The index is first made over the numeric field N, which gives an anchor with numeric
        // 8-byte keys; only the expression is changed afterwards. createindex over WHEN itself
        // would give character keys.
        ASSERT_EQ(o->createindex(&o.ev, f.ndx().c_str(), "N"), 0);
    }
    // A numeric index over the date field, as dBASE writes it.
    auto b = dbftest::read_file(f.ndx());
    // The five bytes include the terminating zero, which ends the new name whatever stood there.
    std::memcpy(b.data() + 24, "WHEN\0", 5);
    dbftest::write_file(f.ndx(), b);
    OpenTable o(f.table);
    ASSERT_EQ(o->attach_index(&o.ev, f.ndx().c_str()), 0);
    ASSERT_TRUE(o->index_at(0)->date_keys());
    // Until the rebuild the tree still holds the values of N; reindex replaces them with the day
    // numbers of WHEN.
    ASSERT_EQ(o->reindex(&o.ev), 0);
    o->use_index(&o.ev, f.ndx().c_str());
    EXPECT_EQ(index_order(o), (std::vector<int32_t>{2, 1, 3}));
    auto leaf = dbftest::read_file(f.ndx());
    double first;
    // Reads the first key of block 1: 512 bytes for the anchor, 4 for the node's count and 8 for
    // the entry's child and record number. The smallest date is 1970-01-01, whose Julian day
    // number is 2440588.
    std::memcpy(&first, leaf.data() + 512 + 4 + 8, 8);
    EXPECT_EQ(first, 2440588.0);
    EXPECT_EQ(leaf[9], 'N');  // numeric keys, whatever the field
    // The search text is a date in eight digits and has to be turned into a day number too; taken
    // as a plain number, 19970909 would be above each key.
    ASSERT_EQ(o->find(&o.ev, "19970909"), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), 1);
    ASSERT_EQ(o->GoTo(&o.ev, 3), 0);
    // Moves record 3 from the last place to the first, so its old entry has to be found by the day
    // number of the old date.
    o.f("WHEN")->put(&o.ev, "19600101");
    ASSERT_EQ(o->Update(&o.ev), 0);
    EXPECT_EQ(check(o), "");
}

// ---- limits and failures ------------------------------------------------------------------------------
TEST(Limits, BlockCounterNeverPasses65535) {
    // Splitting the full root leaf takes two blocks, one for the new leaf and one for the new
    // root. With the counter at 65534 these would be 65534 and 65535 and leave it at 65536, so the
    // append must be refused with table and index unchanged.
    Files f(names_table({}));
    auto b = built_index(f, 31);  // one full leaf: the next key splits it
    put16(b, 4, 65534);
    dbftest::write_file(f.ndx(), b);
    // The file is made as long as the counter says, because attach refuses an anchor whose next
    // block lies beyond the end.
    ASSERT_EQ(::truncate(f.ndx().c_str(), 65534L * 512), 0);  // sparse: the blocks read as zeros
    OpenTable o(f.table);
    ASSERT_EQ(o->attach_index(&o.ev, f.ndx().c_str()), 0);
    auto before = dbftest::read_file(f.table);
    o.f("NAME")->put(&o.ev, "n99");
    EXPECT_EQ(o->Write(&o.ev), 5050);
    // The count stays at 31, so the record itself is not left in the table without an index entry.
    EXPECT_EQ(o->_get_record_count(&o.ev), 31);
    o->Close(&o.ev);
    auto after = dbftest::read_file(f.table);
    after[1] = before[1], after[2] = before[2], after[3] = before[3];  // the header date
    EXPECT_EQ(after, before);
    // Only the first 8 bytes are needed for the counter, and the file is now over 33 million bytes
    // long, so it is not read in whole.
    unsigned char anchor[8];
    FILE* in = std::fopen(f.ndx().c_str(), "rb");
    ASSERT_TRUE(in);
    ASSERT_EQ(std::fread(anchor, 1, 8, in), 8u);
    std::fclose(in);
    EXPECT_EQ(anchor[4] | (anchor[5] << 8), 65534);
}

// Appends in key order leave the nodes they pass full, as a rebuild fills
// them, instead of half full.
TEST(Limits, AppendsInKeyOrderFillTheNodes) {
    // Entries over a 20-byte key take 28 bytes, 18 to a node, so 200000 keys need at least 11112
    // leaves. Splitting in the middle would leave the nodes behind the growing end half full and
    // take nearly twice as many.
    const int n = 200000;
    Table t;
    t.fields = dbftest::schema("NAME C 20");
    Files f(t);
    // The next-block number in the anchor is also the number of blocks in use, with the anchor
    // counted.
    auto blocks = [&] { return dbftest::le32(dbftest::read_file(f.ndx()), 4); };
    {
        OpenTable o(f.table);
        ASSERT_EQ(o->createindex(&o.ev, f.ndx().c_str(), "NAME"), 0);
        char name[32];
        for (int i = 0; i < n; ++i) {
            // The zeros in front keep text order and number order the same for six digits, so each
            // append goes in at the very end of the index.
            std::snprintf(name, sizeof name, "name %06d", i);
            o.f("NAME")->put(&o.ev, name);
            ASSERT_EQ(o->Write(&o.ev), 0) << i;
        }
        EXPECT_EQ(check(o), "");
    }
    const uint32_t appended = blocks();
    {
        OpenTable o(f.table);
        ASSERT_EQ(o->attach_index(&o.ev, f.ndx().c_str()), 0);
        ASSERT_EQ(o->reindex(&o.ev), 0);
    }
    const uint32_t built = blocks();
    // The rebuild gives the densest tree to measure against, and appending may use at most a tenth
    // more blocks.
    EXPECT_LE(appended, built + built / 10) << "rebuilt: " << built;
}

TEST(Limits, FailedNodeWritesAreReported) {
    Files f(names_table({"b", "c"}));
    OpenTable o(f.table);
    ASSERT_EQ(o->createindex(&o.ev, f.ndx().c_str(), "NAME"), 0);
    // The append writes the record first, then the index node.
    FailNth ctx{1};
    // Writes are counted from 0, so 1 lets the record through and fails the node. The hook is
    // removed right after the call, before its result is checked, so that later writes are not
    // hit.
    io::set_fault_hook(FailNth::hook, &ctx);
    o.f("NAME")->put(&o.ev, "a");
    int16_t rc = o->Write(&o.ev);
    io::set_fault_hook(nullptr, nullptr);
    EXPECT_EQ(rc, 5450);
    // The update needs a record loaded from the table, since the failed append left its own values
    // in the buffer. It is then failed at the same point as the append, with a fresh counter.
    ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
    FailNth upd{1};
    io::set_fault_hook(FailNth::hook, &upd);
    o.f("NAME")->put(&o.ev, "z");
    rc = o->Update(&o.ev);
    io::set_fault_hook(nullptr, nullptr);
    EXPECT_EQ(rc, 5450);
}

// ---- the pieces on their own ----------------------------------------------------------------------------
TEST(Node, EntryAccessAndCursor) {
    Environment ev;
    node n;
    n.set_key_entry_size(&ev, 16);
    n.set_pos(&ev, 1);
    // The moves return the new position, and position 0, before the first entry, is a valid place
    // for the cursor.
    EXPECT_EQ(n.pos_down(&ev), 0);
    EXPECT_EQ(n.pos_up(&ev), 1);
    EXPECT_EQ(n.pos_up(&ev), 2);
    n.set_pos(&ev, 3);
    // Positions count from 1: entry 3 starts after the 4-byte count and two entries of 16 bytes,
    // and its key comes after 8 bytes of child and record number, so 4 + 32 + 8 = 44.
    EXPECT_EQ(n.get_key_value(&ev) - n.get_node_area(&ev), 44);
    // The key count is read back as a signed number, which is what lets a damaged, negative count
    // be recognised.
    n.set_keys_in_this_node(&ev, -2);
    EXPECT_EQ(n.get_keys_in_this_node(&ev), -2);
    // A numeric key starting with zero bytes is stored whole; the next
    // entry's child is untouched.
    n.set_pos(&ev, 4);
    // The child of entry 4, at offset 52, lies right behind the 8-byte key of entry 3, so it is
    // set first to show any write that runs past the key. The number 1.0 begins with zero bytes in
    // memory, and a copy that stopped at a zero would lose its value.
    n.set_lower_level(&ev, 77);
    n.set_pos(&ev, 3);
    double one = 1.0;
    n.set_key_value(&ev, reinterpret_cast<const unsigned char*>(&one));
    double back;
    std::memcpy(&back, n.get_key_value(&ev), 8);
    EXPECT_EQ(back, 1.0);
    n.set_pos(&ev, 4);
    EXPECT_EQ(n.get_lower_level(&ev), 77);
}

TEST(SortCompare, BytesAndReals) {
    // An entry is a 4-byte record number followed by its key. The numbers 9 and 1 differ on
    // purpose: the keys compare equal over two bytes, so the number takes no part in the
    // comparison.
    unsigned char a[12] = {9, 0, 0, 0, 'a', 'b', 'c', 'd'};
    unsigned char b[12] = {1, 0, 0, 0, 'a', 'b', 'x', 'd'};
    // Mode and key length are settings shared by all comparisons, not arguments, so they must be
    // set before each use and put back for whatever runs later.
    set_sort_numeric_mode(0);
    set_sort_key_length(2);
    EXPECT_EQ(compare_sort_entries(a, b), 0);
    set_sort_key_length(3);
    EXPECT_LT(compare_sort_entries(a, b), 0);
    double x = -1.5, y = 2.0, nan = std::nan("");
    std::memcpy(a + 4, &x, 8);
    std::memcpy(b + 4, &y, 8);
    set_sort_numeric_mode(1);
    EXPECT_EQ(compare_sort_entries(a, b), -1);
    EXPECT_EQ(compare_sort_entries(b, a), 1);
    // NaN is neither below nor above a number, so the comparison gives 0.
    std::memcpy(b + 4, &nan, 8);
    EXPECT_EQ(compare_sort_entries(a, b), 0);
    set_sort_numeric_mode(0);
    // The in-place sort orders records with many equal keys.
    std::vector<unsigned char> recs;
    std::mt19937 rng(5);
    for (int i = 0; i < 5000; ++i) {
        // The 6-byte records have 2-byte keys with at most 7 * 256 = 1792 different values, so
        // 5000 of them must contain equal ones. The record number is cut to one byte, which does
        // no harm because it is not compared.
        unsigned char r[6] = {static_cast<unsigned char>(i), 0, 0, 0, static_cast<unsigned char>(rng() % 7),
                              static_cast<unsigned char>(rng() % 256)};
        recs.insert(recs.end(), r, r + 6);
    }
    // The length still stands at 3 from above, which would reach past the 2-byte key into the next
    // record.
    set_sort_key_length(2);
    sort_fixed_records(recs.data(), 5000, 6, compare_sort_entries);
    for (size_t i = 1; i < 5000; ++i) EXPECT_LE(compare_sort_entries(&recs[(i - 1) * 6], &recs[i * 6]), 0);
}

// ---- key expressions with functions ------------------------------------------------------------------------
TEST(KeyExpressions, KeysAreBuiltAsDbaseBuildsThem) {
    Table t = names_table({"smith", "Jones"});
    // Both amounts end in a half, so STR without decimals shows its rounding: 2.5 becomes 3 and
    // -1234.5 becomes -1235.
    t.records[0][2] = "2.5";
    t.records[1][2] = "-1234.5";
    struct Case {
        const char* expression;
        const char* key1;
        const char* key2;
    };
    // STR alone gives 10 characters without decimals, and a number that does not fit its width
    // becomes asterisks, as -1235 does in four characters. SUBSTR counts from 1 and without a
    // length runs to the end of the field, blanks included. Fields keep their full width when
    // joined, so CITY brings its four blanks along.
    const Case cases[] = {
        {"UPPER(NAME)", "SMITH   ", "JONES   "},
        {"upper( name )", "SMITH   ", "JONES   "},
        {"DTOS(WHEN)", "20010101", "20010102"},
        {"STR(AMOUNT,8,2)", "    2.50", "-1234.50"},
        {"STR(AMOUNT)", "         3", "     -1235"},
        {"STR(AMOUNT,4)", "   3", "****"},
        {"SUBSTR(NAME,2,3)", "mit", "one"},
        {"SUBSTR(NAME,4)", "th   ", "es   "},
        {"LEFT(CITY,2)", "c0", "c1"},
        {"UPPER(LEFT(NAME,3))+DTOS(WHEN)", "SMI20010101", "JON20010102"},
        {"CITY+UPPER(NAME)", "c0    SMITH   ", "c1    JONES   "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        Files f(t);
        OpenTable o(f.table);
        ASSERT_EQ(o->createindex(&o.ev, f.ndx().c_str(), c.expression), 0);
        ndx* x = o->index_at(0);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->get_key_length(&o.ev), std::strlen(c.key1));
        EXPECT_EQ(x->is_numeric_key(&o.ev), 0);
        for (int r = 1; r <= 2; ++r) {
            ASSERT_EQ(o->GoTo(&o.ev, r), 0);
            unsigned char key[256] = {};
            // The key is built from the record that GoTo loaded. It is bytes of a fixed length
            // without a terminator, so the string compared is cut by the key length.
            x->build_key(&o.ev, key);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(key), x->get_key_length(&o.ev)), r == 1 ? c.key1 : c.key2);
        }
        EXPECT_EQ(check(o), "");
        // The index is let go before a second object opens it, so the expression is bound again
        // from what the file holds.
        o->Close(&o.ev);
        // Attached again, the expression is bound the same way.
        OpenTable again(f.table);
        ASSERT_EQ(again->attach_index(&again.ev, f.ndx().c_str()), 0);
        EXPECT_EQ(again->index_at(0)->unwritable(), nullptr);
        EXPECT_EQ(check(again), "");
    }
}

TEST(KeyExpressions, FunctionKeysAreSearchedAndKeptInStep) {
    Files f(names_table({"smith", "Jones", "adams", "Smithers", "brown"}));
    OpenTable o(f.table);
    ASSERT_EQ(o->createindex(&o.ev, f.ndx().c_str(), "UPPER(NAME)"), 0);
    ASSERT_EQ(o->use_index(&o.ev, f.ndx().c_str()), 1);
    // The order is that of the upper-case keys: ADAMS, BROWN, JONES, SMITH, SMITHERS. In the plain
    // order of the names, Jones and Smithers would come first because capitals sort before small
    // letters.
    EXPECT_EQ(index_order(o), (std::vector<int32_t>{3, 5, 2, 1, 4}));
    ASSERT_EQ(o->find(&o.ev, "SMITHE"), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), 4);
    // The search left record 4 current, so Smithers becomes aaron. Its old entry has to be removed
    // under the key SMITHERS, as the function made it, and not under the text of the field.
    o.f("NAME")->put(&o.ev, "aaron");
    ASSERT_EQ(o->Update(&o.ev), 0);
    o.f("NAME")->put(&o.ev, "Zed");
    ASSERT_EQ(o->Write(&o.ev), 0);
    EXPECT_EQ(check(o), "");
    ASSERT_EQ(o->use_index(&o.ev, f.ndx().c_str()), 1);
    EXPECT_EQ(index_order(o), (std::vector<int32_t>{4, 3, 5, 2, 1, 6}));
}

TEST(KeyExpressions, OtherFunctionsAreReadButNeverWritten) {
    Files f(names_table({"smith", "Jones", "adams"}));
    {
        OpenTable o(f.table);
        // The function is refused at creation, so an index with it can only come from a file. The
        // block below makes one from an UPPER index by changing the text.
        EXPECT_EQ(o->createindex(&o.ev, f.ndx("low.ndx").c_str(), "LOWER(NAME)"), index_codes::kRefused);
        ASSERT_EQ(o->createindex(&o.ev, f.ndx().c_str(), "UPPER(NAME)"), 0);
    }
    // The same tree under an expression this library does not build.
    auto b = dbftest::read_file(f.ndx());
    // Both expressions are 11 characters long, and the twelfth byte copied is the terminating
    // zero.
    std::memcpy(b.data() + 24, "LOWER(NAME)", 12);
    dbftest::write_file(f.ndx(), b);
    OpenTable o(f.table);
    ASSERT_EQ(o->attach_index(&o.ev, f.ndx().c_str()), 0);
    ASSERT_NE(o->index_at(0)->unwritable(), nullptr);
    EXPECT_EQ(check(o), "");  // the tree and its entries; keys it cannot build are not compared
    ASSERT_EQ(o->use_index(&o.ev, f.ndx().c_str()), 1);
    EXPECT_EQ(index_order(o), (std::vector<int32_t>{3, 2, 1}));
    // Reading needs only the stored keys: "JO" is compared with JONES as it stands in the tree,
    // without building a key.
    ASSERT_EQ(o->find(&o.ev, "JO"), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), 2);
    o.f("NAME")->put(&o.ev, "x");
    EXPECT_EQ(o->Update(&o.ev), index_codes::kNotWritable);
    // The message has to name the index file, since the table may have several indexes and only
    // one of them stops the write.
    EXPECT_NE(std::string(o.ev.error_message()).find("i.ndx"), std::string::npos);
    EXPECT_EQ(o->Write(&o.ev), index_codes::kNotWritable);
    EXPECT_EQ(o->_get_record_count(&o.ev), 3);
    // Nor rebuilt: keys it cannot build are never written over the tree.
    EXPECT_EQ(o->index_at(0)->Reindex(&o.ev, o.table.get()), index_codes::kNotWritable);
    // The file is compared with the bytes from before the attach, so the refused update, append
    // and rebuild are shown to have left nothing in it.
    EXPECT_EQ(dbftest::read_file(f.ndx()), b);
}

// The key grammar reads more than an index builds keys from: the rest is
// refused with the place an index stops reading it.
TEST(KeyExpressions, WhatAnIndexDoesNotBuildIsRefusedWithItsReason) {
    Files f(names_table({"smith"}));
    {
        OpenTable o(f.table);
        ASSERT_EQ(o->createindex(&o.ev, f.ndx().c_str(), "NAME"), 0);
    }
    const auto made = dbftest::read_file(f.ndx());
    // Each text can be read as a key expression, so attach succeeds, but the index stops at the
    // first thing it cannot build and gives that as the reason. SUBSTR(NAME,0 has no closing
    // bracket, yet the start below 1 is met first, and the nine nested calls are refused for their
    // depth before the unknown name U matters.
    const std::pair<const char*, const char*> cases[] = {
        {"LOWER(NAME)", "a function other than UPPER, DTOS, STR, SUBSTR, LEFT"},
        {"UPPER(NAME+NAME)", "')' expected"},
        {"LEFT(NAME+NAME,2)", "',' expected"},
        {"UPPER(\"X\")", "a field name expected"},
        {"UPPER((NAME))", "a field name expected"},
        {"SUBSTR(NAME,1001)", "a number above 1000"},
        {"SUBSTR(NAME,0", "SUBSTR start below 1"},
        {"STR(NAME,300", "STR length outside 1 to 255"},
        {"STR(NAME,5,X)", "a number expected"},
        {"UPPER(NAME) X", "'+' expected"},
        {"UPPER(T->NAME)", "')' expected"},
        {"U(U(U(U(U(U(U(U(U(NAME)))))))))", "functions nested too deep"},
    };
    for (const auto& [expression, why] : cases) {
        auto b = made;
        // Clearing the old text first leaves a zero after the new one, whatever its length.
        std::memset(b.data() + 24, 0, 100);
        std::memcpy(b.data() + 24, expression, std::strlen(expression));
        dbftest::write_file(f.ndx(), b);
        OpenTable o(f.table);
        ASSERT_EQ(o->attach_index(&o.ev, f.ndx().c_str()), 0) << expression;
        const char* unwritable = o->index_at(0)->unwritable();
        ASSERT_NE(unwritable, nullptr) << expression;
        EXPECT_NE(std::string(unwritable).find(std::string("not understood (") + why + ")"), std::string::npos)
            << expression << ": " << unwritable;
    }
}

// ---- dBASE IV BCD numeric keys -----------------------------------------------------------------------------

namespace {
// Encodes a number given as text and writes out the 12 key bytes as 24 hex digits, so that a
// failed comparison can be read.
std::string bcd_hex(const char* text) {
    unsigned char key[12];
    index::bcd::from_text(text, std::strlen(text), key);
    std::string out;
    char two[3];
    for (unsigned char b : key) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}
std::vector<unsigned char> from_hex(const char* hex) {
    std::vector<unsigned char> out;
    // Takes the digits in pairs, the reverse of bcd_hex; a single digit left at the end is
    // ignored.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}
}  // namespace

// The table also fixes which texts share a key: blank, 0 and -0.00 all give the key of zero, so an
// empty field sorts among the numbers as 0.
TEST(BcdKeys, EncodedAsTDbfEncodesThem) {
    // Keys read from MDX files that Free Pascal's TDbf wrote for these values.
    const std::pair<const char*, const char*> cases[] = {
        {"-5.5", "358955000000000000000000"},   {"  -1.000", "358910000000000000000000"},
        {"-0.25", "348925000000000000000000"},  {"0.007", "320970000000000000000000"},
        {"0.050", "330950000000000000000000"},  {"0", "340100000000000000000000"},
        {"   ", "340100000000000000000000"},    {"-0.00", "340100000000000000000000"},
        {"0.1", "340910000000000000000000"},    {"0.5", "340950000000000000000000"},
        {"1", "350910000000000000000000"},      {"7.000", "350970000000000000000000"},
        {"10", "360910000000000000000000"},     {"20", "360920000000000000000000"},
        {"100", "370910000000000000000000"},    {"399.50", "371139950000000000000000"},
        {"399.75", "371939975000000000000000"}, {"12345.670", "392112345670000000000000"},
        {"-18", "368918000000000000000000"},    {"37038", "391937038000000000000000"},
        {"123.456", "371912345600000000000000"}, {"1.15", "351111500000000000000000"},
    };
    for (const auto& [text, hex] : cases) EXPECT_EQ(bcd_hex(text), hex) << text;
}

TEST(BcdKeys, CompareByValueToFifteenDigits) {
    // TDbf's keys for 8.8 and 33.33 carry noise in the sixteenth digit.
    EXPECT_EQ(index::bcd::compare(from_hex("354188000000000000010000").data(), from_hex(bcd_hex("8.8").c_str()).data()), 0);
    // The noise in the sixteenth digit must not make two keys differ, while a real difference
    // further up, 33.33 against 33.331, still has to count.
    EXPECT_EQ(index::bcd::compare(from_hex("364133329999999999990000").data(), from_hex(bcd_hex("33.33").c_str()).data()), 0);
    EXPECT_LT(index::bcd::compare(from_hex("364133329999999999990000").data(), from_hex(bcd_hex("33.331").c_str()).data()), 0);
    const char* ascending[] = {"-1e3", "-999.99", "-100", "-99.75", "-1", "-0.5", "-0.05", "0", "0.007", "0.05",
                               "0.5", "1", "1.5", "9.99", "10", "99.5", "100", "1.5e2", "123456789012345", "9999999999999999", "1e20"};
    const size_t n = sizeof ascending / sizeof ascending[0];
    // Compares each pair in both directions and each value with itself, so a comparison that is
    // right one way round only is found. The result must be exactly -1, 0 or 1.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            const auto a = from_hex(bcd_hex(ascending[i]).c_str()), b = from_hex(bcd_hex(ascending[j]).c_str());
            const int want = i < j ? -1 : (i > j ? 1 : 0);
            EXPECT_EQ(index::bcd::compare(a.data(), b.data()), want) << ascending[i] << " " << ascending[j];
        }
}

TEST(KeyExpressions, FunctionsOverFieldsLongerThanAKeyAreRefused) {
    Table t;
    t.fields = dbftest::schema("NAME C 8, LONG C 44.1");  // a 300-byte character field, as FoxPro writes it
    // The length 300 is held as 44 + 1 * 256, with the upper part in the place of the decimals.
    // The record length is given outright: 1 byte for the deletion mark, 8 for NAME and 300 for
    // LONG.
    t.record_length = 1 + 8 + 300;
    Files f(t);
    OpenTable o(f.table);
    ASSERT_EQ(o.rc, 0);
    // What counts is the length of the field and not of the result: SUBSTR(LONG,1,5) would make a
    // key of only 5 bytes and is refused as well. The plain field below fails under the general
    // rule for keys that are too long.
    for (const char* expression : {"SUBSTR(LONG,1,5)", "UPPER(LONG)", "LEFT(LONG,3)+NAME"}) {
        SCOPED_TRACE(expression);
        EXPECT_EQ(o->createindex(&o.ev, f.ndx().c_str(), expression), index_codes::kRefused);
        EXPECT_EQ(o->index_count(), 0);
    }
    EXPECT_EQ(o->createindex(&o.ev, f.ndx().c_str(), "LONG"), 5150);
}

// ---- two table objects of one process on one index ------------------------------------------------
namespace {

// Record numbers that a search of each key finds, in one table object.
std::vector<int32_t> finds(OpenTable& t, const std::vector<std::string>& keys) {
    // A search that finds nothing gives -1, so two objects can be compared key by key, misses
    // included. The last search leaves the position somewhere in the index, and a walk from the
    // start needs use_index again.
    std::vector<int32_t> out;
    for (const std::string& k : keys)
        out.push_back(t->find(&t.ev, k.c_str()) == 0 ? t->_get_current_record(&t.ev) : -1);
    return out;
}

// Gives the table a new, empty production index with one tag per field
// named (the tag called as the field).
bool add_production_tags(const std::string& table, const std::vector<std::string>& fields) {
    // The table's production flag must be set already, so that the open below takes up the new MDX
    // file. The first tag that fails stops the rest, and the table is closed on return, which lets
    // the caller open it afresh.
    Environment ev;
    mdx maker;
    maker.create(&ev, table.c_str());
    OpenTable o(table);
    bool ok = o.rc == 0;
    for (const std::string& name : fields) ok = ok && o->add_tag(&o.ev, name.c_str(), name.c_str()) == 0;
    return ok;
}

// What one object writes into the table and its index, the other's finds,
// steps and writes go on from: `a` loaded its path and header before `b`
// split nodes and moved keys, then searches, walks and appends.
void other_objects_writes_are_followed(const std::string& table, const char* index) {
    // Without an index path the table has a production index, which needs no attach and is
    // selected by its tag name NAME.
    OpenTable a(table);
    OpenTable b(table);
    if (index) {
        ASSERT_EQ(a->attach_index(&a.ev, index), 0);
        ASSERT_EQ(b->attach_index(&b.ev, index), 0);
    }
    const char* name = index ? index : "NAME";
    ASSERT_GT(a->use_index(&a.ev, name), 0);
    ASSERT_EQ(a->find(&a.ev, "k050"), 0);
    // The table starts with k000, k010 up to k390, so k050 is record 6.
    ASSERT_EQ(a->_get_current_record(&a.ev), 6);
    ASSERT_EQ(a->Read(&a.ev), 0);  // the path now stands in a leaf
    ASSERT_EQ(b->GoTo(&b.ev, 6), 0);
    b.f("NAME")->put(&b.ev, "z999");
    ASSERT_EQ(b->Update(&b.ev), 0);
    // The digit i / 40 is put behind one of the existing names: i = 45 gives k0501. The new keys
    // thus fall between the old ones all over the tree, and 300 of them added to 40 split leaves
    // that a may still hold in memory.
    for (int i = 0; i < 300; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "k%03d%d", i % 40 * 10, i / 40);
        b.f("NAME")->put(&b.ev, text);
        ASSERT_EQ(b->Write(&b.ev), 0);
    }
    // After b's writes "k050" matches only as the start of longer keys. "k3907" was not written,
    // since the digit 7 is reached only for i from 280 to 299, so that search goes on to z999.
    const std::vector<std::string> keys = {"k050", "k0505", "k2000", "z999", "k000", "k3907"};
    {
        OpenTable fresh(table);
        if (index) {
            ASSERT_EQ(fresh->attach_index(&fresh.ev, index), 0);
        }
        ASSERT_GT(fresh->use_index(&fresh.ev, name), 0);
        // An object opened after the writes has nothing old in memory, so its answers serve as the
        // measure for a.
        const std::vector<int32_t> want = finds(fresh, keys);
        EXPECT_EQ(want[3], 6);
        EXPECT_EQ(finds(a, keys), want);
        // Both are put back to the start of the index, because the searches left them standing at
        // the last key found.
        fresh->use_index(&fresh.ev, name);
        a->use_index(&a.ev, name);
        EXPECT_EQ(index_order(a), index_order(fresh));
    }
    // a's own writes go into the tree as b left it, in blocks b did not take.
    for (int i = 0; i < 200; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "m%03d", i);
        // The keys m000 to m199 all lie between the k names and z999, so they crowd into one place
        // of the tree and make a split nodes that b wrote last.
        a.f("NAME")->put(&a.ev, text);
        ASSERT_EQ(a->Write(&a.ev), 0);
    }
    ASSERT_EQ(a->GoTo(&a.ev, 7), 0);
    a.f("NAME")->put(&a.ev, "a777");
    ASSERT_EQ(a->Update(&a.ev), 0);
    a->Close(&a.ev);
    b->Close(&b.ev);
    OpenTable fresh(table);
    if (index) {
        ASSERT_EQ(fresh->attach_index(&fresh.ev, index), 0);
    }
    ASSERT_EQ(fresh->index_count(), 1);
    std::string report;
    EXPECT_TRUE(fresh->index_at(0)->check(&fresh.ev, fresh.table.get(), &report)) << report;
    ASSERT_GT(fresh->use_index(&fresh.ev, name), 0);
    // 40 records at the start, 300 from b and 200 from a make 540, and m199, the last one
    // appended, is record 540.
    EXPECT_EQ(index_order(fresh).size(), 540u);
    EXPECT_EQ(finds(fresh, {"a777", "z999", "m199"}), (std::vector<int32_t>{7, 6, 540}));
}

}  // namespace

TEST(TwoObjects, AnotherObjectsIndexWritesAreFollowed) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        char text[8];
        std::snprintf(text, sizeof text, "k%03d", i * 10);
        names.push_back(text);
    }
    for (bool production : {false, true}) {
        SCOPED_TRACE(production ? "MDX tag" : "NDX");
        Table t = names_table(names);
        t.production_flag = production ? 1 : 0;
        Files f(t);
        if (production) {
            ASSERT_TRUE(add_production_tags(f.table, {"NAME"}));
        } else {
            OpenTable o(f.table);
            ASSERT_EQ(o->createindex(&o.ev, f.ndx().c_str(), "NAME"), 0);
        }
        // The temporary string behind the path lives until the call returns, so passing its
        // pointer is enough.
        other_objects_writes_are_followed(f.table, production ? nullptr : f.ndx().c_str());
    }
}

// Tags another table object adds are taken up: new tags take the slots
// after them and every write keeps them in step.
TEST(TwoObjects, TagsAnotherObjectAddsAreTakenUp) {
    Table t = names_table({"k1", "k2", "k3", "k4"});
    t.production_flag = 1;
    Files f(t);
    ASSERT_TRUE(add_production_tags(f.table, {"NAME"}));
    {
        OpenTable a(f.table);
        OpenTable b(f.table);
        // Object a opened the file before these two tags existed and is not opened again; it has
        // to notice them when it next changes the tags.
        ASSERT_EQ(b->add_tag(&b.ev, "CITY", "CITY"), 0);
        ASSERT_EQ(b->add_tag(&b.ev, "GONE", "NAME"), 0);
        ASSERT_EQ(a->drop_tag(&a.ev, "GONE"), 0);  // a tag a took up
        ASSERT_EQ(a->add_tag(&a.ev, "CN", "CITY+NAME"), 0);
        // a keeps b's new tag in step with its own writes.
        a.f("NAME")->put(&a.ev, "k5");
        a.f("CITY")->put(&a.ev, "c9");
        // The append and the update change keys of the tag b added as well as a's own, so a tag
        // that was missed would fail its check below.
        ASSERT_EQ(a->Write(&a.ev), 0);
        ASSERT_EQ(a->GoTo(&a.ev, 2), 0);
        a.f("CITY")->put(&a.ev, "c7");
        ASSERT_EQ(a->Update(&a.ev), 0);
        EXPECT_EQ(a->index_count(), 3);
    }
    OpenTable fresh(f.table);
    ASSERT_EQ(fresh.rc, 0) << fresh->message();
    ASSERT_EQ(fresh->index_count(), 3);
    for (int i = 0; i < 3; ++i) {
        std::string report;
        EXPECT_TRUE(fresh->index_at(i)->check(&fresh.ev, fresh.table.get(), &report))
            << fresh->index_at(i)->get_dosname(&fresh.ev) << ": " << report;
    }
    // GONE left its slot and CN was added after CITY, so the order is NAME, CITY, CN, with none of
    // them overwritten.
    EXPECT_STREQ(fresh->index_at(1)->get_dosname(&fresh.ev), "CITY");
    EXPECT_STREQ(fresh->index_at(2)->get_dosname(&fresh.ev), "CN");
}

// Once another table object dropped a tag, the slots this table's tags had
// are no longer theirs: writes are refused (nothing written), reads go on.
TEST(TwoObjects, WritesAfterAnotherObjectDroppedATagAreRefused) {
    Table t = names_table({"k1", "k2", "k3", "k4"});
    t.production_flag = 1;
    Files f(t);
    ASSERT_TRUE(add_production_tags(f.table, {"NAME", "CITY"}));
    OpenTable a(f.table);
    OpenTable b(f.table);
    // Dropping the first tag frees a slot that a still takes for its own, so an entry written by a
    // could end up in the wrong tag.
    ASSERT_EQ(b->drop_tag(&b.ev, "NAME"), 0);
    const auto before = dbftest::read_file(f.table);
    a.f("NAME")->put(&a.ev, "k9");
    EXPECT_EQ(a->Write(&a.ev), index_codes::kNotWritable);
    EXPECT_NE(std::string(a.ev.error_message()).find("another writer dropped tags"), std::string::npos)
        << a.ev.error_message();
    // The table is compared byte for byte, which shows that the refusal came before the record was
    // appended.
    EXPECT_EQ(dbftest::read_file(f.table), before);
    ASSERT_EQ(a->GoTo(&a.ev, 1), 0);
    // Marking a record as deleted changes no key and is still allowed. Packing would renumber
    // records in the indexes, so it is refused while the count is still 4, and the mark can be
    // taken back.
    ASSERT_EQ(a->Delete(&a.ev), 0);
    EXPECT_EQ(a->Pack(&a.ev), index_codes::kNotWritable);  // before anything moves
    EXPECT_EQ(a->_get_record_count(&a.ev), 4);
    ASSERT_EQ(a->Undelete(&a.ev), 0);
    ASSERT_GT(a->use_index(&a.ev, "CITY"), 0);
    EXPECT_EQ(a->find(&a.ev, "c1"), 0);
    // CITY runs c0, c1, c2, c0 over the four records, so c1 is found only in record 2: a still
    // reads the remaining tag correctly after the drop.
    EXPECT_EQ(a->_get_current_record(&a.ev), 2);
}
