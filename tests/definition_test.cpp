// Table definition, sort into a new table, delimited text and CSV.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "io/file.h"
#include "test_util.h"

using namespace zel;
using dbftest::Table;
using testutil::OpenTable;
using testutil::bytes_at;

namespace {

// Binary mode keeps "\r\n" as it is in the file, so line ends can be compared exactly. A path that
// cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream ends with the statement, which flushes and closes the file before the
// caller opens it. An existing file is replaced.
void spit(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Returns a raw pointer. The tests pass it on without deleting it where the field is accepted, and
// keep it in a unique_ptr where a refusal is expected.
zelfield* char_field(const char* name, int16_t length) {
    auto* f = som_new<zelcharacter>();
    f->define(nullptr, name, length);
    return f;
}
// The length is the whole column width, with point and decimals counted in it: 8 and 2 hold "
// 12.50".
zelfield* num_field(const char* name, int16_t length, int16_t decimals) {
    auto* f = som_new<zelnumeric>();
    f->define(nullptr, name, length, decimals);
    return f;
}
zelfield* date_field(const char* name) {
    auto* f = som_new<zeldate>();
    f->define(nullptr, name);
    return f;
}
zelfield* memo_field(const char* name) {
    auto* f = som_new<zelmemo>();
    f->define(nullptr, name);
    return f;
}

// Defines `path` with the fields given; the production index flag as given.
int16_t define(const std::string& path, std::vector<zelfield*> fields, bool production = false) {
    Environment ev;
    zeldbf t;
    // The first field goes in with the call that starts the definition, so the list must have at
    // least one entry; the loop below adds the rest and stops at the first refusal.
    int16_t rc = t.defineDBF(&ev, nullptr, path.c_str(), fields[0]);
    for (size_t i = 1; rc == 0 && i < fields.size(); ++i) rc = t.addfld(&ev, fields[i]);
    if (rc == 0) {
        // Byte 28 has to be set before DBFdefined, which goes by it when it picks the memo layout
        // and deals with the production index.
        t.get_header(&ev)[28] = production ? 1 : 0;
        rc = t.DBFdefined(&ev);
    }
    // Runs after a failure too. rc already holds the result of the definition, so what Close does
    // cannot change what the caller sees.
    t.Close(&ev);
    return rc;
}

// Five records with repeated LAST values and a repeated AMOUNT, so that a second sort key matters.
// The deleted records are "ann" and "carl", and carl's amount and date are blank. The production
// flag is on; tests that need a plain 0 from a definition turn it off first.
Table ledger() {
    Table t;
    t.fields = dbftest::schema("LAST C 20, FIRST C 15, AMOUNT N 6, WHEN D, OK L");
    t.records = {{"smith", "zoe", "42", "20240105", "T"},   {"jones", "ann", "100", "20231231", "F"},
                 {"smith", "adam", "7", "19991231", "T"},   {"brown", "bob", "100", "20000229", "?"},
                 {"jones", "carl", "", "", " "}};
    t.deleted = {false, true, false, false, true};
    t.production_flag = 1;
    // 32 bytes of header, 32 for each of the five fields and one closing byte, 193 in all.
    t.header_length = 32 * 5 + 33;
    return t;
}

// Collects one column in record order until Read returns something other than 0. The values keep
// their padding to the column width, and deleted records are among them.
std::vector<std::string> column(const std::string& path, const char* name) {
    OpenTable t(path);
    std::vector<std::string> out;
    while (t->Read(&t.ev) == 0) out.push_back(t.get(name));
    return out;
}

}  // namespace

// ---- definition ------------------------------------------------------------------------
TEST(Define, CharacterNumericDateWritesTheExactFile) {
    dbftest::TempDir d;
    std::string path = d.file("new.dbf");
    ASSERT_EQ(define(path, {char_field("NAME", 10), num_field("AMOUNT", 8, 2), date_field("WHEN")}), 0);
    auto b = dbftest::read_file(path);
    // The header takes 32 + 3 * 32 + 1 = 129 bytes, and the end mark 0x1A makes 130. The record
    // length checked below is 27: one byte for the delete flag, then 10 + 8 + 8.
    ASSERT_EQ(b.size(), 130u);
    EXPECT_EQ(b[0], 0x03);
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + 1, b.begin() + 4), testutil::today_ymd());
    EXPECT_EQ(dbftest::le32(b, 4), 0u);
    EXPECT_EQ(dbftest::le16(b, 8), 129);
    EXPECT_EQ(dbftest::le16(b, 10), 27);
    for (size_t i : {12, 13, 28}) EXPECT_EQ(b[i], 0) << i;
    struct Desc { const char* name; char type; int length, decimals; };
    const Desc want[] = {{"NAME", 'C', 10, 0}, {"AMOUNT", 'N', 8, 2}, {"WHEN", 'D', 8, 0}};
    for (size_t i = 0; i < 3; ++i) {
        size_t at = 32 + 32 * i;
        // The name slot is 11 bytes wide and must be zero to its end: "WHEN" is followed by seven
        // zero bytes, with nothing left over from memory.
        EXPECT_EQ(bytes_at(b, at, 11), std::string(want[i].name) + std::string(11 - std::strlen(want[i].name), '\0'));
        EXPECT_EQ(b[at + 11], want[i].type);
        EXPECT_EQ(b[at + 16], want[i].length);
        EXPECT_EQ(b[at + 17], want[i].decimals);
        EXPECT_EQ(std::vector<unsigned char>(b.begin() + at + 18, b.begin() + at + 32),
                  std::vector<unsigned char>(14, 0));
    }
    EXPECT_EQ(b[128], 0x0D);
    EXPECT_EQ(b[129], 0x1A);
    EXPECT_FALSE(io::path_exists(d.file("new.dbt").c_str()));

    // Records go in after Close and Open.
    {
        // The inner block closes the table before it is opened again, so the values below come
        // from the file and not from a buffer.
        OpenTable t(path);
        ASSERT_EQ(t.rc, 0);
        t.f("NAME")->put(&t.ev, "SMITH");
        static_cast<zelnumeric*>(t.f("AMOUNT"))->put_float(&t.ev, 12.5f);
        t.f("WHEN")->put(&t.ev, "20240105");
        ASSERT_EQ(t->Write(&t.ev), 0);
    }
    OpenTable t(path);
    ASSERT_EQ(t->Read(&t.ev), 0);
    EXPECT_EQ(t.get("NAME"), "SMITH     ");
    EXPECT_EQ(t.get("AMOUNT"), "   12.50");
    EXPECT_EQ(t.get("WHEN"), "20240105");
}

