// Tables: open and its refusals, record positions, navigation, editing, pack.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "io/file.h"
#include "test_util.h"

using namespace zel;
using dbftest::Table;
using testutil::OpenTable;

namespace {

// Each record takes 23 bytes: a flag byte, then 10 + 3 + 8 + 1 bytes of fields. The header takes
// 32 + 4 * 32 + 1 = 161 bytes, so record r starts at 161 + (r - 1) * 23. The tests below use these
// numbers directly, so a change to the schema means changing their offsets too. Record i holds
// "name" with i, the age 20 + i and a birthday in January 2000; its last digit is i % 10, so the
// date keeps its eight characters for larger n.
Table people(int n = 2) {
    Table t;
    t.fields = dbftest::schema("NAME C 10, AGE N 3, BORN D, OK L");
    for (int i = 1; i <= n; ++i)
        t.records.push_back({"name" + std::to_string(i), std::to_string(20 + i), "2000010" + std::to_string(i % 10), "T"});
    return t;
}

// Puts a table on disk in a directory of its own. dir must stay declared before path, because
// members are initialised in that order and path is built from dir. bytes() reads the file again
// at each call, so a test sees what has reached the file at that moment, even while a table object
// still has it open.
struct TableFile {
    dbftest::TempDir dir;
    std::string path;
    explicit TableFile(const Table& t, const char* name = "t.dbf") : path(dir.file(name)) {
        dbftest::write_table(path, t);
    }
    std::vector<unsigned char> bytes() const { return dbftest::read_file(path); }
};

}  // namespace

// Field names are found whatever their case, field numbers start at 0, and an unknown name or a
// number outside 0 to 3 gives a null pointer. A table just opened stands at position 0, before
// record 1.
TEST(Open, ReadsStructureAndCounts) {
    TableFile f(people(3));
    OpenTable t(f.path);
    ASSERT_EQ(t.rc, 0);
    EXPECT_EQ(t->_get_record_count(&t.ev), 3);
    EXPECT_EQ(t->_get_field_count(&t.ev), 4);
    EXPECT_EQ(t->_get_current_record(&t.ev), 0);
    EXPECT_EQ(t->data_offset(), 32 * 4 + 33);
    EXPECT_EQ(t->field_by_name(&t.ev, "age"), t->field(&t.ev, 1));
    EXPECT_EQ(t->field_by_name(&t.ev, "Born"), t->field(&t.ev, 2));
    EXPECT_EQ(t->field_by_name(&t.ev, "missing"), nullptr);
    EXPECT_EQ(t->field(&t.ev, -1), nullptr);
    EXPECT_EQ(t->field(&t.ev, 4), nullptr);
    EXPECT_STREQ(t->field(&t.ev, 0)->somGetClassName(), "zelcharacter");
    EXPECT_STREQ(t->field(&t.ev, 1)->somGetClassName(), "zelnumeric");
    EXPECT_STREQ(t->field(&t.ev, 2)->somGetClassName(), "zeldate");
    EXPECT_STREQ(t->field(&t.ev, 3)->somGetClassName(), "zellogical");
    EXPECT_EQ(std::string(t->filename()), f.path);
}

// F shares the numeric class with N, and a letter without a class of its own, here X, falls back
// to the plain zelfield and does not stop the open.
TEST(Open, FieldClassesByTypeLetter) {
    Table t;
    t.fields = dbftest::schema("A F 8.2, B X 4, C N 2");
    TableFile f(t);
    OpenTable o(f.path);
    EXPECT_STREQ(o->field(&o.ev, 0)->somGetClassName(), "zelnumeric");
    EXPECT_STREQ(o->field(&o.ev, 1)->somGetClassName(), "zelfield");
    EXPECT_STREQ(o->field(&o.ev, 2)->somGetClassName(), "zelnumeric");
}

// A field of length 0 moves the next field's offset by nothing, so A and B start at the same
// address in the record, yet each reads back its own length: "" and "xyz".
TEST(Open, ZeroLengthFieldTakesNoBytes) {
    Table t;
    t.version = 0x07;  // unsupported: opens as a table without memo file
    t.fields = dbftest::schema("A C 0, B C 3, NOTE M");
    t.records = {{"", "xyz", "0000000001"}};
    TableFile f(t);
    OpenTable o(f.path);
    EXPECT_EQ(o.rc, 4);
    EXPECT_EQ(o->memo_file(), nullptr);
    ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
    EXPECT_EQ(o.f("a")->get_data_ptr(&o.ev), o.f("b")->get_data_ptr(&o.ev));
    EXPECT_EQ(o.get("a"), "");
    EXPECT_EQ(o.get("b"), "xyz");
    // The field holds block number 1, but with no memo file to look it up in, the memo reads as
    // empty text.
    EXPECT_EQ(o.memo("note"), "");
}

// Each case damages one good table through its lambda, then checks the code, the message and that
// the file keeps its bytes. 1050 means the header could not be read to its end; 1060 means it was
// read but its numbers contradict each other or the file. For example, a record length of 10
// cannot hold the 23 bytes the fields need, and a header length of 32000 lies beyond a file of
// about 200 bytes.
TEST(Open, Refusals) {
    struct Case {
        const char* what;
        std::function<void(Table&)> damage;
        int16_t code;
        const char* message_start;
    };
    const Case cases[] = {
        {"no terminator", [](Table& t) { t.records.clear(); t.terminator = false; t.end_marker = false; }, 1050,
         "Unable to read file rc = "},
        {"header length 0", [](Table& t) { t.header_length = 0; }, 1060, "Damaged table"},
        {"header length 20", [](Table& t) { t.header_length = 20; }, 1060, "Damaged table"},
        {"header length 65520", [](Table& t) { t.header_length = 0xFFF0; t.terminator = false; }, 1060, "Damaged table"},
        {"record length 0", [](Table& t) { t.record_length = 0; }, 1060, "Damaged table"},
        {"record shorter than fields", [](Table& t) { t.record_length = 10; }, 1060, "Damaged table"},
        {"fields beyond the file", [](Table& t) { t.header_length = 32000; t.terminator = false; }, 1060, "Damaged table"},
        {"record count huge", [](Table& t) { t.record_count = 0xFFFFFFFFu; }, 1060, "Damaged table"},
    };
    for (const Case& c : cases) {
        Table t = people(2);
        c.damage(t);
        TableFile f(t);
        // Taken before the open and compared after the inner block has destroyed the table object,
        // so a header written back at close would show up as a difference too.
        auto before = f.bytes();
        {
            OpenTable o(f.path);
            EXPECT_EQ(o.rc, c.code) << c.what;
            EXPECT_EQ(o.ev.error_code(), c.code) << c.what;
            EXPECT_EQ(std::string(o.ev.error_message()).rfind(c.message_start, 0), 0u) << o.ev.error_message();
            // Nothing is read or written through a refused table.
            EXPECT_EQ(o->Read(&o.ev), 1002);
            EXPECT_EQ(o->Write(&o.ev), 1002);
            EXPECT_EQ(o->Pack(&o.ev), 1002);
            EXPECT_STREQ(o.ev.error_message(), "Table not open");
            // A damaged structure leaves no file open: a second Open is refused the same way.
            if (c.code == 1060) {
                EXPECT_EQ(o->Open(&o.ev, f.path.c_str()), c.code) << c.what;
            }
        }
        EXPECT_EQ(f.bytes(), before) << c.what;
    }
}

