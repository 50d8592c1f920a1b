// Checked import and put_checked (the refusal of values a field cannot
// hold), export without deleted records, and the typed views of the table
// header, the NDX anchor and the MDX tag header.
#include <cerrno>
#include <fstream>

#include "io/file.h"
#include "test_util.h"

using namespace zel;
using dbftest::Table;
using testutil::OpenTable;

namespace {

// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// an import opens it. Binary mode keeps each \r\n as written.
void spit(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Reads the records by number, from 1, and joins the named fields with "|". The values keep their
// padding, so the expected rows show how each one was justified. The table is left on its last
// record.
std::vector<std::string> rows(OpenTable& t, const std::vector<const char*>& names) {
    std::vector<std::string> out;
    for (int32_t r = 1; r <= t->_get_record_count(&t.ev); ++r) {
        EXPECT_EQ(t->GoTo(&t.ev, r), 0);
        std::string row;
        for (const char* n : names) row += (row.empty() ? "" : "|") + t.get(n);
        out.push_back(row);
    }
    return out;
}

// The narrow widths are what the tests push against: PAY as N 6.2 holds at most 999.99, and AGE as
// N 3 goes from -99 to 999. The table starts with no records, so the rows found later come from
// the import alone.
Table people() {
    Table src;
    src.fields = dbftest::schema("NAME C 5, AGE N 3, PAY N 6.2, BORN D, OK L");
    return src;
}

}  // namespace

TEST(CheckedImport, RefusedLinesAreReportedByLineAndFieldAndTheRestAppended) {
    dbftest::TempDir d;
    dbftest::write_table(d.file("t.dbf"), people());
    spit(d.file("in.csv"),
         "NAME,AGE,PAY,BORN,OK\r\n"
         "ann,1,2.345,2024-02-29,y\r\n"  // 2: fits (rounded), leap day, y
         "bob,1x,,,\r\n"                 // 3
         "\"c\r\ny\",999,999.99,,\r\n"   // 4: two lines, every value fits
         "dan,1000,,,\r\n"               // 6
         "eve,,1000.5,,\r\n"             // 7: 1000.50 needs 7 bytes
         "fay,,,20230229,\r\n"           // 8
         "gus,,,2023-1-01,\r\n"          // 9
         "hal,,,,yes\r\n"                // 10
         "ivanov,,,,\r\n"                // 11
         "\r\n"                          // 12: no record
         "jo,-5,-0.5,00000000,?\r\n");   // 13
    OpenTable t(d.file("t.dbf"));
    ImportReport report;
    // 1560 means that some lines were refused, not that the import was undone: the lines that fit
    // are in the table. Ten records are read, seven refused and three appended, and the blank line
    // is in none of these counts.
    EXPECT_EQ(t->import_csv(&t.ev, d.file("in.csv").c_str(), ImportOptions{}, &report), 1560);
    EXPECT_STREQ(t.ev.error_message(), ("7 of 10 lines of " + d.file("in.csv") + " not appended").c_str());
    EXPECT_EQ(report.lines, 10);
    EXPECT_EQ(report.appended, 3);
    struct Want {
        long line;
        const char* field;
        RefusalKind kind;
        const char* value;
    };
    // In file order, with one refusal per bad line. The value is the text as it stood in the file,
    // before rounding or padding: 1000.5, not 1000.50.
    const Want want[] = {{3, "AGE", RefusalKind::kNotANumber, "1x"},
                         {6, "AGE", RefusalKind::kNumberTooWide, "1000"},
                         {7, "PAY", RefusalKind::kNumberTooWide, "1000.5"},
                         {8, "BORN", RefusalKind::kBadDate, "20230229"},
                         {9, "BORN", RefusalKind::kBadDate, "2023-1-01"},
                         {10, "OK", RefusalKind::kBadLogical, "yes"},
                         {11, "NAME", RefusalKind::kTextTooLong, "ivanov"}};
    // Must stop the test on a mismatch, since the loop below indexes the refusals by the size of
    // want.
    ASSERT_EQ(report.refusals.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(report.refusals[i].line, want[i].line);
        EXPECT_EQ(report.refusals[i].field, want[i].field);
        EXPECT_EQ(report.refusals[i].kind, want[i].kind);
        EXPECT_EQ(report.refusals[i].value, want[i].value);
    }
    // 2.345 is rounded to the two decimals of PAY and right-justified to six bytes. A date of
    // eight zeros and a logical "?" pass the checks and are stored unchanged, while an empty date
    // or logical becomes blanks.
    EXPECT_EQ(rows(t, {"NAME", "AGE", "PAY", "BORN", "OK"}),
              (std::vector<std::string>{"ann  |  1|  2.35|20240229|Y", "c\r\ny |999|999.99|        | ",
                                        "jo   | -5| -0.50|00000000|?"}));
}

// Imports the same three lines three times into one table, so the records add up: one from the
// checked import, two more with truncate, three more as-is, six at the end. Each block closes its
// table before the next one opens it.
TEST(CheckedImport, DelimitedLinesTruncateAndAsIs) {
    dbftest::TempDir d;
    dbftest::write_table(d.file("t.dbf"), people());
    spit(d.file("in.txt"), "alpha;12\r\ntoolong;1\r\nb;x\r\n");
    {
        OpenTable t(d.file("t.dbf"));
        ImportReport report;
        // "toolong" has 7 bytes for a field of 5 and "x" is no number, so only the first line goes
        // in.
        EXPECT_EQ(t->import(&t.ev, d.file("in.txt").c_str(), ';', ImportOptions{}, &report), 1560);
        ASSERT_EQ(report.refusals.size(), 2u);
        EXPECT_EQ(report.refusals[0].line, 2);
        EXPECT_EQ(report.refusals[1].line, 3);
        EXPECT_EQ(rows(t, {"NAME", "AGE"}), (std::vector<std::string>{"alpha| 12"}));
    }
    {
        OpenTable t(d.file("t.dbf"));
        ImportOptions cut;
        // Truncation helps text only: "toolong" now goes in as "toolo", but "x" for AGE is still
        // refused.
        cut.truncate = true;
        ImportReport report;
        EXPECT_EQ(t->import(&t.ev, d.file("in.txt").c_str(), ';', cut, &report), 1560);
        ASSERT_EQ(report.refusals.size(), 1u);
        EXPECT_EQ(report.refusals[0].kind, RefusalKind::kNotANumber);
    }
    {
        // As-is is the base operations' import: every line goes in as read.
        OpenTable t(d.file("t.dbf"));
        ImportOptions as_is;
        as_is.as_is = true;
        ImportReport report;
        EXPECT_EQ(t->import(&t.ev, d.file("in.txt").c_str(), ';', as_is, &report), 0);
        EXPECT_TRUE(report.refusals.empty());
        // The last three rows are the as-is ones. The "x" that both checked imports refused now
        // sits in AGE, left-justified as "x  ", where the numbers are right-justified.
        EXPECT_EQ(rows(t, {"NAME", "AGE"}), (std::vector<std::string>{"alpha| 12", "alpha| 12", "toolo|  1",
                                                                      "alpha| 12", "toolo|  1", "b    |x  "}));
    }
}

TEST(CheckedImport, ARecordWriteRefusesOnlyItsLine) {
    dbftest::TempDir d;
    Table src;  // a memo column without memo file: a memo text refuses the record
    src.fields = dbftest::schema("NAME C 5, NOTE M");
    dbftest::write_table(d.file("t.dbf"), src);
    spit(d.file("in.txt"), "a,\nb,text\nc,\n");
    OpenTable t(d.file("t.dbf"));
    ImportReport report;
    EXPECT_EQ(t->import(&t.ev, d.file("in.txt").c_str(), ',', ImportOptions{}, &report), 1560);
    ASSERT_GE(report.refusals.size(), 1u);
    EXPECT_EQ(report.refusals[0].line, 2);
    EXPECT_EQ(report.refusals[0].kind, RefusalKind::kWriteRefused);
    // A refused write also carries the code of the error behind it; the test asks only that it is
    // not 0.
    EXPECT_NE(report.refusals[0].code, 0);
    // Each of the three lines has to end up either appended or refused, so that none is lost from
    // the report.
    EXPECT_EQ(report.appended + static_cast<long>(report.refusals.size()), 3);
}

TEST(PutChecked, ValuesAreStoredAsTheFieldHoldsThem) {
    dbftest::TempDir d;
    Table src = people();
    dbftest::write_table(d.file("t.dbf"), src);
    OpenTable t(d.file("t.dbf"));
    // With stored set, the put must succeed and kind is not looked at; the {} in those cases is
    // just a filler.
    struct Case {
        const char* field;
        const char* text;
        bool truncate;
        const char* stored;  // null: refused with `kind`
        RefusalKind kind;
    };
    // The cases sit on both sides of each limit. 999.994 rounds to 999.99 and fits six bytes,
    // while 999.995 rounds to 1000.00 and needs seven, so the width is judged after rounding. -99
    // fills AGE and -100 is one byte too long. 2000 is a leap year and 1900 is not, which decides
    // the two dates of 29 February. Blanks after "abcde" do not count towards its length, and a
    // lower-case "t" is stored as "T".
    const Case cases[] = {
        {"AGE", " 42 ", false, " 42", {}},
        {"AGE", "-99", false, "-99", {}},
        {"AGE", "", false, "   ", {}},
        {"AGE", "-100", false, nullptr, RefusalKind::kNumberTooWide},
        {"AGE", "4 2", false, nullptr, RefusalKind::kNotANumber},
        {"AGE", "1e3", false, nullptr, RefusalKind::kNotANumber},
        {"PAY", "999.994", false, "999.99", {}},
        {"PAY", "999.995", false, nullptr, RefusalKind::kNumberTooWide},
        {"PAY", ".5", false, "  0.50", {}},
        {"BORN", "2000-02-29", false, "20000229", {}},
        {"BORN", "19000229", false, nullptr, RefusalKind::kBadDate},
        {"BORN", "2024-13-01", false, nullptr, RefusalKind::kBadDate},
        {"BORN", "2024/01/01", false, nullptr, RefusalKind::kBadDate},
        {"BORN", "", false, "        ", {}},
        {"OK", "t", false, "T", {}},
        {"OK", "N", false, "N", {}},
        {"OK", "?", false, "?", {}},
        {"OK", "TRUE", false, nullptr, RefusalKind::kBadLogical},
        {"NAME", "abcde  ", false, "abcde", {}},
        {"NAME", "abcdef", false, nullptr, RefusalKind::kTextTooLong},
        {"NAME", "abcdef", true, "abcde", {}},
    };
    // The cases share one open table with no records, so each put replaces what an earlier case
    // left in the field.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + "=" + c.text);
        ImportOptions options;
        options.truncate = c.truncate;
        ImportRefusal refusal;
        const int16_t rc = t->put_checked(&t.ev, t.f(c.field), c.text, options, &refusal);
        if (c.stored) {
            EXPECT_EQ(rc, 0);
            const char* value = t.f(c.field)->get_buffer(&t.ev);  // the value, not yet written
            EXPECT_EQ(std::string(value ? value : ""), c.stored);
        } else {
            // The refusal must show in three places: the return code, the Environment's error code
            // and the ImportRefusal with its field and kind.
            EXPECT_EQ(rc, 1575);
            EXPECT_EQ(t.ev.error_code(), 1575);
            EXPECT_EQ(refusal.kind, c.kind);
            EXPECT_EQ(refusal.field, c.field);
        }
    }
}