// The sizes are chosen to land exactly on the limit: 10 + 200 + 46 = 256 is accepted, and one more
// byte is refused. This sum leaves out the delete flag, which is why the finished file says 257.
TEST(Define, AddedLengthsAreLimitedAndNamesUnique) {
    dbftest::TempDir d;
    Environment ev;
    zeldbf t;
    ASSERT_EQ(t.defineDBF(&ev, nullptr, d.file("a.dbf").c_str(), char_field("A", 10)), 0);
    EXPECT_EQ(t.addfld(&ev, char_field("B", 200)), 0);
    EXPECT_EQ(t.addfld(&ev, char_field("C", 46)), 0);
    EXPECT_EQ(t._get_new_record_size(&ev), 256);
    std::unique_ptr<zelfield> one(char_field("D", 1));
    EXPECT_EQ(t.addfld(&ev, one.get()), 1710);
    EXPECT_STREQ(ev.error_message(), "Record size too large");
    // With length 0 the size limit cannot be the cause of the refusal, so the name is. "b" clashes
    // with "B" because names are compared without regard to case.
    std::unique_ptr<zelfield> same(char_field("b", 0));
    EXPECT_EQ(t.addfld(&ev, same.get()), 1700);
    EXPECT_STREQ(ev.error_message(), "Field name in use");
    // State 2 is a new table being defined, 1 a change to an open table and 0 no definition. The
    // two refusals above leave the definition running.
    EXPECT_EQ(t.definition_state(), 2);
    // Dropping an added column; what was refused stays the caller's.
    EXPECT_EQ(t.modifyfld(&ev, same.get()), 1770);
    EXPECT_EQ(t.dropfld(&ev, same.get()), 1750);
    EXPECT_STREQ(t.message(), "Unknown field");
    t.get_header(&ev)[28] = 0;
    EXPECT_EQ(t.DBFdefined(&ev), 0);
    // The first call ended the definition, so the second finds nothing to do and returns 4.
    EXPECT_EQ(t.DBFdefined(&ev), 4);
    EXPECT_STREQ(ev.error_message(), "No changes applied to database for definitions");
    t.Close(&ev);
    auto b = dbftest::read_file(d.file("a.dbf"));
    EXPECT_EQ(dbftest::le16(b, 10), 257);
}

TEST(Define, ExistingNameStartsNoDefinition) {
    dbftest::TempDir d;
    std::string path = d.file("old.dbf");
    dbftest::write_table(path, ledger());
    auto before = dbftest::read_file(path);
    Environment ev;
    zeldbf t;
    std::unique_ptr<zelfield> first(char_field("A", 3));
    // The name clash is told by the return code and the table's message, while the error code in
    // the environment stays 0. A caller that looks at the environment alone would miss it.
    EXPECT_EQ(t.defineDBF(&ev, nullptr, path.c_str(), first.get()), zeldbf::kNameExists);
    EXPECT_STREQ(t.message(), "DBF name already exists");
    EXPECT_EQ(ev.error_code(), 0);  // not raised
    EXPECT_EQ(t.definition_state(), 0);
    // No definition was started, so there is nothing to complete and the existing file is not
    // touched.
    EXPECT_EQ(t.DBFdefined(&ev), 4);
    // Here the source table is itself the file whose name is taken. A second handle is used so
    // that its state of 0 owes nothing to the calls on t.
    OpenTable src(path);
    zeldbf u;
    EXPECT_EQ(u.defineDBFusing(&ev, nullptr, path.c_str(), src.table.get()), zeldbf::kNameExists);
    EXPECT_EQ(u.definition_state(), 0);
    EXPECT_EQ(dbftest::read_file(path), before);
}