// Three different failures: no such file gives 1005, a file of no bytes gives 1020, and a name
// over 255 characters gives 1001 without being looked up as a missing file.
TEST(Open, MissingEmptyAndLongNames) {
    dbftest::TempDir dir;
    {
        OpenTable o(dir.file("nothing.dbf"));
        EXPECT_EQ(o.rc, 1005);
        EXPECT_EQ(std::string(o.ev.error_message()), "File (" + dir.file("nothing.dbf") + ") not found");
    }
    dbftest::write_file(dir.file("empty.dbf"), {});
    {
        OpenTable o(dir.file("empty.dbf"));
        EXPECT_EQ(o.rc, 1020);
        EXPECT_STREQ(o.ev.error_message(), "Unable to read header.");
    }
    // A message built from a long name is cut to the 256-byte message buffer.
    std::string almost = dir.path() + "/" + std::string(250 - dir.path().size(), 'n') + ".dbf";
    {
        OpenTable o(almost);
        EXPECT_EQ(o.rc, 1005);
        EXPECT_EQ(std::strlen(o->message()), 255u);
        EXPECT_EQ(std::string(o.ev.error_message()), ("File (" + almost + ") not found").substr(0, 255));
    }
    std::string long_name = dir.path() + "/" + std::string(300, 'a') + ".dbf";
    OpenTable o(long_name);
    EXPECT_EQ(o.rc, 1001);
    EXPECT_EQ(std::string(o.ev.error_message()),
              "File name too long (" + std::to_string(long_name.size()) + " characters, at most 255)");
}

// The first file ends right at the header terminator, with neither records nor end marker, and is
// still a valid empty table. The second has a header of 162 bytes, so records must be found by the
// header length and not by counting descriptors: that would start each one a byte early.
TEST(Open, TerminatorOnlyAndExtraHeaderByte) {
    Table t = people(0);
    t.end_marker = false;
    TableFile empty(t);
    {
        OpenTable o(empty.path);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o->_get_record_count(&o.ev), 0);
    }
    Table x = people(2);
    x.bytes_after_terminator = 1;  // header length 32n + 34
    TableFile extra(x);
    OpenTable o(extra.path);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o->_get_field_count(&o.ev), 4);
    EXPECT_EQ(o->GoTo(&o.ev, 2), 0);
    EXPECT_EQ(o.get("name"), "name2     ");
}

// The production flag makes a table dBASE IV for versions 0x03 and 0x07 but not for 0x83, while
// 0x8B is dBASE IV even without the flag. Where two warnings could apply, as for 0x07 with the
// flag set, the code returned is 4, not 10.
TEST(Open, VersionsAndFlavour) {
    struct Case {
        unsigned char version, flag;
        int16_t rc;
        bool dbase_iv;
    };
    // Flag set without an MDX file: warning 10 (an earlier warning stays the one given).
    const Case cases[] = {{0x03, 0, 0, false}, {0x03, 1, 10, true}, {0x07, 0, 4, false}, {0x07, 1, 4, true},
                          {0x83, 1, 5, false}, {0x8B, 0, 5, true}};
    for (const Case& c : cases) {
        Table t = people(1);
        t.version = c.version;
        t.production_flag = c.flag;
        TableFile f(t);
        OpenTable o(f.path);
        EXPECT_EQ(o.rc, c.rc) << int(c.version);
        EXPECT_EQ(o->is_dbase_iv(), c.dbase_iv) << int(c.version);
        if (c.rc == 4) {
            EXPECT_STREQ(o.ev.error_message(), "Version 7 not supported, processing will continue.");
        }
        // The table works whatever the warning.
        EXPECT_EQ(o->GoTo(&o.ev, 1), 0);
        EXPECT_EQ(o.get("name"), "name1     ");
    }
}

// The table is opened and closed with no edit in between: the close alone is enough to rewrite the
// date in bytes 1 to 3. The inner block is needed so that the close has happened before the bytes
// are read.
TEST(Close, RewritesHeaderWithTodaysDate) {
    TableFile f(people(1));
    {
        OpenTable o(f.path);
    }
    auto b = f.bytes();
    auto today = testutil::today_ymd();
    EXPECT_EQ(b[1], today[0]);
    EXPECT_EQ(b[2], today[1]);
    EXPECT_EQ(b[3], today[2]);
    EXPECT_GE(b[1], 100);  // years since 1900
}

// The year byte read as dbfread reads it: below 80 is 20xx, else 19xx,
// which holds for dBASE's years since 1900 and FoxPro's year of the century
// alike; three zero bytes are no date.
TEST(Header, YearByteReadAsOtherProgramsReadIt) {
    struct Case {
        unsigned char version, y, m, d;
        int year, month, day;
    };
    const Case cases[] = {
        {0x03, 0, 0, 0, 0, 0, 0},          // no date
        {0x03, 0, 1, 1, 2000, 1, 1},       // FoxPro's 2000
        {0x30, 15, 4, 28, 2015, 4, 28},    // FoxPro's 2015
        {0xF5, 27, 1, 3, 2027, 1, 3},      // FoxPro's 2027
        {0x03, 79, 12, 31, 2079, 12, 31},
        {0x03, 80, 1, 1, 1980, 1, 1},
        {0x03, 99, 12, 31, 1999, 12, 31},
        {0x03, 100, 1, 1, 2000, 1, 1},     // dBASE's 2000
        {0x83, 127, 1, 3, 2027, 1, 3},     // dBASE's 2027
        {0x03, 179, 6, 1, 2079, 6, 1},
        {0x03, 255, 2, 2, 2155, 2, 2},
        {0x03, 0, 5, 0, 2000, 5, 0},       // a month alone is a date all the same
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.version) << " " << int(c.y) << "-" << int(c.m) << "-" << int(c.d));
        Table t = people(1);
        t.version = c.version;
        t.bytes_after_terminator = (c.version & 0xF0) == 0x30 ? 263 : 0;  // Visual FoxPro's backlink
        t.year = c.y, t.month = c.m, t.day = c.d;
        TableFile f(t);
        OpenTable o(f.path);
        // Read while the table is still open, since the close puts today's date over the one under
        // test.
        const TableHeader h = o->header_fields();
        EXPECT_EQ(h.year, c.year);
        EXPECT_EQ(h.month, c.month);
        EXPECT_EQ(h.day, c.day);
    }
}

