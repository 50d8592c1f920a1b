// The bulk append and the table sort's gathering of its output: files byte
// for byte as the record-at-a-time paths make them.
#include <algorithm>
#include <fstream>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "table/sort_gather.h"
#include "util/float_fixed.h"
#include "test_util.h"
#include <zeldbf/cxx.hpp>

using namespace zel;
using dbftest::Table;
using testutil::OpenTable;

namespace {

// Record i of the appends: a name that repeats, a number and a memo text
// (for tables with a memo column; the field keeps the text's address until
// the record is written).
void put_record(OpenTable& t, int i, bool memo) {
    // The list is static because the memo field holds only an address, which must outlive this
    // call. A later call that grows the list may move the strings, so the callers write or stage
    // each record before they put the next one.
    static std::vector<std::string> texts;
    while (texts.size() <= static_cast<size_t>(i)) texts.push_back("memo " + std::to_string(texts.size()));
    t.f("NAME")->put(&t.ev, ("name " + std::to_string(i % 97)).c_str());
    // The cast is unchecked, so each layout used here has to declare NUM as a numeric column and
    // NOTE as a memo.
    static_cast<zelnumeric*>(t.f("NUM"))->put_long(&t.ev, i);
    if (memo) {
        std::string& text = texts[static_cast<size_t>(i)];
        static_cast<zelmemo*>(t.f("NOTE"))->set_buffer_bytes(&t.ev, text.data(), static_cast<int32_t>(text.size()));
    }
}

// One table format to run the appends on. The version byte also decides which empty memo file
// make_empty puts beside the table: 0x83 and 0x8B each get their own kind, 0x03 gets none.
struct Layout {
    unsigned char version;
    const char* fields;
};

// Writes a table with columns but no records, so whatever a test finds in it later came from the
// append path under test.
void make_empty(const dbftest::TempDir& d, const std::string& name, const Layout& l) {
    Table t;
    t.version = l.version;
    t.fields = dbftest::schema(l.fields);
    // 90 bytes a record: a run of 15,000 records is written in two pieces.
    dbftest::write_table(d.file(name + ".dbf"), t);
    if (l.version == 0x83) dbftest::write_dbt3(d.file(name + ".dbt"), {});
    if (l.version == 0x8B) dbftest::write_dbt4(d.file(name + ".dbt"), {});
}

}  // namespace

// The same 15,009 records go into one.dbf through Write alone and into bulk.dbf through
// stage_record and append_batch, and the files are then compared whole.
TEST(BulkAppend, SameFilesAsWriteOneRecordAtATime) {
    const Layout layouts[] = {{0x03, "NAME C 60, NUM N 9"}, {0x83, "NAME C 60, NUM N 9, NOTE M"},
                              {0x8B, "NAME C 60, NUM N 9, NOTE M"}};
    for (const Layout& l : layouts) {
        SCOPED_TRACE(static_cast<int>(l.version));
        dbftest::TempDir d;
        const bool memo = l.version != 0x03;
        make_empty(d, "one", l);
        make_empty(d, "bulk", l);
        // Runs of 1, 7 and 15,000 records (more than one piece), then a Write.
        const int runs[] = {1, 7, 15000};
        {
            OpenTable t(d.file("one.dbf"));
            // The sum mirrors the other table: the three runs, then the one record that is written
            // singly at the end.
            for (int i = 0; i < 1 + 7 + 15000 + 1; ++i) {
                put_record(t, i, memo);
                ASSERT_EQ(t->Write(&t.ev), 0);
            }
        }
        {
            OpenTable t(d.file("bulk.dbf"));
            ASSERT_EQ(t.rc, 0);
            // The counter runs on across the runs and is 1, 8 and 15,008 after them, so record i
            // has the same content in both tables.
            int i = 0;
            for (int run : runs) {
                std::vector<char> records;
                for (int k = 0; k < run; ++k, ++i) {
                    put_record(t, i, memo);
                    ASSERT_EQ(t->stage_record(&t.ev, records), 0);
                }
                // Staged records lie end to end with no gaps, each record_length bytes long.
                // append_batch is given their number, not their size in bytes.
                ASSERT_EQ(records.size(), static_cast<size_t>(run) * t->header_fields().record_length);
                ASSERT_EQ(t->append_batch(&t.ev, records.data(), static_cast<uint32_t>(run)), 0);
                // A batch leaves the table on its last record. As i was already moved past that
                // record, it equals both the record number and the count, for example 8 after the
                // second run.
                EXPECT_EQ(t->_get_current_record(&t.ev), i);
                EXPECT_EQ(t->_get_record_count(&t.ev), i);
                // The last record put had index i - 1: after the second run that is 7, so NAME
                // reads "name 7" filled with blanks to the column's 60 characters.
                std::string shown = "name " + std::to_string((i - 1) % 97);
                shown.resize(60, ' ');
                EXPECT_EQ(t.get("NAME"), shown);
            }
            // A single Write after the batches shows that the record-at-a-time path carries on
            // correctly from the state a batch leaves behind.
            put_record(t, i, memo);
            ASSERT_EQ(t->Write(&t.ev), 0);
        }
        // Both tables went out of scope above, so the files are compared only after their objects
        // are gone, not while a header may still be due.
        EXPECT_EQ(dbftest::read_file(d.file("bulk.dbf")), dbftest::read_file(d.file("one.dbf")));
        if (memo) {
            // Equal memo files mean that staging stored the texts in the same order and at the
            // same places as Write did.
            EXPECT_EQ(dbftest::read_file(d.file("bulk.dbt")), dbftest::read_file(d.file("one.dbt")));
        }
    }
}