TEST(Define, MemoLayoutFollowsTheProductionIndexFlag) {
    dbftest::TempDir d;
    for (bool production : {false, true}) {
        std::string path = d.file(production ? "four.dbf" : "three.dbf");
        int16_t rc = define(path, {char_field("NAME", 5), memo_field("NOTE")}, production);
        auto b = dbftest::read_file(path);
        // Replaces the last letter of the path, so "three.dbf" gives "three.dbt".
        auto memo = dbftest::read_file(path.substr(0, path.size() - 1) + "t");
        if (!production) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(b[0], 0x83);
            ASSERT_EQ(memo.size(), 512u);  // the header block: next free block 1
            EXPECT_EQ(dbftest::le32(memo, 0), 1u);
            continue;
        }
        EXPECT_EQ(b[0], 0x8B);
        // In this layout the new memo file is a 24-byte header with no padding to a full block,
        // though the block size at offset 20 is 512. The next free block is still 1.
        ASSERT_EQ(memo.size(), 24u);
        EXPECT_EQ(dbftest::le32(memo, 0), 1u);
        EXPECT_EQ(dbftest::le16(memo, 20), 512);
        // With a production index file the flag stays; without one the
        // table says it has none and the warning tells why.
        std::string mdx = path.substr(0, path.size() - 4) + ".mdx";
        // Either result passes, but the return code and byte 28 must agree. kNoProductionIndex is
        // a warning: the table exists, and the memo round trip below runs on it as well.
        if (rc == 0) {
            EXPECT_EQ(b[28], 1);
            EXPECT_TRUE(io::path_exists(mdx.c_str()));
        } else {
            EXPECT_EQ(rc, zeldbf::kNoProductionIndex);
            EXPECT_EQ(b[28], 0);
        }
        // Memos written after Close and Open read back.
        {
            OpenTable t(path);
            t.f("NAME")->put(&t.ev, "x");
            char text[] = "a memo\r\nof two lines";
            static_cast<zelmemo*>(t.f("NOTE"))->set_buffer(&t.ev, text);
            ASSERT_EQ(t->Write(&t.ev), 0);
        }
        OpenTable t(path);
        ASSERT_EQ(t->Read(&t.ev), 0);
        EXPECT_EQ(t.memo("NOTE"), "a memo\r\nof two lines");
    }
}

TEST(Define, UsingAnOpenTableKeepsItsHeaderAndDropsMarkedColumns) {
    dbftest::TempDir d;
    Table src = ledger();
    // The new definition starts from the source's header, so the flag is cleared here to let
    // DBFdefined return a plain 0.
    src.production_flag = 0;
    dbftest::write_table(d.file("src.dbf"), src);
    OpenTable s(d.file("src.dbf"));
    // Changed through the header of the open table before the definition copies it, so byte 29 of
    // the new file shows where the copy was taken from.
    s->get_header(&s.ev)[29] = 0x57;  // language driver, copied as it is
    Environment ev;
    zeldbf t;
    ASSERT_EQ(t.defineDBFusing(&ev, nullptr, d.file("copy.dbf").c_str(), s.table.get()), 0);
    ASSERT_EQ(t._get_field_count(&ev), 5);
    // Fields are numbered from 0, so this is FIRST. The mark goes on the definition's own field,
    // not on the one of the source table.
    t.field(&ev, 1)->set_status(&ev, 'D');
    EXPECT_EQ(t.dropfld(&ev, t.field(&ev, 1)), 0);
    EXPECT_EQ(t.addfld(&ev, num_field("EXTRA", 4, 1)), 0);
    // A dropped column's name is still the definition's.
    std::unique_ptr<zelfield> again(char_field("first", 2));
    EXPECT_EQ(t.addfld(&ev, again.get()), 1700);
    ASSERT_EQ(t.DBFdefined(&ev), 0);
    t.Close(&ev);
    auto b = dbftest::read_file(d.file("copy.dbf"));
    const char* names[] = {"LAST", "AMOUNT", "WHEN", "OK", "EXTRA"};
    // One column went and one came, so there are still five descriptors. The record length is 40,
    // without the 15 bytes of FIRST.
    ASSERT_EQ(dbftest::le16(b, 8), 32 * 5 + 33);
    EXPECT_EQ(dbftest::le16(b, 10), 1 + 20 + 6 + 8 + 1 + 4);
    for (size_t i = 0; i < 5; ++i) EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 32 + 32 * i), names[i]);
    EXPECT_EQ(b[29], 0x57);
    EXPECT_EQ(dbftest::le32(b, 4), 0u);
    // Header and end mark alone: the definition takes over the columns of the source but none of
    // its records.
    EXPECT_EQ(b.size(), 32u * 5 + 33 + 1);
}

