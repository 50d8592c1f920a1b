// The C++ layer (zeldbf/cxx.hpp): type mappings, errors as exceptions,
// record edits, ranges, tags and the bulk scan, checked through the file's
// bytes and through the base interface.
#include <gtest/gtest.h>
#include <zeldbf/cxx.hpp>
#include <zeldbf/zeldbf.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "dbf_builder.h"
#include "io/coding.h"

using namespace std::chrono;
using zel::cxx::Date;
using zel::cxx::DateTime;
using zel::cxx::Error;
using zel::cxx::Record;
using zel::cxx::Table;

namespace {

// Runs f and turns an Error into its code, so that a case can be checked with one EXPECT_EQ. It
// gives 0 when f returns normally, so a call that should have thrown shows up as 0 against the
// expected code. An exception of another type is not caught here and fails the test by itself.
int code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.code();
    }
    return 0;
}

// GoogleTest builds a new fixture object for each test, so every test has its own dir and the same
// file names can be used again from test to test.
struct CxxTest : ::testing::Test {
    dbftest::TempDir dir;
    std::string path(const char* name) { return dir.path() + "/" + name; }
    // Makes the six-column table most tests share. AMT has two decimals and QTY none, which
    // decides whether get<int64_t> accepts the column. A second call with the same name in one
    // test throws kNameExists, as the refusal test expects, so a test that needs two tables must
    // pass another name.
    Table people(const char* name = "people.dbf", zel::cxx::Options options = {}) {
        return Table::create(path(name),
                             {{"NAME", 'C', 20}, {"AMT", 'N', 10, 2}, {"QTY", 'N', 15}, {"BORN", 'D'}, {"OK", 'L'},
                              {"NOTE", 'M'}},
                             options);
    }
};

TEST_F(CxxTest, AppendedValuesReadBackAndLieInTheFileAsDbaseWritesThem) {
    Table t = people();
    // Sets a value of each kind the columns take. 123456789012 does not fit in 32 bits, so a
    // narrowing anywhere between append and get would show.
    const uint32_t first = t.append({{"NAME", "Ann"}, {"AMT", 12.5}, {"QTY", int64_t(123456789012)},
                                     {"BORN", Date{2001y, March, 4d}}, {"OK", true}, {"NOTE", "a memo"}});
    // Only NAME is given here. The byte check at the end of the test depends on this record
    // following a full one, since values left over from the first would then appear in it.
    const uint32_t second = t.append({{"NAME", "Bob"}});
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(t.size(), 2u);
    std::vector<uint32_t> seen;
    for (const Record& r : t.records()) seen.push_back(r.number());
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2}));
    auto r = *t.records().begin();
    EXPECT_EQ(r.get<std::string>("name"), "Ann");
    EXPECT_EQ(r.get<double>("AMT"), 12.5);
    EXPECT_EQ(r.get<int64_t>("QTY"), 123456789012);
    EXPECT_EQ(r.get<Date>("BORN"), (Date{2001y, March, 4d}));
    EXPECT_TRUE(r.get<bool>("OK"));
    EXPECT_EQ(r.get<std::string>("NOTE"), "a memo");
    // The table is closed before its bytes are read, so the check sees the finished file and not
    // one still being written.
    t.close();
    auto bytes = dbftest::read_file(path("people.dbf"));
    // In a DBF header the two bytes at 8 hold the header's length and the two at 10 the length of
    // one record. Record k, counted from 0, therefore starts at header + k * length.
    const size_t header = dbftest::le16(bytes, 8);
    const size_t length = dbftest::le16(bytes, 10);
    // The second record: every field blank, not the first one's values.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + header, 1 + 20 + 10),
              " Ann                      12.50");
    // These 55 bytes run from the deletion flag through OK and stop just before the memo column.
    // The flag and "Bob" take the first 4, and the other 51 must be blanks.
    std::string blank(reinterpret_cast<const char*>(bytes.data()) + header + length, 1 + 20 + 10 + 15 + 8 + 1);
    EXPECT_EQ(blank, " Bob" + std::string(blank.size() - 4, ' '));
}