TEST(BulkAppend, RawRecordsKeepTheirFlagAndIndexesFollowThem) {
    const Layout l{0x03, "NAME C 60, NUM N 9"};
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "exclusive");
        dbftest::TempDir d;
        make_empty(d, "a", l);
        make_empty(d, "b", l);
        // The same records, one deleted, by Write + Delete and by one batch.
        std::vector<char> records;
        // Table a is filled record by record. Only the pass for b fills the staging buffer, which
        // must start empty for the offsets used below to hold.
        for (const std::string name : {"a", "b"}) {
            OpenTable t(d.file(name + ".dbf"));
            t->set_shared(shared);
            // The index is made while the table is empty, so each key in it has to come from the
            // appends themselves.
            ASSERT_EQ(t->createindex(&t.ev, d.file(name + ".ndx").c_str(), "NAME"), 0);
            for (int i = 0; i < 300; ++i) {
                // 37 and 300 share no factor, so each number from 0 to 299 comes up once, out of
                // order (0, 37, 74 and so on). The names repeat, 0, 97, 194 and 291 all giving
                // "name 0", so the index also gets equal keys.
                put_record(t, (i * 37) % 300, false);
                if (name == "a") {
                    ASSERT_EQ(t->Write(&t.ev), 0);
                    if (i == 5) {
                        // Delete acts on the current record, which is the one just written: the
                        // sixth.
                        ASSERT_EQ(t->Delete(&t.ev), 0);
                    }
                } else {
                    ASSERT_EQ(t->stage_record(&t.ev, records), 0);
                }
            }
            if (name == "b") {
                // A record's first byte is its deletion flag. Five whole records precede this
                // offset, so the mark lands on the sixth record, the one that Delete marked in
                // table a.
                records[5 * t->header_fields().record_length] = '*';
                ASSERT_EQ(t->append_batch(&t.ev, records.data(), 300), 0);
                EXPECT_EQ(t->_get_current_record(&t.ev), 300);
            }
        }
        auto a = dbftest::read_file(d.file("a.dbf"));
        auto b = dbftest::read_file(d.file("b.dbf"));
        EXPECT_EQ(a, b);
        // Byte equality asks for more than the same entries: the keys must also sit in the same
        // pages in the same order.
        EXPECT_EQ(dbftest::read_file(d.file("a.ndx")), dbftest::read_file(d.file("b.ndx")));
    }
}