TEST(Define, RefusalsLeaveNoFile) {
    dbftest::TempDir d;
    Environment ev;
    {
        // No column kept.
        Table src = ledger();
        src.production_flag = 0;
        dbftest::write_table(d.file("src.dbf"), src);
        OpenTable s(d.file("src.dbf"));
        zeldbf t;
        ASSERT_EQ(t.defineDBFusing(&ev, nullptr, d.file("none.dbf").c_str(), s.table.get()), 0);
        // The mark by itself, without dropfld, is enough for a column to be left out. With all
        // five marked no column remains, and DBFdefined refuses.
        for (int i = 0; i < 5; ++i) t.field(&ev, i)->set_status(&ev, 'D');
        EXPECT_EQ(t.DBFdefined(&ev), 1730);
        t.Close(&ev);
        EXPECT_FALSE(io::path_exists(d.file("none.dbf").c_str()));
    }
    {
        // A header longer than 16 bits can say.
        zeldbf t;
        // Fields of length 0 add nothing to the record size, so the record limit does not stop the
        // loop before the header grows too long.
        ASSERT_EQ(t.defineDBF(&ev, nullptr, d.file("wide.dbf").c_str(), char_field("F0", 0)), 0);
        // 2100 descriptors need 32 * 2100 + 33 = 67233 bytes, more than the 65535 that the length
        // at offset 8 can hold. Each addfld still succeeds; the check comes in DBFdefined.
        for (int i = 1; i < 2100; ++i) {
            std::string name = "F" + std::to_string(i);
            ASSERT_EQ(t.addfld(&ev, char_field(name.c_str(), 0)), 0);
        }
        EXPECT_EQ(t.DBFdefined(&ev), 1725);
        t.Close(&ev);
        EXPECT_FALSE(io::path_exists(d.file("wide.dbf").c_str()));
    }
    {
        // The memo file cannot be created: the table goes too.
        ASSERT_EQ(mkdir(d.file("m.dbt").c_str(), 0700), 0);
        EXPECT_EQ(define(d.file("m.dbf"), {char_field("A", 1), memo_field("NOTE")}), 1625);
        EXPECT_FALSE(io::path_exists(d.file("m.dbf").c_str()));
    }
}

TEST(Define, NewFilesAreNeverTheSourceTablesFiles) {
    dbftest::TempDir d;
    Table src;
    src.version = 0x83;
    src.fields = dbftest::schema("NAME C 4, NOTE M");
    src.records = {{"a", "1"}};
    dbftest::write_table(d.file("s.dbf"), src);
    dbftest::write_dbt3(d.file("s.dbt"), {"keep me"});
    auto memo_before = dbftest::read_file(d.file("s.dbt"));
    OpenTable s(d.file("s.dbf"));
    Environment ev;
    zeldbf t;
    // "s.dbX" has the memo file name "s.dbt".
    ASSERT_EQ(t.defineDBFusing(&ev, nullptr, d.file("s.dbX").c_str(), s.table.get()), 0);
    t.get_header(&ev)[28] = 0;
    // The name "s.dbX" itself is free, so the definition could start. The clash shows when the
    // memo file is due, and the table file must then be gone as well.
    EXPECT_EQ(t.DBFdefined(&ev), zeldbf::kOwnFile);
    t.Close(&ev);
    EXPECT_FALSE(io::path_exists(d.file("s.dbX").c_str()));
    EXPECT_EQ(dbftest::read_file(d.file("s.dbt")), memo_before);
}

// DBFdefined on an open table gives it the memo file that an added memo column needs. It does not
// rewrite the table: apart from the date, header, descriptors and records stay as they were, and
// the new column is not stored in them.
TEST(Define, OpenTableGetsAMemoFileForItsFirstMemoColumn) {
    dbftest::TempDir d;
    Table src = ledger();
    src.production_flag = 0;
    dbftest::write_table(d.file("t.dbf"), src);
    auto before = dbftest::read_file(d.file("t.dbf"));
    {
        OpenTable t(d.file("t.dbf"));
        // Opening a table starts no definition; the first addfld does, as the state of 1 below
        // shows.
        EXPECT_EQ(t->DBFdefined(&t.ev), 4);
        EXPECT_EQ(t->addfld(&t.ev, memo_field("NOTE")), 0);
        EXPECT_EQ(t->definition_state(), 1);
        EXPECT_EQ(t->DBFdefined(&t.ev), 0);
        EXPECT_EQ(t->definition_state(), 0);
        MemoFileInfo info{};
        ASSERT_TRUE(t->memo_file_info(&info));
        EXPECT_TRUE(info.open);
        EXPECT_FALSE(info.dbase_iv_layout);
    }
    EXPECT_TRUE(io::path_exists(d.file("t.dbt").c_str()));
    auto after = dbftest::read_file(d.file("t.dbf"));
    before[1] = after[1], before[2] = after[2], before[3] = after[3];  // Close dates the header
    EXPECT_EQ(after, before);
}