// Each header write puts today's year as the flavour writes it: dBASE years
// since 1900, FoxPro and Visual FoxPro the year of the century (as FoxPro and
// python3-dbf write it; dbfread reads both back as the same year).
TEST(Header, YearByteWrittenAsTheFlavourWritesIt) {
    const auto today = testutil::today_ymd();
    struct Case {
        unsigned char version;
        bool foxpro;
    };
    const Case cases[] = {{0x03, false}, {0x83, false}, {0x8B, false}, {0x07, false},
                          {0x30, true},  {0x31, true},  {0xF5, true},  {0xFB, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.version));
        // today[0] counts years since 1900, so for 2026 it is 126: dBASE versions store 126, the
        // FoxPro ones 126 % 100 = 26.
        const unsigned char want = c.foxpro ? static_cast<unsigned char>(today[0] % 100) : today[0];
        Table t = people(3);
        t.version = c.version;
        t.bytes_after_terminator = (c.version & 0xF0) == 0x30 ? 263 : 0;  // Visual FoxPro's backlink
        // An old date, so that a header left as it was cannot pass for one rewritten today.
        t.year = 15, t.month = 4, t.day = 28;
        t.deleted = {false, true, false};
        // Closed after an open for writing: the header is written back.
        TableFile f(t);
        { OpenTable o(f.path); }
        auto b = f.bytes();
        EXPECT_EQ(b[0], c.version);
        EXPECT_EQ(b[1], want);
        EXPECT_EQ(b[2], today[1]);
        EXPECT_EQ(b[3], today[2]);
        {
            OpenTable o(f.path);
            const TableHeader h = o->header_fields();
            // Both forms come back as the same year: 126 is 1900 + 126 = 2026, and 26, being below
            // 80, is 2000 + 26 = 2026.
            EXPECT_EQ(h.year, 1900 + today[0]);
        }
        // A pack writes the header of the new file itself.
        dbftest::write_table(f.path, t);
        {
            // rc is not checked here, because some of these versions open with a warning instead
            // of 0, and such a table must pack all the same.
            OpenTable o(f.path);
            ASSERT_EQ(o->Pack(&o.ev), 0);
            EXPECT_EQ(o->_get_record_count(&o.ev), 2);
            // Read before the block ends, so the date seen is the one Pack wrote and not one from
            // the close.
            auto p = f.bytes();
            EXPECT_EQ(p[1], want);
            EXPECT_EQ(p[2], today[1]);
            EXPECT_EQ(p[3], today[2]);
        }
    }
}

// One object can be used again after Close. A second Open while it is still open is refused with
// 1003 and the first one stays usable, Close drops the fields so that field() gives null, and
// closing twice does no harm.
TEST(Close, ReopenAfterClose) {
    TableFile f(people(2));
    Environment ev;
    zeldbf t;
    ASSERT_EQ(t.Open(&ev, f.path.c_str()), 0);
    EXPECT_EQ(t.Open(&ev, f.path.c_str()), 1003);
    t.Close(&ev);
    EXPECT_EQ(t.field(&ev, 0), nullptr);
    ASSERT_EQ(t.Open(&ev, f.path.c_str()), 0);
    EXPECT_EQ(t.GoTo(&ev, 2), 0);
    t.Close(&ev);
    t.Close(&ev);
}

// Covers odd flag bytes and a last record that the file holds in part. Only an asterisk marks a
// record as deleted; the 'x' in record 2 reads as not deleted.
TEST(Records, PositionsFlagsAndShortRecords) {
    Table t = people(3);
    t.records[1][0] = "second";
    TableFile f(t);
    auto b = f.bytes();
    b[161 + 23] = 'x';  // flag byte of record 2: neither blank nor asterisk
    b[161 + 2 * 23] = '*';
    // Leaves 5 of record 3's 23 bytes: the flag and the four letters "name". The digit 3 and the
    // fields after it are gone, so the name reads as "name" with six blanks. The record still
    // counts, and the open gives no warning for it.
    b.resize(161 + 2 * 23 + 5);  // record 3 cut short by the end of the file
    dbftest::write_file(f.path, b);
    OpenTable o(f.path);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o->GoTo(&o.ev, 2), 0);
    EXPECT_EQ(o.get("name"), "second    ");
    EXPECT_EQ(o->_get_deleted(&o.ev), 0);
    EXPECT_EQ(o->GoTo(&o.ev, 3), 0);
    EXPECT_EQ(o->_get_deleted(&o.ev), 1);
    // The bytes the file does not hold read as blanks, never as record 2's.
    EXPECT_EQ(o.get("name"), "name      ");
    EXPECT_EQ(o.get("age"), "   ");
    // Undelete writes the flag alone: nothing read from outside the record
    // goes to disk.
    EXPECT_EQ(o->Undelete(&o.ev), 0);
    // The table is still open, so the header has its old date and the one byte changed by Undelete
    // is the whole difference. The file must also keep its short length: a write of the full
    // record would have made it longer.
    auto after = f.bytes();
    ASSERT_EQ(after.size(), b.size());
    b[161 + 2 * 23] = ' ';
    EXPECT_EQ(after, b);
}