TEST(Export, SkipDeletedLeavesOutDeletedRecords) {
    dbftest::TempDir d;
    Table src;
    src.fields = dbftest::schema("NAME C 3");
    src.records = {{"a"}, {"b"}, {"c"}};
    src.deleted = {false, true, false};
    dbftest::write_table(d.file("t.dbf"), src);
    OpenTable t(d.file("t.dbf"));
    ExportOptions options;
    options.skip_deleted = true;
    ASSERT_EQ(t->export_(&t.ev, d.file("o.txt").c_str(), ',', options), 0);
    ASSERT_EQ(t->export_csv(&t.ev, d.file("o.csv").c_str(), options), 0);
    std::ifstream txt(d.file("o.txt"), std::ios::binary), csv(d.file("o.csv"), std::ios::binary);
    // The delimited export keeps the padding and has no heading line; the CSV export trims the
    // values and starts with the field names. The deleted "b" is missing from both.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(txt), {}), "a  \r\nc  \r\n");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(csv), {}), "NAME\r\na\r\nc\r\n");
}

TEST(TypedViews, HeaderAnchorAndTagHeaderFields) {
    dbftest::TempDir d;
    Table src;
    src.fields = dbftest::schema("NAME C 10, AMOUNT N 8.2");
    // Each AMOUNT equals the number of its record, which the index walk below relies on.
    src.records = {{"x", "1"}, {"y", "2"}};
    src.production_flag = 0;
    // The header stores years counted from 1900, so 124 has to come back as 2024.
    src.year = 124;
    src.month = 11;
    src.day = 30;
    dbftest::write_table(d.file("t.dbf"), src);
    {
        OpenTable t(d.file("t.dbf"));
        const TableHeader h = t->header_fields();
        EXPECT_EQ(h.version, 0x03);
        EXPECT_EQ(h.year, 2024);
        EXPECT_EQ(h.month, 11);
        EXPECT_EQ(h.day, 30);
        EXPECT_EQ(h.record_count, 2u);
        // 32 bytes of file header, 32 for each of the two fields and the terminator make 97. The
        // record is 1 byte of deletion mark plus 10 plus 8, which gives 19.
        EXPECT_EQ(h.header_length, 32 * 3 + 1);
        EXPECT_EQ(h.record_length, 19);
        EXPECT_FALSE(h.production_index);
        ASSERT_EQ(t->createindex(&t.ev, d.file("a.ndx").c_str(), "AMOUNT"), 0);
        const NdxAnchor a = t->index_at(0)->anchor_fields();
        EXPECT_TRUE(a.numeric);
        // A numeric NDX key is an 8-byte double whatever the width of the field. An entry adds a
        // 4-byte block number and a 4-byte record number to it, which makes 16.
        EXPECT_EQ(a.key_length, 8);
        EXPECT_EQ(a.entry_size, 16);
        // Whole entries only: 509 / 16 is 31.
        EXPECT_EQ(a.keys_per_node, 509 / 16);
        EXPECT_FALSE(a.unique);
        // Block 0 holds the anchor. Two keys fit in a single node, so the root is block 1 and the
        // next free block is 2.
        EXPECT_EQ(a.root_block, 1u);
        EXPECT_EQ(a.next_block, 2u);
        // Counts the entries whose key equals their record number. Reaching 2 shows that the walk
        // visited both records and paired each key with its own record.
        int found = 0;
        EXPECT_EQ(t->index_at(0)->walk(
                      &t.ev,
                      [](void* ctx, const unsigned char* key, int32_t record) {
                          *static_cast<int*>(ctx) += ndx::numeric_key_value(key) == record ? 1 : 0;
                          return true;
                      },
                      &found),
                  0);
        EXPECT_EQ(found, 2);
    }
    // A table defined with the production index flag gets an MDX file.
    Environment ev;
    auto* name = som_new<zelcharacter>();
    name->define(&ev, "NAME", 12);
    zeldbf def;
    ASSERT_EQ(def.defineDBF(&ev, nullptr, d.file("p.dbf").c_str(), name), 0);
    // The flag goes in after defineDBF and before DBFdefined finishes the table. header_fields
    // already shows it at this point.
    def.set_production_index_flag(true);
    EXPECT_TRUE(def.header_fields().production_index);
    ASSERT_EQ(def.DBFdefined(&ev), 0);
    def.Close(&ev);
    OpenTable p(d.file("p.dbf"));
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(p->add_tag(&p.ev, "NAME", "NAME"), 0);
    // index_at gives the general index type; the cast yields null if the index is not an mdx,
    // hence the assertion before tag is used.
    auto* tag = dynamic_cast<mdx*>(p->index_at(0));
    ASSERT_NE(tag, nullptr);
    const MdxTagHeader h = tag->tag_header();
    EXPECT_EQ(h.key_type, 'C');
    EXPECT_EQ(h.key_length, 12);
    // The 12 key bytes plus a 4-byte number in front of them.
    EXPECT_EQ(h.item_length, 16);
    EXPECT_FALSE(h.unique);
    EXPECT_GT(h.root_block, 0u);
}