// ---- sort ---------------------------------------------------------------------------------
TEST(Sort, OrdersByKeysAndKeepsHeaderAndFlags) {
    dbftest::TempDir d;
    Table src = ledger();
    // Gives carl's blank amount a value, so that the descending AMOUNT case has a number to
    // compare in every record.
    src.records[4][2] = "5";
    dbftest::write_table(d.file("l.dbf"), src);
    struct Case { const char* keys; const char* field; std::vector<std::string> want; };
    // "+" or "-" between names separates them, and a "-" in front of a name sorts it downwards. In
    // "last--first" the first dash separates and the second turns FIRST around, so jones gives
    // carl before ann. Names may be in either case. OK sorts by byte value: blank, "?", "F", "T".
    const Case cases[] = {
        {"LAST+FIRST", "FIRST", {"bob", "ann", "carl", "adam", "zoe"}},
        {"-AMOUNT", "AMOUNT", {"100", "100", "42", "7", "5"}},   // blanks sort above digits
        {"last--first", "FIRST", {"bob", "carl", "ann", "zoe", "adam"}},
        {"LAST-FIRST", "FIRST", {"bob", "ann", "carl", "adam", "zoe"}},
        {"OK+WHEN", "WHEN", {"", "20000229", "20231231", "19991231", "20240105"}},
    };
    auto source_bytes = dbftest::read_file(d.file("l.dbf"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        // Each case writes to the same name, so from the second one on sort has to replace an
        // existing file.
        std::string out = d.file("sorted.dbf");
        {
            OpenTable t(d.file("l.dbf"));
            ASSERT_EQ(t->sort(&t.ev, out.c_str(), c.keys), 0);
        }
        auto b = dbftest::read_file(out);
        ASSERT_EQ(b.size(), source_bytes.size());
        // The source has the flag set. The output must not claim a production index, since sort
        // makes none for it.
        EXPECT_EQ(b[28], 0);
        for (size_t i = 0; i < 32; ++i)
            if (i != 28 && !(i >= 1 && i <= 3)) {
                EXPECT_EQ(b[i], source_bytes[i]) << i;
            }
        // The five descriptors and the closing 0x0D, 161 bytes, have to be the same as in the
        // source.
        EXPECT_EQ(bytes_at(b, 32, 32 * 5 + 1), bytes_at(source_bytes, 32, 32 * 5 + 1));
        std::vector<std::string> got;
        std::vector<std::string> flags;
        OpenTable t(out);
        while (t->Read(&t.ev) == 0) {
            std::string v = t.get(c.field);
            while (!v.empty() && v.back() == ' ') v.pop_back();
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            got.push_back(v);
            // Keeps the name of each deleted record, so the check below shows that the flag moved
            // along with its own record. Deleted records are sorted and kept, not left out.
            flags.push_back(t->_get_deleted(&t.ev) ? t.get("FIRST") : "");
        }
        EXPECT_EQ(got, c.want);
        int deleted = 0;
        for (auto& f : flags)
            if (!f.empty()) {
                ++deleted;
                EXPECT_TRUE(f.rfind("ann", 0) == 0 || f.rfind("carl", 0) == 0) << f;
            }
        EXPECT_EQ(deleted, 2);
    }
}

TEST(Sort, HeaderOfTheSourceIsCopiedByteForByte) {
    dbftest::TempDir d;
    Table src = ledger();
    src.records.clear();
    src.deleted.clear();
    dbftest::write_table(d.file("e.dbf"), src);
    auto s = dbftest::read_file(d.file("e.dbf"));
    {
        OpenTable t(d.file("e.dbf"));
        ASSERT_EQ(t->sort(&t.ev, d.file("o.dbf").c_str(), "LAST"), 0);
    }
    auto b = dbftest::read_file(d.file("o.dbf"));
    // The production flag is the one byte allowed to differ. Even the date in bytes 1 to 3 is the
    // source's.
    s[28] = 0;
    EXPECT_EQ(b, s);  // header, descriptors, 0x0D, 0x1A
}

TEST(Sort, RefusalsWriteNothing) {
    dbftest::TempDir d;
    dbftest::write_table(d.file("l.dbf"), ledger());
    auto before = dbftest::read_file(d.file("l.dbf"));
    // A second name for the same file: comparing the path texts would not find that the output is
    // the source.
    ASSERT_EQ(symlink(d.file("l.dbf").c_str(), d.file("link.dbf").c_str()), 0);
    OpenTable t(d.file("l.dbf"));
    struct Case { const char* out; const char* keys; int16_t code; const char* message; };
    // "LAST+" ends in an empty name, so its message has nothing after the blank. A space does not
    // separate keys, so "LAST FIRST" is looked up as one name. Where the message is null, just the
    // codes are compared.
    const Case cases[] = {
        {"o.dbf", "LAST+", 1600, "Unknown field "},
        {"o.dbf", "NOPE", 1600, "Unknown field NOPE"},
        {"o.dbf", "LAST FIRST", 1600, "Unknown field LAST FIRST"},
        {"l.dbf", "LAST", zeldbf::kOwnFile, nullptr},
        {"link.dbf", "LAST", zeldbf::kOwnFile, nullptr},
        {"missing/o.dbf", "LAST", 1620, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out + std::string(" ") + c.keys);
        EXPECT_EQ(t->sort(&t.ev, d.file(c.out).c_str(), c.keys), c.code);
        EXPECT_EQ(t.ev.error_code(), c.code);
        if (c.message) {
            EXPECT_STREQ(t->message(), c.message);
        }
        // Checked after each case, since a bad key must be found before the output is created.
        EXPECT_FALSE(io::path_exists(d.file("o.dbf").c_str()));
    }
    EXPECT_EQ(dbftest::read_file(d.file("l.dbf")), before);
}

TEST(Sort, CompareBytesEvenAfterANumericIndexSetTheMode) {
    dbftest::TempDir d;
    dbftest::write_table(d.file("l.dbf"), ledger());
    // Mode and key length are shared settings outside any table. They are set here as an index on
    // numbers could leave them; sort has to put in its own values, and the mode is 0 afterwards,
    // not restored.
    set_sort_numeric_mode(1);
    set_sort_key_length(8);
    OpenTable t(d.file("l.dbf"));
    ASSERT_EQ(t->sort(&t.ev, d.file("o.dbf").c_str(), "FIRST"), 0);
    EXPECT_EQ(sort_numeric_mode(), 0);
    auto first = column(d.file("o.dbf"), "FIRST");
    EXPECT_EQ(first.front().substr(0, 4), "adam");
    EXPECT_EQ(first.back().substr(0, 3), "zoe");
}

TEST(Sort, MemoColumnsGetTheirMemoFileBesideTheOutput) {
    dbftest::TempDir d;
    for (unsigned char version : {uint8_t{0x83}, uint8_t{0x8B}}) {
        Table src;
        src.version = version;
        src.fields = dbftest::schema("NAME C 4, NOTE M");
        // The block numbers are taken from the writer because the two layouts may place the same
        // texts differently.
        auto blocks = version == 0x83 ? dbftest::write_dbt3(d.file("m.dbt"), {"one", "two", "three"})
                                      : dbftest::write_dbt4(d.file("m.dbt"), {"one", "two", "three"});
        src.records = {{"c", std::to_string(blocks[0])}, {"a", std::to_string(blocks[1])},
                       {"b", std::to_string(blocks[2])}};
        dbftest::write_table(d.file("m.dbf"), src);
        {
            OpenTable t(d.file("m.dbf"));
            ASSERT_EQ(t->sort(&t.ev, d.file("o.dbf").c_str(), "NAME"), 0);
        }
        // The memo file is copied unchanged, so the block numbers in the moved records still lead
        // to their texts: sorted by NAME, a, b, c give "two", "three", "one".
        EXPECT_EQ(dbftest::read_file(d.file("o.dbt")), dbftest::read_file(d.file("m.dbt")));
        OpenTable o(d.file("o.dbf"));
        std::vector<std::string> memos;
        while (o->Read(&o.ev) == 0) memos.push_back(o.memo("NOTE"));
        EXPECT_EQ(memos, (std::vector<std::string>{"two", "three", "one"}));
    }
}

// ---- export and import -------------------------------------------------------------------
TEST(Export, LinesAsTheFieldsPrintThem) {
    dbftest::TempDir d;
    Table src;
    src.fields = dbftest::schema("NAME C 10, AGE N 3, PAY N 8.2, BORN D, OK L");
    src.records = {{"SMITH", "42", "12.50", "20240105", "T"}, {"X", "-7", "", "", "F"}};
    src.deleted = {false, true};
    dbftest::write_table(d.file("p.dbf"), src);
    OpenTable t(d.file("p.dbf"));
    // Only the low byte of the argument separates the values: 0x100 | ',' still writes a comma.
    // The deleted second record is exported too, a number with decimals gets six of them, and a
    // blank PAY or BORN comes out as zeros.
    ASSERT_EQ(t->export_(&t.ev, d.file("p.txt").c_str(), 0x100 | ','), 0);
    EXPECT_EQ(slurp(d.file("p.txt")),
              "SMITH     ,42,12.500000,20240105,T\r\n"
              "X         ,-7,0.000000,00000000,F\r\n");
    // The same texts as print_field writes.
    ASSERT_EQ(t->GoTo(&t.ev, 1), 0);
    io::File f;
    ASSERT_TRUE(f.create_truncate(d.file("pf.txt").c_str()));
    for (int i = 0; i < 5; ++i) t->field(&t.ev, i)->print_field(&t.ev, f.fd());
    // Closed before slurp reads the file through a stream of its own.
    f.close();
    EXPECT_EQ(slurp(d.file("pf.txt")), "SMITH     4212.50000020240105T");

    Table empty;
    empty.fields = src.fields;
    dbftest::write_table(d.file("e.dbf"), empty);
    OpenTable e(d.file("e.dbf"));
    // A table without records is no error; the text has no heading line and stays empty.
    ASSERT_EQ(e->export_(&e.ev, d.file("e.txt").c_str(), ','), 0);
    EXPECT_EQ(slurp(d.file("e.txt")), "");
    EXPECT_EQ(e->export_(&e.ev, d.file("missing/e.txt").c_str(), ','), 1500);
    EXPECT_EQ(e->export_(&e.ev, d.file("e.dbf").c_str(), ','), zeldbf::kOwnFile);
    EXPECT_EQ(e->import(&e.ev, d.file("missing.txt").c_str(), ','), 1550);
    EXPECT_EQ(e->import(&e.ev, d.file("e.dbf").c_str(), ','), zeldbf::kOwnFile);
}

TEST(Export, ThenImportGivesTheSameRecordBytes) {
    dbftest::TempDir d;
    Table src;
    src.fields = dbftest::schema("NAME C 10, AGE N 3, PAY N 8.2, BORN D, OK L");
    // Chosen to strain the way through text: a leading blank, negative numbers, values that fill
    // their columns and the "?" of an unset logical field. The six decimals that export_ writes
    // must shrink to two again.
    src.records = {{"SMITH", "42", "12.50", "20240105", "T"}, {" lead", "-7", "-0.25", "19991231", "F"},
                   {"Z", "999", "99999.99", "20000229", "?"}};
    dbftest::write_table(d.file("p.dbf"), src);
    Table empty;
    empty.fields = src.fields;
    for (bool csv : {false, true}) {
        SCOPED_TRACE(csv ? "csv" : "delimited");
        dbftest::write_table(d.file("q.dbf"), empty);
        {
            OpenTable t(d.file("p.dbf"));
            ASSERT_EQ(csv ? t->export_csv(&t.ev, d.file("p.txt").c_str())
                          : t->export_(&t.ev, d.file("p.txt").c_str(), '|'), 0);
            OpenTable q(d.file("q.dbf"));
            ASSERT_EQ(csv ? q->import_csv(&q.ev, d.file("p.txt").c_str())
                          : q->import(&q.ev, d.file("p.txt").c_str(), '|'), 0);
        }
        auto a = dbftest::read_file(d.file("p.dbf"));
        auto b = dbftest::read_file(d.file("q.dbf"));
        // Skips the 193 bytes of header and compares from the first record to the end mark, with
        // padding and delete flags included.
        size_t data = 32 * 5 + 33;
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(bytes_at(a, data, a.size() - data), bytes_at(b, data, b.size() - data));
    }
}

TEST(Import, LinesAreFittedToTheFields) {
    dbftest::TempDir d;
    Table src;
    src.fields = dbftest::schema("NAME C 5, AGE N 4.1, CODE C 3");
    dbftest::write_table(d.file("t.dbf"), src);
    spit(d.file("in.txt"),
         "alpha;12;abc;extra;more\r\n"  // extra values dropped
         "b;3\r\n"                      // CODE keeps the previous value
         "toolongname;;x\n"             // cut to width; AGE keeps 12.0
         "c;not a number;y\r\n"         // stored as read
         "last;1;z");                   // no line feed: not appended
    OpenTable t(d.file("t.dbf"));
    ASSERT_EQ(t->import(&t.ev, d.file("in.txt").c_str(), ';'), 0);
    ASSERT_EQ(t->_get_record_count(&t.ev), 4);
    std::vector<std::string> rows;
    for (int r = 1; r <= 4; ++r) {
        ASSERT_EQ(t->GoTo(&t.ev, r), 0);
        rows.push_back(t.get("NAME") + "|" + t.get("AGE") + "|" + t.get("CODE"));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"alpha|12.0|abc", "b    | 3.0|abc", "toolo| 3.0|x  ",
                                              "c    |not |y  "}));
}