// An append after a last record cut short: the cut record gets its missing
// bytes as the blanks reads showed, the new record follows it whole, and no
// zero bytes are left between them (an Update or Write beforehand too).
TEST(Records, AppendAfterARecordCutShortLeavesNoHole) {
    // A cut of 5 keeps the flag and four letters of the name; a cut of 22 lacks just the last
    // byte, the OK field. Each is tried with both ways of appending, Write and import_csv, so both
    // have to fill the gap first.
    for (int cut : {5, 22})
    for (bool import : {false, true}) {
        SCOPED_TRACE(std::to_string(cut) + (import ? " import" : " Write"));
        Table t = people(3);
        TableFile f(t);
        auto b = f.bytes();
        b.resize(161 + 2 * 23 + static_cast<size_t>(cut));
        dbftest::write_file(f.path, b);
        {
            OpenTable o(f.path);
            ASSERT_EQ(o.rc, 0) << o.ev.error_message();
            if (import) {
                const std::string csv = f.dir.file("in.csv");
                // Spells out "NAME,AGE", a line feed, "fourth,4" and a line feed. The first line
                // names the columns; the fields it leaves out are not checked below.
                dbftest::write_file(csv, std::vector<unsigned char>{'N', 'A', 'M', 'E', ',', 'A', 'G', 'E', '\n', 'f',
                                                                    'o', 'u', 'r', 't', 'h', ',', '4', '\n'});
                ASSERT_EQ(o->import_csv(&o.ev, csv.c_str()), 0) << o.ev.error_message();
            } else {
                ASSERT_EQ(o->blank_record(&o.ev), 0);
                o.f("name")->put(&o.ev, "fourth");
                o.f("age")->put(&o.ev, "4");
                ASSERT_EQ(o->Write(&o.ev), 0) << o.ev.error_message();
            }
        }
        auto after = f.bytes();
        // Four whole records and the end marker: 161 + 92 + 1 = 254 bytes. Were the new record
        // placed right after the cut one, without filling it up, the file would be shorter and
        // record 4 would be read from the wrong offset.
        ASSERT_EQ(after.size(), 161 + 4 * 23 + 1u);
        std::vector<unsigned char> third(b.begin() + 161 + 2 * 23, b.end());
        // The expected record 3 is what was left of it, filled up with blanks to its 23 bytes.
        third.resize(23, ' ');
        EXPECT_EQ(std::vector<unsigned char>(after.begin() + 161 + 2 * 23, after.begin() + 161 + 3 * 23), third);
        OpenTable o(f.path);
        EXPECT_EQ(o->_get_record_count(&o.ev), 4);
        ASSERT_EQ(o->GoTo(&o.ev, 4), 0);
        EXPECT_EQ(o.get("name"), "fourth    ");
        EXPECT_EQ(o.get("age"), "  4");
    }
}

// A count of 1000 over three records is cut down to what the file holds and gives warning 7,
// whereas the count 0xFFFFFFFF in the Refusals test is refused as damage. Reads and GoTo go by the
// corrected count, so record 4 is out of range.
TEST(Open, RecordCountPastTheEndOpensWithAWarning) {
    Table t = people(3);
    t.record_count = 1000;
    TableFile f(t);
    auto before = f.bytes();
    {
        OpenTable o(f.path);
        EXPECT_EQ(o.rc, 7);
        EXPECT_EQ(std::string(o.ev.error_message()), "Table (" + f.path + ") holds 3 of its 1000 records, processing will continue.");
        EXPECT_EQ(o->_get_record_count(&o.ev), 3);
        int n = 0;
        while (o->Read(&o.ev) == 0) ++n;
        EXPECT_EQ(n, 3);
        EXPECT_EQ(o->GoTo(&o.ev, 4), 1200);
    }
    // Close wrote the header with the records the file holds.
    auto after = f.bytes();
    // The record count is the 32-bit little-endian number at byte 4 of the header.
    EXPECT_EQ(dbftest::le32(after, 4), 3u);
    EXPECT_EQ(after.size(), before.size());
}

// With no records both ends are reached at once, and each call has its own code: 1100 at the end,
// 1150 at the top, 1200 for a bad number given to GoTo and 1250 for an Update without a current
// record.
TEST(Navigation, EmptyTable) {
    TableFile f(people(0));
    OpenTable o(f.path);
    EXPECT_EQ(o->Read(&o.ev), 1100);
    EXPECT_STREQ(o.ev.error_message(), "end of file");
    EXPECT_EQ(o->Read_prev(&o.ev), 1150);
    EXPECT_STREQ(o.ev.error_message(), "top of file");
    EXPECT_EQ(o->GoTo(&o.ev, 1), 1200);
    EXPECT_STREQ(o.ev.error_message(), "Invalid record number");
    EXPECT_EQ(o->Update(&o.ev), 1250);
    EXPECT_STREQ(o.ev.error_message(), "invalid record position");
}

// Positions run from 0, before the first record, to the count plus one, past the last. Further
// reads at either end repeat the code and do not move on, so after two reads past the end the
// position is 3, and a single Read_prev brings back record 2.
TEST(Navigation, ForwardsBackwardsAndEnds) {
    TableFile f(people(2));
    OpenTable o(f.path);
    EXPECT_EQ(o->Read(&o.ev), 0);
    EXPECT_EQ(o.get("name"), "name1     ");
    EXPECT_EQ(o->Read(&o.ev), 0);
    EXPECT_EQ(o->Read(&o.ev), 1100);
    EXPECT_EQ(o->Read(&o.ev), 1100);
    EXPECT_EQ(o->_get_current_record(&o.ev), 3);
    EXPECT_EQ(o->Read_prev(&o.ev), 0);
    EXPECT_EQ(o.get("name"), "name2     ");
    EXPECT_EQ(o->Read_prev(&o.ev), 0);
    EXPECT_EQ(o->Read_prev(&o.ev), 1150);
    EXPECT_EQ(o->Read_prev(&o.ev), 1150);
    EXPECT_EQ(o->_get_current_record(&o.ev), 0);
    EXPECT_EQ(o->Read(&o.ev), 0);
    EXPECT_EQ(o.get("name"), "name1     ");
    EXPECT_EQ(o->GoTo(&o.ev, 3), 1200);
    // A refused GoTo leaves the position where it was.
    EXPECT_EQ(o->_get_current_record(&o.ev), 1);
    EXPECT_EQ(o->GoTo(&o.ev, 0), 1200);
}