// Each refused call must return its own code and leave both the caller's buffer and the table's
// records as they were.
TEST(BulkAppend, Refusals) {
    const Layout l{0x03, "NAME C 60, NUM N 9"};
    dbftest::TempDir d;
    make_empty(d, "t", l);
    const auto before = dbftest::read_file(d.file("t.dbf"));
    std::vector<char> records(90, ' ');
    {
        zel::Environment ev;
        zel::zeldbf closed;
        EXPECT_EQ(closed.append_batch(&ev, records.data(), 1), codes::kNotOpen);
        EXPECT_EQ(closed.stage_record(&ev, records), codes::kNotOpen);
    }
    {
        zel::Environment ev;
        zel::zeldbf t;
        // The mode is set before Open, so the table is read-only from the start.
        t.set_read_only(true);
        ASSERT_EQ(t.Open(&ev, d.file("t.dbf").c_str()), 0);
        EXPECT_EQ(t.append_batch(&ev, records.data(), 1), codes::kReadOnly);
        EXPECT_EQ(t.stage_record(&ev, records), codes::kReadOnly);
        // A refused stage_record must not have added anything to the buffer, not even a partial
        // record.
        EXPECT_EQ(records.size(), 90u);
        t.Close(&ev);
    }
    {
        OpenTable t(d.file("t.dbf"));
        // A batch of no records succeeds and does nothing, while a null buffer with a count of one
        // is refused. The record count stays 0 after both.
        EXPECT_EQ(t->append_batch(&t.ev, records.data(), 0), 0);
        EXPECT_EQ(t->append_batch(&t.ev, nullptr, 1), codes::kRecordWriteFailed);
        EXPECT_EQ(t->_get_record_count(&t.ev), 0);
    }
    // Close writes the header (with today's date): the rest is as it was.
    auto after = dbftest::read_file(d.file("t.dbf"));
    // The sizes have to match first, because std::equal below takes its length from the first file
    // alone.
    ASSERT_EQ(after.size(), before.size());
    // The date of last update is in bytes 1 to 3, so the comparison starts at byte 4, where the
    // record count begins.
    EXPECT_TRUE(std::equal(after.begin() + 4, after.end(), before.begin() + 4));
}