TEST(Import, RefusedLinesAreCountedAndTheRestAppended) {
    dbftest::TempDir d;
    Table src;  // a memo column without memo file: memo texts are refused
    src.fields = dbftest::schema("NAME C 5, NOTE M");
    dbftest::write_table(d.file("t.dbf"), src);
    // Line a has no memo text and is appended. Line b is refused for its text, and line c for the
    // same text carried over, which makes 2 of 3. A refusal does not end the import.
    spit(d.file("in.txt"), "a,\r\nb,text\r\nc,\r\n");
    OpenTable t(d.file("t.dbf"));
    EXPECT_EQ(t->import(&t.ev, d.file("in.txt").c_str(), ','), 1560);
    // A line without a memo value keeps the previous line's text.
    EXPECT_STREQ(t.ev.error_message(), ("2 of 3 lines of " + d.file("in.txt") + " not appended").c_str());
    EXPECT_EQ(t->_get_record_count(&t.ev), 1);
}

TEST(Csv, QuotedValuesHeaderNamesAndMemos) {
    dbftest::TempDir d;
    Table src;
    src.version = 0x83;
    src.fields = dbftest::schema("NAME C 12, QTY N 5, NOTE M");
    auto blocks = dbftest::write_dbt3(d.file("c.dbt"), {"line one\r\nline \"two\"", "plain"});
    src.records = {{"a, b", "7", std::to_string(blocks[0])}, {"say \"hi\"", "", std::to_string(blocks[1])}};
    dbftest::write_table(d.file("c.dbf"), src);
    {
        OpenTable t(d.file("c.dbf"));
        ASSERT_EQ(t->export_csv(&t.ev, d.file("c.csv").c_str()), 0);
    }
    // Values are quoted where they hold a comma, a quote or a line break, and quotes inside are
    // doubled. Trailing blanks are cut and a blank QTY is left empty, where export_ pads the texts
    // and writes numbers as zero.
    EXPECT_EQ(slurp(d.file("c.csv")),
              "NAME,QTY,NOTE\r\n"
              "\"a, b\",7,\"line one\r\nline \"\"two\"\"\"\r\n"
              "\"say \"\"hi\"\"\",,plain\r\n");

    Table empty;
    empty.version = 0x83;
    empty.fields = src.fields;
    dbftest::write_table(d.file("n.dbf"), empty);
    dbftest::write_dbt3(d.file("n.dbt"), {});
    // The heading sets the order of the values and may use either case. The quoted "x\ny" is one
    // value across two lines, and "q""" reads as q and one quote. The last line has no line feed
    // and is still appended, unlike with import.
    spit(d.file("h.csv"), "note,Name\n\"x\ny\",\"q\"\"\"\nz");
    {
        OpenTable t(d.file("n.dbf"));
        ASSERT_EQ(t->import_csv(&t.ev, d.file("h.csv").c_str()), 0);
        ASSERT_EQ(t->_get_record_count(&t.ev), 2);
        ASSERT_EQ(t->GoTo(&t.ev, 1), 0);
        EXPECT_EQ(t.get("NAME"), "q\"          ");
        EXPECT_EQ(t.get("QTY"), "     ");
        EXPECT_EQ(t.memo("NOTE"), "x\ny");
        ASSERT_EQ(t->GoTo(&t.ev, 2), 0);
        EXPECT_EQ(t.memo("NOTE"), "z");
        // An unknown column, and below it the same column named twice in different case, are both
        // refused at the heading, so the record count stays at 2.
        spit(d.file("bad.csv"), "NAME,WHO\nx,y\n");
        EXPECT_EQ(t->import_csv(&t.ev, d.file("bad.csv").c_str()), 1565);
        spit(d.file("bad.csv"), "NAME,name\nx,y\n");
        EXPECT_EQ(t->import_csv(&t.ev, d.file("bad.csv").c_str()), 1565);
        EXPECT_EQ(t->_get_record_count(&t.ev), 2);
    }
}