// Each type mapping of get<T>: the column, the stored value, T, and what
// comes out (or the code thrown).
TEST_F(CxxTest, GetGivesEachTypeMappingOrRefusesIt) {
    Table t = people();
    t.append({{"NAME", "  Zoë  "}, {"AMT", -0.25}, {"QTY", 42}, {"BORN", Date{1999y, December, 31d}}, {"OK", false},
              {"NOTE", "line one\nline two  "}});
    t.append({});  // every field blank
    // full and blank are copies of records and are read long after the iterators have moved on or
    // gone, so a Record has to keep its own values.
    Record full = *t.records().begin();
    auto blank_it = t.records().begin();
    ++blank_it;
    Record blank = *blank_it;
    struct Case {
        const char* what;
        std::function<void()> check;
    };
    // The checks hold full and blank by reference and must run inside this test. Text loses its
    // trailing blanks but keeps leading ones, while a memo keeps both. A blank number is 0.0 as a
    // plain double and nullopt as an optional; a blank date read plainly is a Date whose ok() is
    // false. Blank text is an empty string even when an optional is asked for. AMT is refused as
    // int64_t because of the column's decimals.
    const Case cases[] = {
        {"C string", [&] { EXPECT_EQ(full.get<std::string>("NAME"), "  Zoë"); }},
        {"C view", [&] { EXPECT_EQ(full.get<std::string_view>("NAME"), "  Zoë"); }},
        {"N string", [&] { EXPECT_EQ(full.get<std::string>("AMT"), "-0.25"); }},
        {"N view", [&] { EXPECT_EQ(full.get<std::string_view>("AMT"), "-0.25"); }},
        {"N double", [&] { EXPECT_EQ(full.get<double>("AMT"), -0.25); }},
        {"N int", [&] { EXPECT_EQ(full.get<int64_t>("QTY"), 42); }},
        {"N int as double", [&] { EXPECT_EQ(full.get<double>("QTY"), 42.0); }},
        {"D date", [&] { EXPECT_EQ(full.get<Date>("BORN"), (Date{1999y, December, 31d})); }},
        {"D string", [&] { EXPECT_EQ(full.get<std::string>("BORN"), "19991231"); }},
        {"D datetime", [&] { EXPECT_EQ(full.get<DateTime>("BORN"), DateTime(sys_days(Date{1999y, December, 31d}))); }},
        {"L bool", [&] { EXPECT_EQ(full.get<std::optional<bool>>("OK"), false); }},
        {"L string", [&] { EXPECT_EQ(full.get<std::string>("OK"), "F"); }},
        {"M string keeps its blanks", [&] { EXPECT_EQ(full.get<std::string>("NOTE"), "line one\nline two  "); }},
        {"blank C", [&] { EXPECT_EQ(blank.get<std::optional<std::string>>("NAME"), std::string()); }},
        {"blank N", [&] { EXPECT_EQ(blank.get<double>("AMT"), 0.0); }},
        {"blank N optional", [&] { EXPECT_EQ(blank.get<std::optional<double>>("AMT"), std::nullopt); }},
        {"blank N int optional", [&] { EXPECT_EQ(blank.get<std::optional<int64_t>>("QTY"), std::nullopt); }},
        {"blank D optional", [&] { EXPECT_EQ(blank.get<std::optional<Date>>("BORN"), std::nullopt); }},
        {"blank D plain", [&] { EXPECT_FALSE(blank.get<Date>("BORN").ok()); }},
        {"blank L", [&] { EXPECT_EQ(blank.get<std::optional<bool>>("OK"), std::nullopt); }},
        {"blank M", [&] { EXPECT_EQ(blank.get<std::string>("NOTE"), ""); }},
        {"N with decimals as int", [&] { EXPECT_EQ(code_of([&] { (void)full.get<int64_t>("AMT"); }), zel::codes::kWrongType); }},
        {"C as double", [&] { EXPECT_EQ(code_of([&] { (void)full.get<double>("NAME"); }), zel::codes::kWrongType); }},
        {"D as bool", [&] { EXPECT_EQ(code_of([&] { (void)full.get<bool>("BORN"); }), zel::codes::kWrongType); }},
        {"L as date", [&] { EXPECT_EQ(code_of([&] { (void)full.get<Date>("OK"); }), zel::codes::kWrongType); }},
        {"M as int", [&] { EXPECT_EQ(code_of([&] { (void)full.get<int64_t>("NOTE"); }), zel::codes::kWrongType); }},
        {"unknown field", [&] { EXPECT_EQ(code_of([&] { (void)full.get<std::string>("NOPE"); }), zel::codes::kNoSuchField); }},
    };
    for (const Case& c : cases) {
        // Adds the case's name to a failure message, since the expectations inside the lambdas
        // cannot say which row they belong to.
        SCOPED_TRACE(c.what);
        c.check();
    }
}

// Each error of a write: the call, and the code of the Error it throws.
TEST_F(CxxTest, RefusedValuesThrowWithTheLibrarysCodeAndLeaveTheTableAsItWas) {
    Table t = people();
    // The one record that has to survive every refused call below. It also sets the valid record
    // numbers to 1 alone, which makes 0 and 9 bad ones.
    t.append({{"NAME", "Ann"}});
    struct Case {
        const char* what;
        std::function<void()> call;
        int code;
    };
    // The limits come from the columns of people(). 123456789.5 with two decimals is
    // "123456789.50", 12 characters for a width of 10; 1 << 60 has 19 digits for a width of 15; 21
    // letters go into 20. The case that creates over a table calls people() again while t already
    // has that file.
    const Case cases[] = {
        {"unknown field", [&] { t.append({{"NAMEX", "x"}}); }, zel::codes::kNoSuchField},
        {"number too wide", [&] { t.append({{"AMT", 123456789.5}}); }, zel::codes::kValueRefused},
        {"date that does not exist", [&] { t.append({{"BORN", Date{2023y, February, 31d}}}); }, zel::codes::kValueRefused},
        {"text too long", [&] { t.append({{"NAME", std::string(21, 'x')}}); }, zel::codes::kValueRefused},
        {"text into a number", [&] { t.append({{"AMT", "twelve"}}); }, zel::codes::kValueRefused},
        {"null where none may be", [&] { t.append({{"NAME", std::nullopt}}); }, zel::codes::kNotNullable},
        {"update of a record not there", [&] { t.update(9, {{"NAME", "x"}}); }, zel::codes::kBadRecordNumber},
        {"update with a value too wide", [&] { t.update(1, {{"QTY", int64_t(1) << 60}}); }, zel::codes::kValueRefused},
        {"remove of a record not there", [&] { t.remove(0); }, zel::codes::kBadRecordNumber},
        {"unknown tag", [&] { (void)t.find("NOTAG", "x"); }, zel::codes::kTagNotFound},
        {"unknown tag order", [&] { (void)t.records("NOTAG").begin(); }, zel::codes::kTagNotFound},
        {"open of a missing file", [&] { (void)Table::open(path("missing.dbf")); }, zel::codes::kFileNotFound},
        {"create over a table", [&] { (void)people(); }, zel::codes::kNameExists},
        {"create with a bad name", [&] { (void)Table::create(path("n.dbf"), {{"1X", 'C', 5}}); }, zel::codes::kBadFieldName},
        {"create with an unknown type", [&] { (void)Table::create(path("n.dbf"), {{"X", 'Q', 5}}); },
         zel::codes::kUnknownFieldDefinition},
        {"create of a FoxPro table", [&] {
             // Creating in the FoxPro flavour is refused even with a plain C column. The FoxPro
             // test further down therefore builds its file byte by byte.
             zel::cxx::Options o;
             o.flavour = zel::cxx::Flavour::foxpro;
             (void)Table::create(path("f.dbf"), {{"X", 'C', 5}}, o);
         }, zel::codes::kCannotCreate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(code_of(c.call), c.code);
    }
    // Neither a refused append nor a refused update may leave a trace: there is no extra record
    // and the first one is unchanged.
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.records().begin()->get<std::string>("NAME"), "Ann");
    // Caught as std::runtime_error to show that a caller who does not know Error still gets it,
    // with a message that names the field and the reason.
    try {
        t.append({{"AMT", 123456789.5}});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Value of field AMT refused: number too wide for the field");
    }
}