// An import whose record write fails reports no line as appended that the
// table does not hold.
TEST(CheckedImport, AFailedWriteIsNotReportedAsAppended) {
    dbftest::TempDir d;
    dbftest::write_table(d.file("t.dbf"), people());
    spit(d.file("in.csv"), "NAME,AGE,PAY,BORN,OK\r\nann,1,,,\r\nbob,2,,,\r\n");
    OpenTable t(d.file("t.dbf"));
    ImportReport report;
    // Installed after the table is open, so that only the writes of the import meet the full disk.
    // Unlike FailNth, it fails every write, and it lets the other operations through.
    zel::io::set_fault_hook(
        [](zel::io::Op op, void*) {
            zel::io::Fault f;
            if (op == zel::io::Op::write) f.error = ENOSPC;
            return f;
        },
        nullptr);
    const int16_t rc = t->import_csv(&t.ev, d.file("in.csv").c_str(), ImportOptions{}, &report);
    // The hook is not tied to this table, so it is taken out straight after the import; left in,
    // it would fail the writes of later tests.
    zel::io::set_fault_hook(nullptr, nullptr);
    EXPECT_NE(rc, 0);
    // Both lines count as read although neither reached the table.
    EXPECT_EQ(report.lines, 2);
    // Compares the report with the table itself; the next line then fixes the number, as two equal
    // but wrong counts would pass here.
    EXPECT_EQ(report.appended, t->_get_record_count(&t.ev));
    EXPECT_EQ(report.appended, 0);
}