// Write needs no current record: it appends what the fields hold and makes the new record the
// current one.
TEST(Editing, WriteAppendsAtTheEnd) {
    TableFile f(people(5));
    {
        OpenTable o(f.path);
        o.f("name")->put(&o.ev, "sixth");
        static_cast<zelnumeric*>(o.f("age"))->put_long(&o.ev, 66);
        o.f("born")->put(&o.ev, "20261222");
        static_cast<zellogical*>(o.f("ok"))->put_boolean(&o.ev, 0);
        EXPECT_EQ(o->Write(&o.ev), 0);
        EXPECT_EQ(o->_get_current_record(&o.ev), 6);
        EXPECT_EQ(o->_get_record_count(&o.ev), 6);
    }
    auto b = f.bytes();
    // The sixth record starts at 161 + 115 = 276, where the old end marker stood. The new record
    // overwrites that marker and a new one follows, so the file ends at 276 + 23 + 1 = 300 bytes.
    const size_t at = 161 + 5 * 23;
    // The blank flag, the name filled to 10, the age right-aligned in 3, the date, and F for
    // false.
    EXPECT_EQ(testutil::bytes_at(b, at, 23), " sixth      6620261222F");
    EXPECT_EQ(b.size(), at + 23 + 1);
    EXPECT_EQ(b.back(), 0x1A);
    EXPECT_EQ(dbftest::le32(b, 4), 6u);
}

// Update writes over the record in place and leaves the position alone, so the file keeps its
// length of 231 bytes. Values put into the fields afterwards live in memory until the next Update
// or Write, and moving to another record drops them.
TEST(Editing, UpdateRewritesTheCurrentRecord) {
    TableFile f(people(3));
    {
        OpenTable o(f.path);
        ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
        o.f("name")->put(&o.ev, "changed");
        EXPECT_EQ(o->Update(&o.ev), 0);
        EXPECT_EQ(o->_get_current_record(&o.ev), 2);
        o.f("name")->put(&o.ev, "lost");
        o->Read(&o.ev);  // a read discards values not written
        EXPECT_EQ(o.get("name"), "name3     ");
    }
    auto b = f.bytes();
    EXPECT_EQ(testutil::bytes_at(b, 161 + 23, 11), " changed   ");
    EXPECT_EQ(b.size(), 161 + 3 * 23 + 1u);
}

// Read's step from the read-ahead window shows what this table and another
// object on the file wrote into the window's range since it was filled.
TEST(Editing, ReadsFromTheWindowSeeWritesIntoIt) {
    TableFile f(people(6));
    OpenTable o(f.path);
    // Opened before the edits start, so two objects have the same file open while one of them
    // holds a window of it in memory.
    OpenTable other(f.path);
    ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
    ASSERT_EQ(o->Read(&o.ev), 0);  // fills the window
    ASSERT_EQ(o->GoTo(&o.ev, 4), 0);
    o.f("name")->put(&o.ev, "own4");
    ASSERT_EQ(o->Update(&o.ev), 0);
    // Goes back to 3 so that record 4 is reached by Read, the call that may serve it from the
    // window filled before the Update. A GoTo straight to 4 would not test that path.
    ASSERT_EQ(o->GoTo(&o.ev, 3), 0);
    ASSERT_EQ(o->Read(&o.ev), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), 4);
    EXPECT_EQ(o.get("name"), "own4      ");
    ASSERT_EQ(other->GoTo(&other.ev, 5), 0);
    other.f("name")->put(&other.ev, "other5");
    ASSERT_EQ(other->Update(&other.ev), 0);
    // Delete changes a single flag byte, so it also shows that the window takes in a change that
    // small. The name of record 6 must stay as it was.
    ASSERT_EQ(other->GoTo(&other.ev, 6), 0);
    ASSERT_EQ(other->Delete(&other.ev), 0);
    ASSERT_EQ(o->Read(&o.ev), 0);
    EXPECT_EQ(o.get("name"), "other5    ");
    ASSERT_EQ(o->Read(&o.ev), 0);
    EXPECT_EQ(o.get("name"), "name6     ");
    EXPECT_EQ(o->_get_deleted(&o.ev), 1);
    EXPECT_NE(o->Read(&o.ev), 0);  // the end
}

// Delete and Undelete write just the flag byte at 161 + 23 = 184, so the pending "not saved" never
// reaches the file. The record also stays in its place and in the count until a pack.
TEST(Editing, DeleteAndUndeleteFlagInPlace) {
    TableFile f(people(3));
    OpenTable o(f.path);
    ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
    o.f("name")->put(&o.ev, "not saved");
    EXPECT_EQ(o->Delete(&o.ev), 0);
    EXPECT_EQ(o->_get_deleted(&o.ev), 1);
    // Moves to record 1 and back to 2, so the checks that follow see what was read again and not
    // the values left in the fields.
    o->Read_prev(&o.ev);
    o->Read(&o.ev);
    EXPECT_EQ(o->_get_deleted(&o.ev), 1);
    EXPECT_EQ(o.get("name"), "name2     ");
    EXPECT_EQ(f.bytes()[161 + 23], '*');
    EXPECT_EQ(o->Undelete(&o.ev), 0);
    EXPECT_EQ(o->_get_deleted(&o.ev), 0);
    EXPECT_EQ(f.bytes()[161 + 23], ' ');
    EXPECT_EQ(o->_get_record_count(&o.ev), 3);
}

// Both positions without a record are tried, 0 before the first read and 3 past the end. An offset
// worked out from either would fall outside the records, in the header or on the end marker.
TEST(Editing, DeleteWithoutCurrentRecordWritesNothing) {
    TableFile f(people(2));
    OpenTable o(f.path);
    auto before = f.bytes();
    EXPECT_EQ(o->Delete(&o.ev), 1260);
    EXPECT_STREQ(o.ev.error_message(), "invalid record position");
    EXPECT_EQ(o->Undelete(&o.ev), 1260);
    o->Read(&o.ev);
    o->Read(&o.ev);
    o->Read(&o.ev);  // past the end
    EXPECT_EQ(o->Delete(&o.ev), 1260);
    EXPECT_EQ(f.bytes(), before);
}

// Records 2, 4 and 6 move up to 1, 2 and 3 in their old order. The file shrinks from 300 to 161 +
// 69 + 1 = 231 bytes, with the end marker moved along and the count in the header lowered.
TEST(Pack, RemovesDeletedRecordsInOrder) {
    Table t = people(6);
    t.deleted = {true, false, true, false, true, false};
    TableFile f(t);
    {
        OpenTable o(f.path);
        EXPECT_EQ(o->Pack(&o.ev), 0);
        EXPECT_EQ(o->_get_record_count(&o.ev), 3);
        std::vector<std::string> names;
        o->GoTo(&o.ev, 1);
        // GoTo has already read record 1, so its name is taken before the first Read; a plain
        // while loop would skip it.
        do names.push_back(o.get("name")); while (o->Read(&o.ev) == 0);
        EXPECT_EQ(names, (std::vector<std::string>{"name2     ", "name4     ", "name6     "}));
    }
    auto b = f.bytes();
    EXPECT_EQ(b.size(), 161 + 3 * 23 + 1u);
    EXPECT_EQ(b.back(), 0x1A);
    EXPECT_EQ(dbftest::le32(b, 4), 3u);
}