TEST_F(CxxTest, TruncationIsAskedForAndReadOnlyTablesRefuseWrites) {
    zel::cxx::Options cut;
    cut.truncate = true;
    {
        // The inner block ends this table's life before the same file is opened read-only below.
        Table t = people("cut.dbf", cut);
        t.append({{"NAME", "a name that is longer than twenty"}});
        // The name is cut to the column's 20 bytes, which ends it inside "longer".
        EXPECT_EQ(t.records().begin()->get<std::string>("NAME"), "a name that is longe");
    }
    zel::cxx::Options ro;
    ro.read_only = true;
    Table t = Table::open(path("cut.dbf"), ro);
    // The values given would be valid on a writable table, so the code can only come from the
    // read-only option.
    EXPECT_EQ(code_of([&] { t.append({{"NAME", "x"}}); }), zel::codes::kReadOnly);
    EXPECT_EQ(code_of([&] { t.remove(1); }), zel::codes::kReadOnly);
}

TEST_F(CxxTest, DraftsSetFieldsInOrderAndWriteOnlyOnCommit) {
    {
        Table t = people();
        t.append({{"NAME", "Ann"}, {"AMT", 1.5}});
        {
            // This draft lives in its own block so that it is destroyed without a commit. It had a
            // memo text set as well as a name.
            zel::cxx::Draft d = t.draft();
            d.set_text("NAME", "Bob").set_text("NOTE", "a memo");
        }  // dropped: nothing written
        EXPECT_EQ(t.size(), 1u);
        zel::cxx::Draft d = t.draft();
        // set_text takes text for any column type and returns the draft, so calls can be chained.
        // The date is given with dashes, yet the column reads back as a Date further down.
        d.set_text("NAME", "Cy").set_text("AMT", "12.5").set_text("BORN", "2024-02-29").set_text("NOTE", "memo text");
        // The number is 2, not 3, so the dropped draft did not use one up.
        EXPECT_EQ(d.commit(), 2u);
        // A commit ends the draft. Committing it again throws kNotOpen and does not write the
        // record a second time.
        EXPECT_EQ(code_of([&] { d.commit(); }), zel::codes::kNotOpen);
        // A draft made with a record number edits that record, and its commit returns the same
        // number. Fields that are not set keep their values: NAME is still "Ann" after the
        // reopening below.
        zel::cxx::Draft edit = t.draft(1);
        edit.set_text("OK", "y");
        EXPECT_EQ(edit.commit(), 1u);
        // A refusal says the field, why, and the value as given.
        const std::string long_name(21, 'n');
        struct Case {
            const char* field;
            std::string text;
            zel::RefusalKind kind;
        };
        // Each value breaks one rule of its column. "123456789" is a good number, but with AMT's
        // two decimals it needs 12 characters and the column has 10.
        for (const Case& c : {Case{"AMT", "x1", zel::RefusalKind::kNotANumber},
                              Case{"AMT", "123456789", zel::RefusalKind::kNumberTooWide},
                              Case{"BORN", "2023-02-31", zel::RefusalKind::kBadDate},
                              Case{"NAME", long_name, zel::RefusalKind::kTextTooLong}}) {
            // A new draft for each case keeps one refusal from affecting the next. None of them is
            // committed, so the table still has two records.
            zel::cxx::Draft bad = t.draft();
            try {
                bad.set_text(c.field, c.text);
                // ADD_FAILURE records the failure and goes on with the other cases, where FAIL
                // would leave the test.
                ADD_FAILURE() << c.field << " " << c.text;
            } catch (const Error& e) {
                EXPECT_EQ(e.code(), zel::codes::kValueRefused);
                // This has to be an ASSERT, because the lines below dereference the pointer.
                ASSERT_NE(e.refusal(), nullptr);
                EXPECT_EQ(e.refusal()->field, c.field);
                EXPECT_EQ(e.refusal()->value, c.text);
                // The reason is compared with the library's own text for the kind, so the wording
                // can change without touching this test.
                EXPECT_EQ(e.refusal()->reason, zel::refusal_text(c.kind));
            }
        }
        // An unknown field is refused by set_text itself, before any commit, with a code of its
        // own and not kValueRefused.
        EXPECT_EQ(code_of([&] { t.draft().set_text("NOPE", "1"); }), zel::codes::kNoSuchField);
        // A bad record number is refused when the draft is made. There are two records at this
        // point, so 9 is out of range.
        EXPECT_EQ(code_of([&] { (void)t.draft(9); }), zel::codes::kBadRecordNumber);
    }
    zel::cxx::Options as_is;
    // With as_is, text that is not a number can go into an N column. A draft from the plain table
    // above refuses "x1" for the same field.
    as_is.as_is = true;
    Table t = Table::open(path("people.dbf"), as_is);
    zel::cxx::Draft d = t.draft();
    d.set_text("AMT", "abc");
    d.commit();
    EXPECT_EQ(t.records().begin()->get<std::string>("NAME"), "Ann");
    uint32_t n = 0;
    for (const zel::cxx::Record& r : t.records()) {
        ++n;
        if (n == 1) {
            // The "y" set through the draft on record 1 reads back as true.
            EXPECT_EQ(r.get<bool>("OK"), true);
        } else if (n == 2) {
            EXPECT_EQ(r.get<std::string>("NOTE"), "memo text");
            EXPECT_EQ(r.get<double>("AMT"), 12.5);
            EXPECT_EQ(r.get<Date>("BORN"), Date(year{2024}, February, day{29}));
        } else {
            // stored gives the column's contents without reading them as a number, which "abc" is
            // not. Only the first three bytes are compared, so the check does not depend on what
            // fills the rest of the column.
            EXPECT_EQ(r.stored("AMT").substr(0, 3), "abc");
        }
    }
    EXPECT_EQ(n, 3u);
}