// ---- sort: the output gathered in parts -------------------------------------------------------
TEST(Sort, OutputGatheredInPartsIsTheSameFileAndInKeyOrder) {
    dbftest::TempDir d;
    Table src;
    src.fields = dbftest::schema("NAME C 12, NUM N 5, K C 3");
    std::mt19937 rng(7);
    const int n = 2500;
    for (int i = 0; i < n; ++i) {
        // Names share their first 4 bytes; many are equal; K is short.
        std::string name = "same" + std::to_string(rng() % 400);
        // These records are tied on the shortest name, which is also a prefix of the others, so
        // blank filling decides their place.
        if (i % 11 == 0) name = "same";
        const std::string amount = std::to_string(static_cast<int>(rng() % 50) - 20);
        const auto letter = static_cast<char>('a' + rng() % 3);
        src.records.push_back({name, amount, std::string(1, letter)});
        // Sorting keeps deleted records: the expected output below holds all 2,500, flags
        // included.
        src.deleted.push_back(i % 13 == 0);
    }
    dbftest::write_table(d.file("s.dbf"), src);
    const auto file = dbftest::read_file(d.file("s.dbf"));
    const size_t header = dbftest::le16(file, 8), length = dbftest::le16(file, 10);
    // Record numbers start at 1. The string returned includes the flag byte, so column offsets
    // within it start at 1 too.
    auto record = [&](int r) { return std::string(reinterpret_cast<const char*>(file.data()) + header + length * (r - 1), length); };
    // A sort expression with the record bytes it stands for. After the flag byte, NAME is at 1,
    // NUM at 1 + 12 = 13 and K at 13 + 5 = 18.
    struct Case {
        const char* keys;
        std::vector<std::pair<size_t, size_t>> parts;  // offset, length
        std::vector<bool> descending;
    };
    const Case cases[] = {{"NAME", {{1, 12}}, {false}},
                          {"-NUM+NAME", {{13, 5}, {1, 12}}, {true, false}},
                          {"K", {{18, 3}}, {false}},
                          {"-K", {{18, 3}}, {true}}};
    const size_t saved = sort_gather_budget();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        // The expected order: the key bytes (descending ones complemented),
        // equal keys in record order.
        std::vector<int> order(n);
        std::iota(order.begin(), order.end(), 1);
        // (std::string compares its bytes as unsigned char, as memcmp does.)
        std::vector<std::string> keys(n + 1);
        for (int r = 1; r <= n; ++r) {
            const std::string rec = record(r);
            for (size_t p = 0; p < c.parts.size(); ++p)
                for (size_t i = 0; i < c.parts[p].second; ++i) {
                    unsigned char b = static_cast<unsigned char>(rec[c.parts[p].first + i]);
                    // A descending byte is negated modulo 256, which reverses the order: a blank
                    // (32) becomes 224 and '9' (57) becomes 199, so the blank now sorts after the
                    // digit. NUM is thus ranked by the bytes of its text, not by its value.
                    keys[r].push_back(static_cast<char>(c.descending[p] ? static_cast<unsigned char>(256 - b) : b));
                }
        }
        // The list starts in record order and the sort is stable, so equal keys stay in that
        // order.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return keys[a] < keys[b]; });
        std::string expected;
        for (int r : order) expected += record(r);
        // The end-of-file mark follows the last record.
        expected.push_back(0x1A);
        // One part, parts of 100 records, parts of one record: the same file.
        std::vector<unsigned char> first;
        // A record is 1 + 12 + 5 + 3 = 21 bytes, so all 52,500 bytes fit the first budget, the
        // second makes 25 parts of 2,100 bytes, and the third is smaller than one record.
        for (size_t budget : {size_t{64} << 20, 100 * length, size_t{1}}) {
            SCOPED_TRACE(budget);
            set_sort_gather_budget(budget);
            OpenTable t(d.file("s.dbf"));
            // The output of the round before is removed, so a sort that wrote nothing could not
            // pass on an old file.
            std::remove(d.file("o.dbf").c_str());
            ASSERT_EQ(t->sort(&t.ev, d.file("o.dbf").c_str(), c.keys), 0);
            auto got = dbftest::read_file(d.file("o.dbf"));
            ASSERT_EQ(got.size(), header + expected.size());
            EXPECT_EQ(dbftest::le32(got, 4), static_cast<uint32_t>(n));
            EXPECT_TRUE(std::string(got.begin() + static_cast<long>(header), got.end()) == expected);
            // The same header too, but for the date of the last update
            // (closing the source may set it to today).
            std::fill(got.begin() + 1, got.begin() + 4, 0);
            // The first budget's file becomes the reference for the other two.
            if (first.empty()) first = got;
            EXPECT_EQ(got, first);
        }
    }
    // The budget is shared by the whole process, so later tests need the old value back.
    set_sort_gather_budget(saved);
}

// ---- put_float's text: the integer path against to_chars --------------------------------------