// The two extremes: with nothing kept, the file is the 161-byte header and the end marker; with
// nothing deleted, the pack gives the same records again.
TEST(Pack, AllDeletedAndNoneDeleted) {
    Table all = people(3);
    all.deleted = {true, true, true};
    TableFile f(all);
    {
        OpenTable o(f.path);
        o->Pack(&o.ev);
        EXPECT_EQ(o->_get_record_count(&o.ev), 0);
        EXPECT_EQ(o->Read(&o.ev), 1100);
    }
    auto b = f.bytes();
    EXPECT_EQ(b.size(), 162u);
    EXPECT_EQ(b.back(), 0x1A);

    Table none = people(4);
    // A year byte that today's date cannot produce, so the check below proves that the header was
    // written.
    none.year = 99;
    TableFile g(none);
    auto before = g.bytes();
    {
        OpenTable o(g.path);
        o->Pack(&o.ev);
    }
    auto after = g.bytes();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_NE(after[1], 99);  // the date changes, nothing else
    // Puts the old date back over the new one, so the comparison covers the rest of the file byte
    // for byte.
    after[1] = before[1], after[2] = before[2], after[3] = before[3];
    EXPECT_EQ(after, before);
}

// Read-only comes about in two ways: set_read_only before Open, which gives 0, or a file that the
// process may not write, which gives warning 6. In both cases the close must leave the header's
// date alone, which comparing the whole file shows.
TEST(Open, ReadOnlyWritesNothing) {
    TableFile f(people(3));
    auto before = f.bytes();
    {
        Environment ev;
        zeldbf t;
        t.set_read_only(true);
        ASSERT_EQ(t.Open(&ev, f.path.c_str()), 0);
        EXPECT_TRUE(t.is_read_only());
        // Makes record 2 current, so that the refusals below come from the read-only state and not
        // from a missing position.
        ASSERT_EQ(t.GoTo(&ev, 2), 0);
        EXPECT_EQ(t.Update(&ev), 1004);
        EXPECT_EQ(std::string(ev.error_message()), "Table (" + f.path + ") is open for reading only");
        EXPECT_EQ(t.Write(&ev), 1004);
        EXPECT_EQ(t.Delete(&ev), 1004);
        EXPECT_EQ(t.Undelete(&ev), 1004);
        EXPECT_EQ(t.Pack(&ev), 1004);
        EXPECT_EQ(t._get_record_count(&ev), 3);
        EXPECT_EQ(t.Close(&ev), 0);
    }
    EXPECT_EQ(f.bytes(), before);
    // A file the process may not write opens read-only with a warning.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(f.path.c_str(), 0444), 0);
        {
            OpenTable o(f.path);
            EXPECT_EQ(o.rc, 6);
            EXPECT_TRUE(o->is_read_only());
            EXPECT_EQ(o->GoTo(&o.ev, 3), 0);
        }
        EXPECT_EQ(f.bytes(), before);
    }
}

// The header length here is 161 + 263 = 424. A field count worked out from it would be (424 - 33)
// / 32 = 12, and the path after the terminator would be taken for descriptors. Reading has to stop
// at the terminator with 4 fields, while the records still start at byte 424.
TEST(Open, DescriptorsEndAtTheTerminator) {
    // Visual FoxPro keeps 263 bytes after the terminator, here holding a path.
    Table t = people(2);
    t.version = 0x30;
    t.bytes_after_terminator = 263;
    TableFile f(t);
    auto b = f.bytes();
    const char* backlink = "C:\\DATA\\PEOPLE.DBC";
    std::memcpy(b.data() + 32 + 4 * 32 + 1, backlink, std::strlen(backlink));
    dbftest::write_file(f.path, b);
    OpenTable o(f.path);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o->_get_field_count(&o.ev), 4);
    EXPECT_EQ(o->data_offset(), 32 + 4 * 32 + 1 + 263);
    ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
    EXPECT_EQ(o.get("name"), "name2     ");
    EXPECT_EQ(o.get("ok"), "T");
}

namespace {
// Makes file calls of one kind fail or come up short. Calls of other kinds pass and are not
// counted. With after = 1 the first matching call passes, since 0 < 1, and the second and later
// ones get the fault; it does not go away by itself.
struct Injector {
    zel::io::Op op;
    int after;    // calls of that kind to let through first
    int error;    // errno to fail with (0: short transfer of one byte)
    int seen = 0;
    static zel::io::Fault hook(zel::io::Op op, void* ctx) {
        auto* self = static_cast<Injector*>(ctx);
        // The order of the two tests matters: seen goes up only when the kind matches, so reads in
        // between do not use up the writes to let through.
        if (op != self->op || self->seen++ < self->after) return {};
        // No error, but a limit of one byte on the transfer. The line below sets an error and
        // leaves the size without a limit.
        if (self->error == 0) return {0, 1};
        return {self->error, SIZE_MAX};
    }
};
// Keeps the hook in place for one scope and removes it at the end, also when an ASSERT leaves the
// test early. The hook holds a plain pointer to the Injector, so the Injector must be declared
// first to outlive it. Scopes must not be nested: the inner one's end would clear the hook for the
// outer one as well.
struct Hooked {
    explicit Hooked(Injector& i) { zel::io::set_fault_hook(&Injector::hook, &i); }
    ~Hooked() { zel::io::set_fault_hook(nullptr, nullptr); }
};
}  // namespace

TEST(Faults, FailedReadsShowNoOtherRecord) {
    TableFile f(people(3));
    OpenTable o(f.path);
    // With read-ahead on, a record could come from memory and the injected read fault would not be
    // met.
    o->set_read_ahead(false);
    ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
    ASSERT_EQ(o.get("name"), "name1     ");
    Injector inj{zel::io::Op::read, 0, EIO};
    {
        Hooked h(inj);
        EXPECT_EQ(o->GoTo(&o.ev, 2), 1800);
        // The buffer held name1 just before. After a failed read it must be blank, or the caller
        // would see record 1's values under another record's number.
        EXPECT_EQ(o.get("name"), "          ");
        EXPECT_EQ(o->Read(&o.ev), 1800);
        EXPECT_EQ(o.get("age"), "   ");
        EXPECT_EQ(o->Read_prev(&o.ev), 1800);
    }
    EXPECT_EQ(o->GoTo(&o.ev, 2), 0);
    EXPECT_EQ(o.get("name"), "name2     ");
}