TEST_F(CxxTest, TryOpenGivesTheCodeInsteadOfThrowing) {
    // The result is a Table object even when nothing was opened. is_open tells the two cases
    // apart, and open_status says why.
    Table missing = Table::try_open(path("none.dbf"));
    EXPECT_FALSE(missing.is_open());
    EXPECT_EQ(missing.open_status().code, zel::codes::kFileNotFound);
    EXPECT_FALSE(missing.open_status().message.empty());
    // Using the unopened table still throws; only the opening itself is quiet.
    EXPECT_EQ(code_of([&] { (void)missing.size(); }), zel::codes::kNotOpen);
    { Table t = people(); }
    // Takes the index file away from a table that was made and closed just before, so that the
    // next open succeeds with something to report.
    std::remove(path("people.mdx").c_str());
    Table t = Table::try_open(path("people.dbf"));
    EXPECT_TRUE(t.is_open());
    // A code other than 0 here does not mean that the open failed: the table is open and the code
    // is a warning. A caller has to ask is_open and not compare the code with 0.
    EXPECT_EQ(t.open_status().code, zel::codes::kProductionIndexMissing);
    EXPECT_EQ(t.environment().error_code(), zel::codes::kProductionIndexMissing);  // kept for the caller
    // The table is usable through the base interface too, even though the environment handed over
    // still holds the warning's code. The count is 0 because nothing was appended.
    EXPECT_EQ(t.base()._get_record_count(&t.environment()), 0);
}

TEST_F(CxxTest, UpdateRemoveRestoreAndPack) {
    Table t = people();
    // Record i gets the name "n" plus i and the quantity i, so a row's text shows which record it
    // came from.
    for (int i = 1; i <= 5; ++i) t.append({{"NAME", "n" + std::to_string(i)}, {"QTY", i}});
    // An update changes only the fields it names. Record 2 becomes "n2" with 20, which the joined
    // text below shows as "n220".
    t.update(2, {{"QTY", 20}});
    t.remove(3);
    t.remove(4);
    t.restore(4);
    std::vector<std::string> rows;
    // Joins the name, a star if the record is deleted, and the quantity: record 3 gives "n3*3".
    // Record 4 was removed and restored, so it has no star.
    for (const Record& r : t.records())
        rows.push_back(r.get<std::string>("NAME") + (r.deleted() ? "*" : "") + std::to_string(r.get<int64_t>("QTY")));
    EXPECT_EQ(rows, (std::vector<std::string>{"n11", "n220", "n3*3", "n44", "n55"}));
    // A removed record still counts, and the walk above still met it, until the table is packed.
    EXPECT_EQ(t.size(), 5u);
    t.pack();
    EXPECT_EQ(t.size(), 4u);
    rows.clear();
    // The number now comes first, because pack renumbers what follows a dropped record. "n4" was
    // record 4 and becomes 3, giving "3n4".
    for (const Record& r : t.records()) rows.push_back(std::to_string(r.number()) + r.get<std::string>("NAME"));
    EXPECT_EQ(rows, (std::vector<std::string>{"1n1", "2n2", "3n4", "4n5"}));
}

TEST_F(CxxTest, TagsGiveTheirOrderAndFindExactKeys) {
    Table t = people();
    const char* names[] = {"pear", "apple", "fig", "apple pie", "kiwi"};
    int day = 1;
    // The elements of a braced list are evaluated from left to right, so QTY uses day before BORN
    // increments it. "pear" gets 9 and 1 May, "kiwi" gets 5 and 5 May. QTY thus falls as the
    // record number rises, and BYQTY has to give the records backwards.
    for (const char* n : names) t.append({{"NAME", n}, {"QTY", 10 - day}, {"BORN", Date{2020y, May, std::chrono::day(day++)}}});
    // The tags are added after the records, so each has to be built from the rows already there.
    t.add_tag("BYNAME", "NAME");
    t.add_tag("BYQTY", "QTY");
    t.add_tag("BYBORN", "BORN");
    std::vector<std::string> order;
    // The tag was added as "BYNAME" and is asked for in lower case, so tag names match without
    // regard to case.
    for (const Record& r : t.records("byname")) order.push_back(r.get<std::string>("NAME"));
    EXPECT_EQ(order, (std::vector<std::string>{"apple", "apple pie", "fig", "kiwi", "pear"}));
    std::vector<uint32_t> by_qty;
    for (const Record& r : t.records("BYQTY")) by_qty.push_back(r.number());
    EXPECT_EQ(by_qty, (std::vector<uint32_t>{5, 4, 3, 2, 1}));
    auto fig = t.find("BYNAME", "fig");
    ASSERT_TRUE(fig);
    EXPECT_EQ(fig->number(), 3u);
    EXPECT_FALSE(t.find("BYNAME", "fi"));   // a key begins with it, none equals it
    EXPECT_FALSE(t.find("BYNAME", "zzz"));
    // Quantity 7 is 10 - 3, the third record. The key is given as a number and no record has 7.5,
    // so that key finds nothing.
    auto qty = t.find("BYQTY", 7);
    ASSERT_TRUE(qty);
    EXPECT_EQ(qty->get<std::string>("NAME"), "fig");
    EXPECT_FALSE(t.find("BYQTY", 7.5));
    auto born = t.find("BYBORN", Date{2020y, May, 4d});
    ASSERT_TRUE(born);
    EXPECT_EQ(born->get<std::string>("NAME"), "apple pie");
    // A new record is in the tag at once; record order is back after find.
    t.append({{"NAME", "banana"}});
    ASSERT_TRUE(t.find("BYNAME", "banana"));
    uint32_t n = 0;
    // Comparing with ++n checks that the plain walk goes 1, 2, 3 and so on, and is not left in the
    // order of a tag used by find.
    for (const Record& r : t.records()) EXPECT_EQ(r.number(), ++n);
    EXPECT_EQ(n, 6u);
    // A record kept from find reads its own values after the table moved on.
    EXPECT_EQ(fig->get<std::string>("NAME"), "fig");
}