TEST(FloatFixed, SameTextAsToChars) {
    std::mt19937 rng(3);
    // Signed zeros, exact ties such as 0.125 at two decimals, near ties such as 1.005, which
    // binary cannot hold exactly, and the ends of the float range.
    std::vector<float> values = {0.0f, -0.0f, 0.5f, 1.5f, 2.5f, -2.5f, 0.125f, 0.375f, -0.001f, 1e-7f, 16777216.0f,
                                 3.4e38f, -3.4e38f, 1e-38f, 99999.99f, 0.005f, 0.015f, 1.005f};
    for (int i = 0; i < 20000; ++i) {
        auto bits = static_cast<uint32_t>(rng());
        float f;
        // Random bit patterns reach all exponents evenly, but some are infinities or NaNs, which
        // are left out. The line after them adds everyday amounts from -1000.000 to 999.999.
        std::memcpy(&f, &bits, sizeof f);
        if (std::isfinite(f)) values.push_back(f);
        values.push_back(static_cast<float>(static_cast<int>(rng() % 2000000) - 1000000) / 1000.0f);
    }
    for (int decimals = 0; decimals <= 15; ++decimals)
        for (float f : values) {
            // The longest text is far shorter: a sign, 39 digits, the point and 15 decimals make
            // 56 characters.
            char a[700], b[700];
            auto ra = util::float_fixed(f, decimals, a, sizeof a);
            auto rb = std::to_chars(b, b + sizeof b, static_cast<double>(f), std::chars_format::fixed, decimals);
            // Neither buffer is terminated by a zero, so each text ends at the returned pointer.
            ASSERT_EQ(std::string(a, ra.ptr), std::string(b, rb.ptr)) << f << " with " << decimals << " decimals";
        }
}

// ---- zel::cxx's bulk path ---------------------------------------------------------------------
TEST(BulkAppend, CxxAppendAllWritesTheFilesAppendWrites) {
    dbftest::TempDir d;
    // BORN is never given a value in the rows, so both paths must also agree on how an unset
    // column is stored.
    const std::vector<cxx::Column> columns = {{"NAME", 'C', 20}, {"AMT", 'N', 10, 2}, {"BORN", 'D'}, {"NOTE", 'M'}};
    std::vector<std::vector<cxx::FieldValue>> rows;
    for (int i = 0; i < 70000; ++i)
        rows.push_back({{"NAME", "row " + std::to_string(i)}, {"AMT", i / 4.0}, {"NOTE", i % 3 ? "" : "memo " + std::to_string(i)}});
    {
        cxx::Table one = cxx::Table::create(d.file("one.dbf"), columns);
        for (const auto& row : rows) one.append(row);
        one.close();
        cxx::Table all = cxx::Table::create(d.file("all.dbf"), columns);
        // The result is the number of the first record appended, hence 1 here, 0 for an empty list
        // and 70,001 for the single row after it.
        EXPECT_EQ(all.append_all(rows), 1u);
        EXPECT_EQ(all.append_all({}), 0u);
        EXPECT_EQ(all.append_all({rows[0]}), 70001u);
        all.close();
        one = cxx::Table::open(d.file("one.dbf"));
        // This gives the first table the same 70,001st row, appended after a reopen.
        one.append(rows[0]);
        one.close();
    }
    EXPECT_EQ(dbftest::read_file(d.file("all.dbf")), dbftest::read_file(d.file("one.dbf")));
    EXPECT_EQ(dbftest::read_file(d.file("all.dbt")), dbftest::read_file(d.file("one.dbt")));
    // A refused row: the rows before it are in the table, the refusal is thrown.
    cxx::Table t = cxx::Table::create(d.file("r.dbf"), columns);
    std::vector<std::vector<cxx::FieldValue>> some(rows.begin(), rows.begin() + 5);
    // Thirty characters do not fit the 20 of NAME. The valid row after it must not be appended
    // either, which the size of 5 at the end shows.
    some.push_back({{"NAME", std::string(30, 'x')}});
    some.push_back(rows[6]);
    try {
        t.append_all(some);
        ADD_FAILURE() << "a name too long was taken";
    } catch (const cxx::Error& e) {
        EXPECT_EQ(e.code(), codes::kValueRefused);
    }
    EXPECT_EQ(t.size(), 5u);
}

// ---- export --sql: the COPY text written straight from the record -----------------------------
// Every value as the general writer gives it: sql_value, then COPY's text format.
std::string copy_text_of(const SqlValue& v) {
    switch (v.kind) {
        // Null is written as a bare \N. A real backslash in a text is doubled below, so the two
        // cannot be confused.
        case SqlValue::Null: return "\\N";
        case SqlValue::Integer: return std::to_string(v.integer);
        case SqlValue::Boolean: return v.integer ? "t" : "f";
        case SqlValue::Text: {
            std::string out;
            for (char c : v.text) {
                if (c == '\\') out += "\\\\";
                else if (c == '\t') out += "\\t";
                else if (c == '\n') out += "\\n";
                else if (c == '\r') out += "\\r";
                else out.push_back(c);
            }
            return out;
        }
        case SqlValue::Decimal:
        case SqlValue::Date: return v.text;
        default: ADD_FAILURE() << "unexpected kind " << static_cast<int>(v.kind); return "";
    }
}