TEST(Export, FailedWritesAreReported) {
    dbftest::TempDir d;
    dbftest::write_table(d.file("l.dbf"), ledger());
    OpenTable t(d.file("l.dbf"));
    struct Hook {
        // A static member, so that it can be passed as a plain function pointer. Just the write
        // operation fails: the files can still be created, and the codes below are those for
        // writing, not for opening.
        static io::Fault fail_writes(io::Op op, void*) {
            io::Fault f;
            if (op == io::Op::write) f.error = ENOSPC;
            return f;
        }
    };
    io::set_fault_hook(Hook::fail_writes, nullptr);
    int16_t rc = t->export_(&t.ev, d.file("x.txt").c_str(), ',');
    int16_t rc_csv = t->export_csv(&t.ev, d.file("x.csv").c_str());
    int16_t rc_sort = t->sort(&t.ev, d.file("x.dbf").c_str(), "LAST");
    // The hook applies to all file access, so it is removed before the checks and before the table
    // closes. The three results are kept until then.
    io::set_fault_hook(nullptr, nullptr);
    EXPECT_EQ(rc, 1505);
    EXPECT_EQ(rc_csv, 1505);
    EXPECT_EQ(rc_sort, 1630);
    // Sort removes the output it had begun.
    EXPECT_FALSE(io::path_exists(d.file("x.dbf").c_str()));
}