// The refusals of whole lines and the line limit, in both formats, checked
// and as-is; fields a checked line leaves out are blank.
TEST(CheckedImport, LineRefusalsAndTheLineLimit) {
    using K = RefusalKind;
    struct Want {
        long line;
        const char* field;
        K kind;
        // A std::string, because some refused values contain a NUL byte, at which a C string would
        // end.
        std::string value;
    };
    struct Case {
        const char* label;
        bool csv, as_is;
        size_t max_line;  // 0: the default
        std::string input;
        std::vector<Want> refusals;
        std::vector<std::string> rows;  // NAME|AGE|NOTE
    };
    using namespace std::string_literals;
    const std::string x100(100, 'x');
    // The inputs with \0 need the s suffix, or they would end at the first NUL. A single empty
    // value after the last field, as in "cy;3;o;", is no excess; "x;y" is, and is reported joined
    // by the delimiter under no field name. A NUL byte is refused in NAME and AGE but kept in a
    // memo. In the last case the NUL lies beyond the 256 bytes kept, and it is reported rather
    // than the excess length. The line limit holds for as-is imports too.
    const Case cases[] = {
        {"values beyond the fields", false, false, 0, "ann;1;m\r\nbob;2;n;x;y\r\ncy;3;o;\r\n",
         {{2, "", K::kTooManyValues, "x;y"}}, {"ann  |  1|m", "cy   |  3|o"}},
        {"values beyond the fields, as-is", false, true, 0, "ann;1;m\r\nbob;2;n;x;y\r\ncy;3;o;\r\n", {},
         {"ann  |  1|m", "bob  |  2|n", "cy   |  3|o"}},
        {"NUL bytes", false, false, 0, "ann;1;m\r\nb\0b;2;n\r\ncy;3\0;o\r\ndi;4;p\0q\r\n"s,
         {{2, "NAME", K::kNulByte, "b\0b"s}, {3, "AGE", K::kNulByte, "3\0"s}},
         {"ann  |  1|m", "di   |  4|p\0q"s}},
        {"fields left out are blank", false, false, 0, "ann;1;m\r\nbob\r\ncy;;\r\n", {},
         {"ann  |  1|m", "bob  |   |", "cy   |   |"}},
        {"fields left out keep the last line's values, as-is", false, true, 0, "ann;1;m\r\nbob\r\n", {},
         {"ann  |  1|m", "bob  |  1|m"}},
        {"CSV: open quote", true, false, 0, "NAME,AGE,NOTE\r\nann,1,m\r\nbob,2,\"open\r\nrest\r\n",
         {{3, "NOTE", K::kOpenQuote, "open\r\nrest\r\n"}}, {"ann  |  1|m"}},
        {"CSV: open quote, as-is", true, true, 0, "NAME,AGE,NOTE\r\nann,1,m\r\nbob,2,\"open\r\nrest\r\n", {},
         {"ann  |  1|m", "bob  |  2|open\r\nrest\r\n"}},
        {"CSV: values beyond the header", true, false, 0, "NAME,AGE\r\nann,1,x,y\r\nbob,2,\r\n",
         {{2, "", K::kTooManyValues, "x,y"}}, {"bob  |  2|"}},
        {"CSV: values beyond the header, as-is", true, true, 0, "NAME,AGE\r\nann,1,x,y\r\nbob,2,\r\n", {},
         {"ann  |  1|", "bob  |  2|"}},
        {"CSV: NUL byte", true, false, 0, "NAME,AGE\r\na\0,1\r\nb,2\r\n"s, {{2, "NAME", K::kNulByte, "a\0"s}},
         {"b    |  2|"}},
        // 16 bytes with the line end fit; 17 stop the import, the rest unread.
        {"line limit", false, false, 16, "ann;1;m\r\nabcde;123;memo\r\nabcde;123;memo2\r\ncy;3;o\r\n",
         {{3, "", K::kLineTooLong, ""}}, {"ann  |  1|m", "abcde|123|memo"}},
        {"line limit, as-is", false, true, 16, "ann;1;m\r\nabcde;123;memo2\r\ncy;3;o\r\n",
         {{2, "", K::kLineTooLong, ""}}, {"ann  |  1|m"}},
        {"CSV: line limit under an open quote", true, false, 32, "NAME,AGE\r\nann,1\r\n\"" + x100 + "\r\nb,2\r\n",
         {{3, "", K::kLineTooLong, ""}}, {"ann  |  1|"}},
        {"CSV: line limit in the header", true, false, 8, "NAME,AGE,NOTE\r\nann,1\r\n",
         {{1, "", K::kLineTooLong, ""}}, {}},
        {"a refusal keeps 256 bytes of the value", false, false, 0, std::string(300, 'n') + "\0;1\r\n"s,
         {{1, "NAME", K::kNulByte, std::string(256, 'n')}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        dbftest::TempDir d;
        Table src;
        src.version = 0x83;
        src.fields = dbftest::schema("NAME C 5, AGE N 3, NOTE M");
        dbftest::write_table(d.file("t.dbf"), src);
        // A memo file with no memos is a single header block naming block 1 as the next free one.
        // It has to exist before the table is opened, so that the import can append memo text.
        dbftest::write_dbt3(d.file("t.dbt"), {});
        spit(d.file("in"), c.input);
        OpenTable t(d.file("t.dbf"));
        ASSERT_EQ(t.rc, 0);
        ImportOptions options;
        options.as_is = c.as_is;
        options.max_line_bytes = c.max_line;
        ImportReport report;
        const std::string in = d.file("in");
        const int16_t rc = c.csv ? t->import_csv(&t.ev, in.c_str(), options, &report)
                                 : t->import(&t.ev, in.c_str(), ';', options, &report);
        EXPECT_EQ(rc, c.refusals.empty() ? 0 : 1560);
        // A line over the limit ends the import, so it can only be the last refusal of a case.
        const bool stopped = !c.refusals.empty() && c.refusals.back().kind == K::kLineTooLong;
        if (stopped) {
            const std::string want = "Line " + std::to_string(c.refusals.back().line) + " of " + in +
                                     " is longer than " + std::to_string(c.max_line) + " bytes: import stopped";
            // Only the start of the message is compared, so more text may follow; a null message
            // is taken as empty and fails the comparison.
            EXPECT_EQ(std::string(t.ev.error_message() ? t.ev.error_message() : "").substr(0, want.size()), want);
        }
        ASSERT_EQ(report.refusals.size(), c.refusals.size());
        for (size_t i = 0; i < c.refusals.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(report.refusals[i].line, c.refusals[i].line);
            EXPECT_EQ(report.refusals[i].field, c.refusals[i].field);
            EXPECT_EQ(report.refusals[i].kind, c.refusals[i].kind);
            EXPECT_EQ(report.refusals[i].value, c.refusals[i].value);
        }
        EXPECT_EQ(report.appended, static_cast<long>(c.rows.size()));
        // The line that broke the limit counts as read, and the lines after it do not: the first
        // limit case has two rows and one refusal, so 3, although its input has four lines. A
        // header that is too long counts the same way.
        EXPECT_EQ(report.lines, static_cast<long>(c.rows.size() + c.refusals.size()));
        std::vector<std::string> got;
        for (int32_t r = 1; r <= t->_get_record_count(&t.ev); ++r) {
            EXPECT_EQ(t->GoTo(&t.ev, r), 0);
            // rows() would end a memo at its first NUL, so NOTE is read here with its length,
            // which keeps "p\0q" whole. A null buffer stands for an empty memo, and its length is
            // then not asked for.
            auto* memo = static_cast<zelmemo*>(t.f("NOTE"));
            const char* text = memo->get_buffer(&t.ev);
            got.push_back(t.get("NAME") + "|" + t.get("AGE") + "|" +
                          std::string(text ? text : "", text ? static_cast<size_t>(memo->get_memo_length(&t.ev)) : 0));
        }
        EXPECT_EQ(got, c.rows);
    }
}