TEST(SqlExport, CopyRowsAsTheGeneralWriterGivesThem) {
    // The string with a zero byte is built with its length, since a plain literal would end at
    // that byte.
    const std::vector<std::string> text = {"plain", "a\\b", "tab\tx", "nl\nx", "cr\rx", std::string("nul\0xy", 6), "\x7f", "caf\xe9",
                                           "", "ends  ", "twelve chars", "\x01\x1f"};
    const std::vector<std::string> small = {"   123", "  -007", "    +5", "    -0", "   12.", "   1e3", "", "  abc ", "999999",
                                            std::string("\0\0  12", 6), "-", "+", "  - 5"};
    const std::vector<std::string> big = {"123456789012", "-99999999999", " 00000000001", "", "     3000000000", "12 3"};
    const std::vector<std::string> decimal = {"   -123.45", "      0.50", "        .5", "        5.", "     -0.00", "     +1.25",
                                              "  12345678", " 123456789", "     1e2", "", "  .", "1.2.3"};
    const std::vector<std::string> dates = {"20240229", "20230229", "00000000", "", "2024 101", "19991231", "00010101", "99991331"};
    const std::vector<std::string> logicals = {"T", "t", "Y", "y", "F", "f", "N", "n", "?", "", "x"};
    // For 0 the table's own code page setting is left alone. The byte 0xE9 is a different letter
    // in 1252 and 866, so the choice shows in the output.
    for (int codepage : {0, 1252, 866}) {
        SCOPED_TRACE(codepage);
        dbftest::TempDir d;
        Table src;
        src.fields = dbftest::schema("T C 12, S N 6, B N 15, A N 10.2, W D, L L");
        // The longest list has 13 values, so 60 records use each value at least four times, and
        // lists of different lengths meet in changing combinations.
        for (size_t i = 0; i < 60; ++i)
            src.records.push_back({text[i % text.size()], small[i % small.size()], big[i % big.size()],
                                   decimal[i % decimal.size()], dates[i % dates.size()], logicals[i % logicals.size()]});
        dbftest::write_table(d.file("c.dbf"), src);
        OpenTable t(d.file("c.dbf"));
        if (codepage != 0) t->set_codepage(codepage);
        std::vector<SqlColumn> columns;
        ASSERT_EQ(sql_columns(&t.ev, *t.table, columns, false), 0);
        std::vector<std::string> expected;
        SqlValue v;
        for (int32_t r = 1; r <= 60; ++r) {
            ASSERT_EQ(t->GoTo(&t.ev, r), 0);
            std::string row;
            for (size_t c = 0; c < columns.size(); ++c) {
                sql_value(&t.ev, *t.table, columns[c], v);
                row += (c > 0 ? "\t" : "") + copy_text_of(v);
            }
            expected.push_back(row);
        }
        ASSERT_EQ(export_sql(&t.ev, *t.table, d.file("c.sql").c_str(), SqlExportOptions{}, nullptr), 0);
        std::ifstream in(d.file("c.sql"), std::ios::binary);
        std::string line;
        // Skips whatever precedes the COPY statement; the data rows start on the next line.
        while (std::getline(in, line) && line.rfind("COPY ", 0) != 0) {}
        for (const std::string& want : expected) {
            // One line is one record even where a text holds a newline, because that newline was
            // escaped.
            ASSERT_TRUE(std::getline(in, line));
            EXPECT_EQ(line, want);
        }
        ASSERT_TRUE(std::getline(in, line));
        // The end mark right after the last expected row shows that no further rows were written.
        EXPECT_EQ(line, "\\.");
    }
}