TEST(Import, BatchedAppendsGiveTheFileOfOneWritePerLine) {
    dbftest::TempDir d;
    Table empty;
    empty.fields = dbftest::schema("NAME C 6, QTY N 4");
    empty.records = {{"old", "1"}};
    dbftest::write_table(d.file("a.dbf"), empty);
    dbftest::write_table(d.file("b.dbf"), empty);
    std::string text;
    // 3000 short lines whose values fit their columns, so "n2999" and 96 are stored whole. With
    // the record already there the count is 3001.
    for (int i = 0; i < 3000; ++i) text += "n" + std::to_string(i) + "," + std::to_string(i % 97) + "\r\n";
    spit(d.file("in.txt"), text);
    {
        OpenTable a(d.file("a.dbf"));
        ASSERT_EQ(a->import(&a.ev, d.file("in.txt").c_str(), ','), 0);
        EXPECT_EQ(a->_get_record_count(&a.ev), 3001);
        OpenTable b(d.file("b.dbf"));  // an index makes every line a Write
        // The index must exist before the import, since it decides which way the lines are
        // written.
        ASSERT_EQ(b->createindex(&b.ev, d.file("b.ndx").c_str(), "NAME"), 0);
        ASSERT_EQ(b->import(&b.ev, d.file("in.txt").c_str(), ','), 0);
    }
    // Compared after both tables are closed, so record count, records and end mark must all come
    // out the same either way.
    EXPECT_EQ(dbftest::read_file(d.file("a.dbf")), dbftest::read_file(d.file("b.dbf")));
}