// Four stages on one open table, each with its own Injector: writes that come up short, a failing
// record write, a failing header write and a failing close. Through the last three the count stays
// at the 3 reached in the first.
TEST(Faults, ShortWritesCompleteAndFailuresAreReported) {
    TableFile f(people(2));
    {
        OpenTable o(f.path);
        // Every write transfers one byte at a time: the record still arrives whole.
        Injector shorts{zel::io::Op::write, 0, 0};
        {
            Hooked h(shorts);
            o.f("name")->put(&o.ev, "third");
            EXPECT_EQ(o->Write(&o.ev), 0);
        }
        // A failing record write leaves the count as it was.
        Injector fails{zel::io::Op::write, 0, ENOSPC};
        {
            Hooked h(fails);
            o.f("name")->put(&o.ev, "fourth");
            EXPECT_EQ(o->Write(&o.ev), 1950);
            EXPECT_EQ(o->_get_record_count(&o.ev), 3);
            // GoTo reads and does not write, so it works under this hook. It gives Update and
            // Delete a current record, and so they fail at the write itself, each with its own
            // code.
            ASSERT_EQ(o->GoTo(&o.ev, 3), 0);
            EXPECT_EQ(o->Update(&o.ev), 2110);
            EXPECT_EQ(o->Delete(&o.ev), 1270);
        }
        // The header write after the record fails: the count stays too.
        Injector header{zel::io::Op::write, 1, EIO};
        {
            Hooked h(header);
            o.f("name")->put(&o.ev, "fifth");
            EXPECT_EQ(o->Write(&o.ev), 2410);
            EXPECT_EQ(o->_get_record_count(&o.ev), 3);
        }
        Injector at_close{zel::io::Op::write, 0, EIO};
        // Declared after o, so the hook is removed before o is destroyed.
        Hooked h(at_close);
        EXPECT_EQ(o->Close(&o.ev), 2410);
    }
    OpenTable o(f.path);
    EXPECT_EQ(o->_get_record_count(&o.ev), 3);
    ASSERT_EQ(o->GoTo(&o.ev, 3), 0);
    EXPECT_EQ(o.get("name"), "third     ");
}

// Stops the pack at each kind of file call in turn. Whichever one fails, the table must keep its
// records and the directory must hold one file again.
TEST(Faults, FailedPackLeavesTheTableAndNoTemporaryFile) {
    for (zel::io::Op op : {zel::io::Op::read, zel::io::Op::write, zel::io::Op::rename, zel::io::Op::sync,
                           zel::io::Op::create}) {
        Table t = people(5);
        // A list shorter than the records: those without an entry count as not deleted, so record
        // 2 alone is marked.
        t.deleted = {false, true};
        TableFile f(t);
        auto before = f.bytes();
        {
            OpenTable o(f.path);
            o->set_read_ahead(false);
            Injector inj{op, 0, EIO};
            Hooked h(inj);
            EXPECT_NE(o->Pack(&o.ev), 0) << static_cast<int>(op);
        }
        auto after = f.bytes();
        // The hook goes before the table object does, so the close can still write today's date.
        // These three bytes are therefore left out of the comparison.
        after[1] = before[1], after[2] = before[2], after[3] = before[3];
        EXPECT_EQ(after, before) << static_cast<int>(op);
        size_t files = 0;
        for (auto& e : std::filesystem::directory_iterator(f.dir.path())) files += e.is_regular_file();
        EXPECT_EQ(files, 1u) << static_cast<int>(op);
    }
}