TEST_F(CxxTest, SeekWalksTheKeysFromTheFirstNotBelowAsFarAsTheyMatch) {
    using zel::cxx::KeyMatch;
    Table t = people();
    // The names are chosen for their order: upper case sorts before lower, "apple" begins "apple
    // pie" and "fig" begins "figs". By NAME the records come as 2, 6, 4, 3, 7, 5, 1.
    const char* names[] = {"pear", "Apple", "fig", "apple pie", "kiwi", "apple", "figs"};
    int day = 1;
    // QTY runs 1, 2, 0, 1, 2, 0, 1, so that several records share a key. day is incremented only
    // in BORN, after QTY has used it.
    for (const char* n : names) t.append({{"NAME", n}, {"QTY", day % 3}, {"BORN", Date{2020y, May, std::chrono::day(day++)}}});
    t.add_tag("BYNAME", "NAME");
    t.add_tag("BYUPPER", "UPPER(NAME)");
    t.add_tag("BYQTY", "QTY");
    t.add_tag("BYBORN", "BORN");
    t.create_index(path("name.ndx"), "NAME");
    const std::string ndx = path("name.ndx");  // an NDX file is named as attached
    struct Case {
        std::string index;
        zel::cxx::Value key;
        KeyMatch match;
        std::vector<uint32_t> records;
    };
    // The expected lists follow from the key order. From "fig" on come 3, 7, 5 and 1; as a prefix
    // it ends after "figs", and as an exact key after "fig". Records with equal keys come in
    // record order, such as 1, 4, 7 for quantity 1. No quantity equals 1.5, so the prefix match is
    // empty, while the walk from there starts at 2 and gives 2 and 5. A text key works on number
    // and date tags too.
    const Case cases[] = {
        {"BYNAME", "fig", KeyMatch::prefix, {3, 7}},
        {"BYNAME", "fig", KeyMatch::exact, {3}},
        {"BYNAME", "fig", KeyMatch::from, {3, 7, 5, 1}},
        {"BYNAME", "fi", KeyMatch::exact, {}},
        {"BYNAME", "apple", KeyMatch::prefix, {6, 4}},
        {"BYNAME", "b", KeyMatch::prefix, {}},
        {"BYNAME", "b", KeyMatch::from, {3, 7, 5, 1}},  // dBASE's SEEK stands on the next key
        {"BYNAME", "q", KeyMatch::from, {}},
        {"BYNAME", "", KeyMatch::prefix, {2, 6, 4, 3, 7, 5, 1}},
        {ndx, "fig", KeyMatch::prefix, {3, 7}},
        {"BYUPPER", "apple", KeyMatch::prefix, {2, 6, 4}},  // the key made as the index makes it
        {"BYUPPER", "Apple", KeyMatch::exact, {2, 6}},
        {"BYQTY", 1, KeyMatch::prefix, {1, 4, 7}},
        {"BYQTY", "1", KeyMatch::exact, {1, 4, 7}},
        {"BYQTY", 1.5, KeyMatch::prefix, {}},
        {"BYQTY", 1.5, KeyMatch::from, {2, 5}},
        {"BYBORN", Date{2020y, May, 3d}, KeyMatch::exact, {3}},
        {"BYBORN", "20200506", KeyMatch::prefix, {6}},
        {"BYBORN", Date{2020y, May, 6d}, KeyMatch::from, {6, 7}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> got;
        for (const Record& r : t.seek(c.index, c.key, c.match)) got.push_back(r.number());
        // The message adds the index and the match to a failure, because the lists alone do not
        // identify the case.
        EXPECT_EQ(got, c.records) << c.index << " " << static_cast<int>(c.match);
    }
    // The records read their own values; the walk stops at the first key past the prefix.
    std::vector<std::string> figs;
    // Without a third argument seek matches by prefix, so "figs" comes as well as "fig".
    for (const Record& r : t.seek("BYNAME", "fig")) figs.push_back(r.get<std::string>("NAME"));
    EXPECT_EQ(figs, (std::vector<std::string>{"fig", "figs"}));
    EXPECT_EQ(code_of([&] { (void)t.seek("NOTAG", "x").begin(); }), zel::codes::kTagNotFound);
    EXPECT_EQ(code_of([&] { (void)t.seek("", "x"); }), zel::codes::kTagNotFound);
}

TEST_F(CxxTest, SeekMakesATextKeyInTheTablesCodePage) {
    zel::cxx::Options cp866;
    cp866.codepage = 866;
    Table t = Table::create(path("ru.dbf"), {{"NAME", 'C', 8}}, cp866);
    // In code page 866 each of these letters is one byte, while in UTF-8 it is two. The tag holds
    // the table's bytes, so a key that was not converted would match none of them.
    for (const char* n : {"Мир", "мир", "Москва"}) t.append({{"NAME", n}});
    t.add_tag("BYNAME", "NAME");
    t.add_tag("BYUPPER", "UPPER(NAME)");
    std::vector<std::string> got;
    for (const Record& r : t.seek("BYNAME", "М")) got.push_back(r.get<std::string>("NAME"));
    EXPECT_EQ(got, (std::vector<std::string>{"Мир", "Москва"}));
    // UPPER's letters are ASCII ones: a Cyrillic key stays as it is.
    got.clear();
    for (const Record& r : t.seek("BYUPPER", "м")) got.push_back(r.get<std::string>("NAME"));
    EXPECT_EQ(got, (std::vector<std::string>{"мир"}));
    // These characters are valid UTF-8 but have no place in code page 866. The byte FF in the next
    // check can never occur in UTF-8, so the two failures have different codes.
    EXPECT_EQ(code_of([&] { (void)t.seek("BYNAME", "日本").begin(); }), zel::codes::kUnmappableText);
    EXPECT_EQ(code_of([&] { (void)t.seek("BYNAME", "\xff").begin(); }), zel::codes::kBadUtf8);
}

TEST_F(CxxTest, ScanReadsWhatTheRecordsHoldFromItsOwnBuffer) {
    Table t = people();
    // i / 4.0 needs at most two decimals, so AMT stores it exactly, and its text and its double
    // can both be compared.
    for (int i = 0; i < 3000; ++i)
        t.append({{"NAME", "name " + std::to_string(i)}, {"AMT", i / 4.0}, {"QTY", i}, {"BORN", Date{2024y, January, 1d}},
                  {"OK", i % 2 == 0}});
    t.remove(7);
    std::vector<std::string> via_records, via_scan, via_slow;
    // The rows read through the records are the reference for both scans. Record 7, which is
    // deleted, becomes "name 6|1.50|1.500000|6T*".
    for (const Record& r : t.records())
        via_records.push_back(r.get<std::string>("NAME") + "|" + r.get<std::string>("AMT") + "|" +
                              std::to_string(r.get<double>("AMT")) + "|" + std::to_string(r.get<int64_t>("QTY")) +
                              (r.get<bool>("OK") ? "T" : "F") + (r.deleted() ? "*" : ""));
    // A Row's fields are numbered by their place in the list given to scan, not by their column in
    // the table. OK is the table's fifth column but number 3 here, so this function only fits
    // lists that begin with NAME, AMT, QTY, OK.
    auto row_text = [](const zel::cxx::Row& row) {
        return row.get<std::string>(0) + "|" + std::string(row.get<std::string_view>(1)) + "|" +
               std::to_string(row.get<double>(1)) + "|" + std::to_string(row.get<int64_t>(2)) +
               (row.get<bool>(3) ? "T" : "F") + (row.deleted() ? "*" : "");
    };
    uint64_t n = t.scan({"NAME", "AMT", "QTY", "OK"}, [&](const zel::cxx::Row& row) { via_scan.push_back(row_text(row)); });
    EXPECT_EQ(n, 3000u);
    EXPECT_EQ(via_scan, via_records);
    // With a memo column named the scan reads through the records; same rows.
    t.scan({"NAME", "AMT", "QTY", "OK", "NOTE"}, [&](const zel::cxx::Row& row) { via_slow.push_back(row_text(row)); });
    EXPECT_EQ(via_slow, via_records);
    // Deleted rows left out; a callback returning false stops.
    zel::cxx::ScanOptions live;
    live.skip_deleted = true;
    // The callback may return nothing, in which case the scan runs to the end. The count is 2999
    // because the one deleted row is neither passed on nor counted.
    EXPECT_EQ(t.scan({"NAME"}, [](const zel::cxx::Row&) {}, live), 2999u);
    uint32_t last = 0;
    // The row for which the callback returns false has already been delivered, so last is 10 and
    // not 9.
    t.scan({"QTY"}, [&](const zel::cxx::Row& row) {
        last = row.number();
        return row.number() < 10;
    });
    EXPECT_EQ(last, 10u);
    EXPECT_EQ(code_of([&] { t.scan({"NAME", "NOPE"}, [](const zel::cxx::Row&) {}); }), zel::codes::kNoSuchField);
}

TEST_F(CxxTest, BatchesHoldTheTrimmedViewsTheRowsGive) {
    // Fields of 1, 8, 16, 17, 32 and 33 bytes (the widths where the batch's
    // trimming changes its way), values with blanks and NULs on either side,
    // and more records than a batch and a read buffer hold.
    dbftest::Table d;
    d.fields = dbftest::schema("A C 1, B C 16, C C 17, D C 32, E C 33, N N 8.2, W D, F N 16");
    // Made with a count because the literal "\0" would be taken as a C string and give an empty
    // one.
    const std::string nul(1, '\0');
    // One row of each kind: ordinary values, all blanks, NULs mixed with blanks, and columns
    // filled to their full width, where there is nothing to trim from the text.
    const std::vector<std::vector<std::string>> kinds = {
        {"x", "abc", "abc def", "text", "text of thirty-three bytes, full!", "12.50", "20240101", "7"},
        {" ", std::string(16, ' '), std::string(17, ' '), std::string(32, ' '), std::string(33, ' '), "", "", ""},
        {nul, "ab" + nul + "   " + nul + std::string(10, ' '), " lead" + std::string(12, ' '),
         std::string(31, ' ') + "z", "z" + std::string(32, ' '), nul + "  1.00 ", "  2024  ", nul + std::string(15, ' ')},
        {"y", std::string(16, 'b'), std::string(17, 'c'), std::string(32, 'd'), std::string(33, 'e'), "-0.01",
         "2024" + nul + nul + "01", std::string(15, ' ') + "9"},
    };
    for (int i = 0; i < 30000; ++i) {
        std::vector<std::string> r = kinds[static_cast<size_t>(i) % kinds.size()];
        // Every seventh row gets its own number in B. As 7 and 4 share no factor, this falls on
        // each of the four kinds in turn, and rows that were mixed up would not go unnoticed among
        // equal ones.
        if (i % 7 == 0) r[1] = std::to_string(i);
        d.records.push_back(r);
        d.deleted.push_back(i % 11 == 0);
    }
    // The file comes from the test's builder and not from append, because the rows need NULs and
    // oddly placed blanks exactly as given.
    dbftest::write_table(path("widths.dbf"), d);
    Table t = Table::open(path("widths.dbf"));
    const std::vector<std::string> names = {"A", "B", "C", "D", "E", "N", "W", "F"};
    std::vector<std::string> by_rows, by_batches;
    // The row scan is the reference: each batch line is built in the same form and must equal its
    // row's line.
    t.scan(names, [&](const zel::cxx::Row& row) {
        std::string line = std::to_string(row.number()) + (row.deleted() ? "*" : " ");
        for (size_t k = 0; k < names.size(); ++k) line += "|" + std::string(row.get<std::string_view>(k));
        by_rows.push_back(line);
    });
    size_t largest = 0;
    // views(k) is column k of the list for the whole batch, and views(k)[i] is its value in row i.
    // The views do not own their text, so it is copied into line before the callback returns.
    const uint64_t n = t.scan_batches(names, [&](const zel::cxx::Batch& b) {
        largest = std::max(largest, b.size());
        for (size_t i = 0; i < b.size(); ++i) {
            std::string line = std::to_string(b.number(i)) + (b.deleted(i) ? "*" : " ");
            for (size_t k = 0; k < names.size(); ++k) line += "|" + std::string(b.views(k)[i]);
            by_batches.push_back(line);
        }
    });
    EXPECT_EQ(n, 30000u);
    // The largest batch has exactly kRows rows, so at least one was full and none went over.
    EXPECT_EQ(largest, zel::cxx::Batch::kRows);
    // Sizes are asserted first, so a lost or doubled row is reported as a count and not as a dump
    // of 30000 lines.
    ASSERT_EQ(by_batches.size(), by_rows.size());
    EXPECT_EQ(by_batches, by_rows);
    // Trailing blanks and NULs go, leading blanks of numbers and dates only.
    EXPECT_EQ(by_rows[2], "3 ||ab| lead|" + std::string(31, ' ') + "z|z|" + nul + "  1.00|2024|");
    // A callback returning false stops after its batch.
    EXPECT_EQ(t.scan_batches({"A"}, [](const zel::cxx::Batch&) { return false; }), zel::cxx::Batch::kRows);
}

TEST_F(CxxTest, BatchesReadThroughTheRecordsWhereTheBufferCannotServe) {
    Table t = people();
    for (int i = 0; i < 1500; ++i) t.append({{"NAME", "n" + std::to_string(i)}, {"NOTE", "memo " + std::to_string(i)}});
    t.remove(3);
    std::vector<std::string> got;
    // The memo column is what makes the buffer unfit here, since a record's own bytes do not
    // contain the memo's text. got collects over all batches, so the checks below hold however the
    // 1500 rows are divided.
    t.scan_batches({"NAME", "NOTE"}, [&](const zel::cxx::Batch& b) {
        for (size_t i = 0; i < b.size(); ++i)
            got.push_back(std::to_string(b.number(i)) + (b.deleted(i) ? "*" : "") + std::string(b.views(0)[i]) + "/" +
                          std::string(b.views(1)[i]));
    });
    ASSERT_EQ(got.size(), 1500u);
    EXPECT_EQ(got[0], "1n0/memo 0");
    EXPECT_EQ(got[2], "3*n2/memo 2");
    EXPECT_EQ(got[1499], "1500n1499/memo 1499");
    EXPECT_EQ(code_of([&] { t.scan_batches({"NOPE"}, [](const zel::cxx::Batch&) {}); }), zel::codes::kNoSuchField);
}

TEST_F(CxxTest, TablesMoveAndCloseOnce) {
    Table a = people();
    a.append({{"NAME", "Ann"}});
    // From here b owns the open table and a is not used again. The append through b shows that the
    // handle still works after the move.
    Table b = std::move(a);
    b.append({{"NAME", "Bob"}});
    std::vector<Table> tables;
    tables.push_back(std::move(b));
    tables.front().close();
    tables.front().close();  // a second close does nothing
    // Both records are there: one was appended before the move and one after it.
    Table again = Table::open(path("people.dbf"));
    EXPECT_EQ(again.size(), 2u);
    EXPECT_EQ(again.field_names(), (std::vector<std::string>{"NAME", "AMT", "QTY", "BORN", "OK", "NOTE"}));
    EXPECT_TRUE(again.warnings().empty());
    // Closed first, so that no open table is using the memo file when it is deleted.
    again.close();
    // A warning of the open is kept, not thrown.
    std::remove(path("people.dbt").c_str());
    Table without_memo = Table::open(path("people.dbf"));
    ASSERT_EQ(without_memo.warnings().size(), 1u);
    EXPECT_EQ(without_memo.warnings()[0].code, zel::codes::kMemoMissing);
    // Without its memo file the table still opens, and its other columns read as before.
    EXPECT_EQ(without_memo.records().begin()->get<std::string>("NAME"), "Ann");
}


// A Visual FoxPro table (version 0x30, the 263-byte backlink) with I, Y, B,
// T and C columns and these records (each the bytes after the deletion flag).
void write_foxpro(const std::string& path, const std::vector<std::string>& records) {
    struct Col {
        const char* name;
        char type;
        unsigned char length;
    };
    const Col cols[] = {{"ID", 'I', 4}, {"PRICE", 'Y', 8}, {"RATIO", 'B', 8}, {"STAMP", 'T', 8}, {"NAME", 'C', 6}};
    // The main header of 32 bytes, five field descriptors of 32, the end mark and the backlink:
    // 456 bytes. The records start there, and the same number goes into the header below.
    const size_t header = 32 + 32 * 5 + 1 + 263;
    std::vector<unsigned char> b(header, 0);
    b[0] = 0x30;
    // Bytes 1 to 3 hold the year counted from 1900, the month and the day of the last update.
    b[1] = 126, b[2] = 1, b[3] = 2;
    zel::io::encode_u32(b.data() + 4, static_cast<uint32_t>(records.size()));
    zel::io::encode_u16(b.data() + 8, static_cast<uint16_t>(header));
    // The deletion flag and the five columns make 35 bytes, so each string in records has to be
    // exactly 34 long. Nothing here checks that.
    zel::io::encode_u16(b.data() + 10, 1 + 4 + 8 + 8 + 8 + 6);
    // The place of a column within the record starts at 1, behind the deletion flag: ID is at 1,
    // PRICE at 5, RATIO at 13, STAMP at 21 and NAME at 29.
    uint32_t at = 1;
    for (size_t i = 0; i < 5; ++i) {
        unsigned char* d = b.data() + 32 + 32 * i;
        // The name's end is not copied. It needs no byte of its own because the buffer starts out
        // as zeros.
        std::memcpy(d, cols[i].name, std::strlen(cols[i].name));
        d[11] = static_cast<unsigned char>(cols[i].type);
        zel::io::encode_u32(d + 12, at);
        d[16] = cols[i].length;
        d[17] = cols[i].type == 'Y' ? 4 : 0;
        at += cols[i].length;
    }
    // Ends the list of field descriptors. The backlink after it stays all zeros.
    b[32 + 32 * 5] = 0x0D;
    for (const std::string& r : records) {
        b.push_back(' ');
        b.insert(b.end(), r.begin(), r.end());
    }
    b.push_back(0x1A);
    dbftest::write_file(path, b);
}

// Gives the low n bytes of v, lowest first, as the binary columns store them: le(7, 4) is 07 00 00
// 00. A negative number must be cast to an unsigned type first. n may be at most 8, because a
// shift by 64 bits or more is undefined.
std::string le(uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

TEST_F(CxxTest, FoxProBinaryColumnsReadAndWriteThroughTheirTypes) {
    const std::string file = path("fox.dbf");
    const double ratio = 0.1;
    uint64_t ratio_bits;
    // Copies the double's bits as they are. A cast to an integer would turn 0.1 into 0.
    std::memcpy(&ratio_bits, &ratio, 8);
    // 2024-01-02 03:04:05.250 is Julian day 2460312, 11045250 ms.
    write_foxpro(file, {le(uint32_t(-5), 4) + le(uint64_t(-1), 8) + le(ratio_bits, 8) + le(2460312, 4) +
                            le(11045250, 4) + "Ann   ",
                        le(7, 4) + le(0, 8) + le(0, 8) + le(0, 8) + "Bob   "});
    Table t = Table::open(file);
    Record r = *t.records().begin();
    EXPECT_EQ(r.get<int64_t>("ID"), -5);
    EXPECT_EQ(r.get<std::string>("ID"), "-5");
    // PRICE is an integer counting ten-thousandths, so the stored -1 reads as -0.0001.
    EXPECT_EQ(r.get<std::string>("PRICE"), "-0.0001");
    EXPECT_EQ(r.get<double>("PRICE"), -0.0001);
    EXPECT_EQ(r.get<double>("RATIO"), 0.1);
    EXPECT_EQ(r.get<std::string>("RATIO"), "0.1");
    EXPECT_EQ(r.get<std::string>("STAMP"), "2024-01-02 03:04:05.250");
    EXPECT_EQ(r.get<DateTime>("STAMP"), DateTime(sys_days(Date{2024y, January, 2d})) + milliseconds(11045250));
    EXPECT_EQ(r.get<Date>("STAMP"), (Date{2024y, January, 2d}));
    // A view needs text to point at, and the record holds this column only as binary. Batches hand
    // out views alone, so the next check is refused for the same reason.
    EXPECT_EQ(code_of([&] { (void)r.get<std::string_view>("PRICE"); }), zel::codes::kWrongType);
    EXPECT_EQ(code_of([&] { t.scan_batches({"NAME", "ID"}, [](const zel::cxx::Batch&) {}); }), zel::codes::kWrongType);
    EXPECT_EQ(code_of([&] { (void)r.get<int64_t>("PRICE"); }), zel::codes::kWrongType);
    auto second = ++t.records().begin();
    // The second record's STAMP is eight zero bytes, which count as no value.
    EXPECT_EQ(second->get<std::optional<DateTime>>("STAMP"), std::nullopt);
    // The scan gives the same texts from its buffer.
    std::vector<std::string> rows;
    t.scan({"ID", "PRICE", "RATIO", "STAMP", "NAME"}, [&](const zel::cxx::Row& row) {
        rows.push_back(row.get<std::string>(0) + " " + row.get<std::string>(1) + " " + row.get<std::string>(2) + " " +
                       row.get<std::string>(3) + " " + row.get<std::string>(4) + " " +
                       std::to_string(row.get<double>(1)));
    });
    // A zero price keeps its four decimals, while a zero ratio is just "0". The empty STAMP leaves
    // two blanks in a row before "Bob".
    EXPECT_EQ(rows, (std::vector<std::string>{"-5 -0.0001 0.1 2024-01-02 03:04:05.250 Ann -0.000100",
                                              "7 0.0000 0  Bob 0.000000"}));
    // These values sit at the edges of their types: one decimal more than PRICE holds, the largest
    // 32-bit integer for ID, and the last second of a day for STAMP.
    t.update(2, {{"PRICE", 12.34565}, {"RATIO", -2.5}, {"ID", int64_t(2147483647)},
                 {"STAMP", DateTime(sys_days(Date{1999y, December, 31d})) + seconds(86399)}});
    // 1 << 40 does not fit in ID's four bytes. The refusal must not change the value just written,
    // and the read after reopening confirms it.
    EXPECT_EQ(code_of([&] { t.update(2, {{"ID", int64_t(1) << 40}}); }), zel::codes::kValueRefused);
    t.close();
    // Reopened so that the values come from the file and not from anything the first table kept in
    // memory.
    Table again = Table::open(file);
    auto r2 = ++again.records().begin();
    EXPECT_EQ(r2->get<std::string>("PRICE"), "12.3457");
    EXPECT_EQ(r2->get<double>("RATIO"), -2.5);
    EXPECT_EQ(r2->get<int64_t>("ID"), 2147483647);
    // Whole seconds are written without a fraction, unlike the ".250" above.
    EXPECT_EQ(r2->get<std::string>("STAMP"), "1999-12-31 23:59:59");
}

TEST_F(CxxTest, TextGoesThroughTheCodePage) {
    zel::cxx::Options cp866;
    cp866.codepage = 866;
    Table t = Table::create(path("ru.dbf"), {{"NAME", 'C', 6}}, cp866);
    // Six letters fill the column's six bytes exactly, although they take twelve in UTF-8. The
    // width is measured after conversion to the code page.
    t.append({{"NAME", "Привет"}});
    EXPECT_EQ(code_of([&] { t.append({{"NAME", "Привет!"}}); }), zel::codes::kValueRefused);  // 7 bytes in cp866
    EXPECT_EQ(code_of([&] { t.append({{"NAME", "日本"}}); }), zel::codes::kValueRefused);
    const Record r = *t.records().begin();
    EXPECT_EQ(r.get<std::string>("NAME"), "Привет");
    // A string is converted to UTF-8, but a view shows the stored bytes themselves, here in code
    // page 866. Code that prints views must convert them itself.
    EXPECT_EQ(r.get<std::string_view>("NAME"), "\x8F\xE0\xA8\xA2\xA5\xE2");
    std::string scanned;
    t.scan({"NAME"}, [&](const zel::cxx::Row& row) { scanned = row.get<std::string>(0); });
    EXPECT_EQ(scanned, "Привет");
}

// Checked when compiling: a RecordRange can be given to the standard range algorithms and views,
// and a change to its iterator that breaks this stops the build.
static_assert(std::ranges::input_range<zel::cxx::RecordRange>);

}  // namespace