// Random appends, updates, deletes and packs through the library give exactly
// the bytes an independent writer makes of the same records.
TEST(Model, RandomEditsGiveTheModelsBytes) {
    // A fixed seed and a plain 32-bit generator, whose arithmetic wraps without error, give the
    // same edits in each run, so a failing round can be repeated exactly.
    uint32_t seed = 777;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 6; ++round) {
        Table model;
        model.fields = dbftest::schema("NAME C 12, AMOUNT N 10.2, COUNT N 6, WHEN D, OK L");
        TableFile f(model);
        {
            OpenTable o(f.path);
            auto* name = o.f("name");
            auto* amount = static_cast<zelnumeric*>(o.f("amount"));
            auto* count = static_cast<zelnumeric*>(o.f("count"));
            auto* when = o.f("when");
            auto* ok = static_cast<zellogical*>(o.f("ok"));
            // Makes one set of random values, puts them into the open table's fields and stores in
            // rec the text the file should then hold. Nothing reaches the file until the caller's
            // Write or Update. The order of the values in rec has to follow the schema above.
            auto fill = [&](std::vector<std::string>& rec) {
                std::string n = std::string("n").append(std::to_string(next() % 100000));
                float a = static_cast<float>(static_cast<int32_t>(next() % 2000000) - 1000000) / 100.0f;
                int32_t c = static_cast<int32_t>(next() % 2000000) - 1000000;
                // Years 2010 to 2029, months 01 to 09 and day 15, so each date is a real one of
                // eight characters.
                std::string d = "20" + std::to_string(10 + next() % 20) + "0" + std::to_string(1 + next() % 9) + "15";
                bool b = next() % 2;
                name->put(&o.ev, n.c_str());
                amount->put_float(&o.ev, a);
                count->put_long(&o.ev, c);
                when->put(&o.ev, d.c_str());
                ok->put_boolean(&o.ev, b);
                char text[64];
                std::snprintf(text, sizeof(text), "%10.2f", static_cast<double>(a));
                std::string at(text);
                at.resize(10);
                std::snprintf(text, sizeof(text), "%6d", c);
                std::string ct(text);
                // COUNT is 6 wide, but the values go down to -1000000, so longer ones are cut on
                // the right: -123456 is stored as "-12345". The model cuts the same way, and the
                // library has to match it.
                ct.resize(6);
                rec = {n, at, ct, d, b ? "T" : "F"};
            };
            for (int step = 0; step < 400; ++step) {
                uint32_t what = next() % 10;
                size_t n = model.records.size();
                // Half of the steps append, and an empty table forces an append, so next() % n
                // below never divides by zero.
                if (what < 5 || n == 0) {
                    std::vector<std::string> rec;
                    fill(rec);
                    ASSERT_EQ(o->Write(&o.ev), 0);
                    model.records.push_back(rec);
                    // The new record is entered as not deleted, whatever the state of the record
                    // that was current before it.
                    model.deleted.resize(model.records.size(), false);
                } else if (what < 8) {
                    int32_t r = static_cast<int32_t>(next() % n) + 1;
                    // Must come before fill, because moving to a record drops values that are
                    // already in the fields. The model's deleted mark stays untouched by the
                    // update, so Update has to keep the flag on disk as well.
                    ASSERT_EQ(o->GoTo(&o.ev, r), 0);
                    if (what == 5) {
                        fill(model.records[static_cast<size_t>(r - 1)]);
                        ASSERT_EQ(o->Update(&o.ev), 0);
                    } else {
                        bool del = what == 6;
                        ASSERT_EQ(del ? o->Delete(&o.ev) : o->Undelete(&o.ev), 0);
                        model.deleted.resize(n, false);
                        model.deleted[static_cast<size_t>(r - 1)] = del;
                    }
                } else if (what == 8 && step % 7 == 0) {
                    ASSERT_EQ(o->Pack(&o.ev), 0);
                    // The copy keeps the schema and the other settings; then the records not
                    // marked deleted are put back in order. An index beyond the deleted list
                    // counts as kept.
                    Table kept = model;
                    kept.records.clear();
                    kept.deleted.clear();
                    for (size_t i = 0; i < n; ++i)
                        if (i >= model.deleted.size() || !model.deleted[i]) kept.records.push_back(model.records[i]);
                    model = kept;
                } else {
                    // Values read back are the model's.
                    int32_t r = static_cast<int32_t>(next() % n) + 1;
                    ASSERT_EQ(o->GoTo(&o.ev, r), 0);
                    const auto& rec = model.records[static_cast<size_t>(r - 1)];
                    ASSERT_EQ(o.get("name"), rec[0] + std::string(12 - rec[0].size(), ' '));
                    ASSERT_EQ(o.get("amount"), rec[1]);
                    // Compares with the number in the cut text and not with the one first drawn:
                    // after -123456, both sides give -12345.
                    ASSERT_EQ(count->get_long(&o.ev), std::atoi(rec[2].c_str()));
                }
            }
        }
        auto got = f.bytes();
        auto today = testutil::today_ymd();
        // The close has stamped the file with today's date, so the model needs the same date
        // before its bytes are built.
        model.year = today[0], model.month = today[1], model.day = today[2];
        auto want = dbftest::build(model);
        ASSERT_EQ(got.size(), want.size()) << round;
        EXPECT_EQ(got, want) << round;
    }
}

// Header and record lengths are unsigned: a record of 40001 bytes (two long
// character columns) reads and packs.
TEST(Open, RecordsLongerThan32767Bytes) {
    dbftest::TempDir dir;
    std::string path = dir.file("long.dbf");
    const size_t length = 20000;
    std::vector<unsigned char> b(32 + 2 * 32 + 1, 0);
    b[0] = 0x03;
    b[1] = 126, b[2] = 1, b[3] = 1;
    b[4] = 2;                      // two records
    b[8] = 97, b[9] = 0;           // header length 97
    b[10] = 0x41, b[11] = 0x9C;    // record length 40001
    for (size_t i = 0; i < 2; ++i) {
        // The descriptors start at bytes 32 and 64, 32 bytes each, so the terminator falls on byte
        // 96, the last of the 97 header bytes.
        unsigned char* d = b.data() + 32 + 32 * i;
        std::memcpy(d, i == 0 ? "BIG1" : "BIG2", 4);
        d[11] = 'C';
        d[16] = 0x20, d[17] = 0x4E;  // 20000 = 0x4E20
    }
    b[96] = 0x0D;
    for (char c : {'a', 'b'}) {
        // The record of a's is marked deleted and the one of b's is not, so the pack has to move a
        // whole long record forward over the first.
        b.push_back(c == 'a' ? '*' : ' ');
        b.insert(b.end(), 2 * length, static_cast<unsigned char>(c));
    }
    b.push_back(0x1A);
    dbftest::write_file(path, b);
    {
        OpenTable o(path);
        ASSERT_EQ(o.rc, 0) << o.ev.error_message();
        EXPECT_EQ(o.f("big2")->get_length(&o.ev), 20000);
        ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
        EXPECT_EQ(o.get("big2"), std::string(length, 'b'));
        ASSERT_EQ(o->Pack(&o.ev), 0);
        EXPECT_EQ(o->_get_record_count(&o.ev), 1);
    }
    auto after = dbftest::read_file(path);
    // One record is left: 97 + 40001 + 1 = 40099 bytes, with the blank flag and the first b right
    // behind the header.
    ASSERT_EQ(after.size(), 97u + 40001u + 1u);
    EXPECT_EQ(after[97], ' ');
    EXPECT_EQ(after[97 + 1], 'b');
}

// A commit note is a file: one that names anything but the memo file beside
// the table and its packed copy is not acted on.
TEST(Faults, ForgedCommitNoteMovesNothing) {
    Table t = people(2);
    t.version = 0x83;
    t.fields = dbftest::schema("NAME C 10, NOTE M");
    t.records = {{"a", "          "}, {"b", "          "}};
    TableFile f(t, "t.dbf");
    std::string victim = f.dir.file("other.txt");
    std::string decoy = f.dir.file("decoy.txt");
    dbftest::write_file(victim, {'k', 'e', 'e', 'p'});
    dbftest::write_file(decoy, {'b', 'a', 'd'});
    // Two names, one to a line. Acting on them would put decoy.txt in the place of other.txt, so
    // the checks at the end look for both: the old text in the one, and the other still being
    // there.
    std::string note = decoy + "\n" + victim + "\n";
    // The note is named after the table's resolved path. Where the temporary directory is reached
    // through a link, the plain path could differ from the one the library works with.
    std::string real_table = zel::io::real_path(f.path.c_str());
    dbftest::write_file(real_table + ".pkc~", std::vector<unsigned char>(note.begin(), note.end()));
    {
        OpenTable o(f.path);
        EXPECT_EQ(o.rc, 1070);
    }
    EXPECT_EQ(dbftest::read_file(victim), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(std::filesystem::exists(decoy));
}
