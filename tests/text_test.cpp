// Code pages (the language driver table, conversions, get_text/put_text) and
// FoxPro / Visual FoxPro tables (typed columns, null flags, FPT memo files).
#include <cstring>
#include <string>
#include <vector>

#include "io/coding.h"
#include "test_util.h"
#include "zeldbf/codepage.h"
#include "zeldbf/sql.h"

using namespace zel;
using dbftest::Table;
using testutil::OpenTable;

namespace {

// Checks text conversion and FoxPro columns end to end: tests build table files byte by byte, open
// them through OpenTable, and compare decoded values with the raw bytes on disk. write_vfp lays
// out a table and its memo file, and fox_record, le32, le64 and dbl encode the values for its
// records. Where a test rereads its files after a change, the change is made in an inner scope, so
// that the table object is gone first. text_of reads from the current record, so a GoTo has to
// come before it.
std::string bytes(const std::vector<unsigned char>& b, size_t at, size_t n) { return testutil::bytes_at(b, at, n); }

// A Visual FoxPro column: name, letter, length, decimals, descriptor flags.
struct FoxColumn {
    // At most 10 characters: the type byte sits at offset 11 of the descriptor, and the byte
    // before it has to stay zero to end the name.
    const char* name;
    char type;
    int length;
    int decimals;
    // 0x02 marks a column that may be null, as QTY in kFoxColumns.
    unsigned char flags;
};

// A Visual FoxPro table (version 0x30 with the 263-byte backlink) holding
// `records` (each the bytes after the deletion flag), language driver
// `driver`, and, when `memos` is not empty, an .fpt memo file of 64-byte
// blocks holding them as text memos from block 8 on (one block each).
void write_vfp(const std::string& dbf, const std::vector<FoxColumn>& columns,
               const std::vector<std::string>& records, unsigned char driver = 0x03,
               const std::vector<std::string>& memos = {}, unsigned char version = 0x30) {
    // 0xF5 is the FoxPro 2 layout: no backlink area after the descriptors and no memo flag in
    // header byte 28.
    const bool vfp = version != 0xF5;
    // Starts at 1 for the deletion flag in front of each record's columns.
    size_t rec_length = 1;
    for (const FoxColumn& c : columns) rec_length += static_cast<size_t>(c.length);
    // Fixed header, one 32-byte descriptor per column, the terminator and the backlink. The eight
    // columns of kFoxColumns give 32 + 256 + 1 + 263 = 552.
    const size_t header_length = 32 + 32 * columns.size() + 1 + (vfp ? 263 : 0);
    std::vector<unsigned char> b(header_length, 0);
    b[0] = version;
    // A fixed update date, the year counted from 1900, keeps the file the same on whatever day the
    // test runs.
    b[1] = 126, b[2] = 1, b[3] = 2;
    io::encode_u32(b.data() + 4, static_cast<uint32_t>(records.size()));
    io::encode_u16(b.data() + 8, static_cast<uint16_t>(header_length));
    io::encode_u16(b.data() + 10, static_cast<uint16_t>(rec_length));
    b[28] = memos.empty() || !vfp ? 0 : 0x02;
    b[29] = driver;
    // Column offsets count the deletion flag, so the first column is at 1. In kFoxColumns, NAME is
    // at 1, CNT at 9 and AMT at 13.
    uint32_t at = 1;
    for (size_t i = 0; i < columns.size(); ++i) {
        unsigned char* d = b.data() + 32 + 32 * i;
        std::memcpy(d, columns[i].name, std::strlen(columns[i].name));
        d[11] = static_cast<unsigned char>(columns[i].type);
        io::encode_u32(d + 12, at);
        d[16] = static_cast<unsigned char>(columns[i].length);
        d[17] = static_cast<unsigned char>(columns[i].decimals);
        d[18] = columns[i].flags;
        at += static_cast<uint32_t>(columns[i].length);
    }
    // Ends the descriptor list. The backlink bytes after it stay zero.
    b[32 + 32 * columns.size()] = 0x0D;
    for (const std::string& r : records) {
        // A record of the wrong length would shift the records after it, so a mistake in a test's
        // literals is reported here.
        EXPECT_EQ(r.size() + 1, rec_length);
        b.push_back(' ');
        b.insert(b.end(), r.begin(), r.end());
    }
    // The end-of-file mark. Tests that locate a field from the end of the file have to count this
    // byte too.
    b.push_back(0x1A);
    dbftest::write_file(dbf, b);
    if (memos.empty()) return;
    // The 512-byte memo header takes up blocks 0 to 7 of 64 bytes, which is why the first memo is
    // block 8.
    std::vector<unsigned char> m(512 + 64 * memos.size(), 0);
    // The next free block, just after the last memo. Numbers in the memo file are big-endian,
    // unlike those in the table header.
    io::encode_be32(m.data(), static_cast<uint32_t>(8 + memos.size()));
    io::encode_be16(m.data() + 6, 64);
    for (size_t i = 0; i < memos.size(); ++i) {
        // Memo i lies in block 8 + i: type word 1 for text, the length, then the bytes. The two
        // words take 8 of the 64 bytes, so a memo passed in may have at most 56.
        unsigned char* p = m.data() + 512 + 64 * i;
        io::encode_be32(p, 1);
        io::encode_be32(p + 4, static_cast<uint32_t>(memos[i].size()));
        std::memcpy(p + 8, memos[i].data(), memos[i].size());
    }
    // Replaces the last four characters of the table name, so dbf has to end in a three-letter
    // extension. The new one is lower case even beside an upper-case name.
    dbftest::write_file(dbf.substr(0, dbf.size() - 4) + ".fpt", m);
}

// The explicit length matters: the encoded number may contain zero bytes, which would otherwise
// end the string early.
std::string le32(uint32_t v) {
    unsigned char b[4];
    io::encode_u32(b, v);
    return std::string(reinterpret_cast<char*>(b), 4);
}
std::string le64(uint64_t v) {
    unsigned char b[8];
    io::encode_u64(b, v);
    return std::string(reinterpret_cast<char*>(b), 8);
}
// Copies the bit pattern through memcpy, as reading a double through an integer pointer is
// undefined behaviour.
std::string dbl(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return le64(bits);
}

// Gives the field as UTF-8 text, trailing blanks included. The tests pass lower-case names for
// columns stored in upper case.
std::string text_of(OpenTable& o, const char* name) {
    std::string s;
    o.f(name)->get_text(&o.ev, s);
    return s;
}

}  // namespace

// Several bytes may name one code page (0x26 and 0x65 both give 866), so the way back is checked
// from page to byte to page and not from byte to byte. 0 stands for no known code page.
TEST(CodePage, LanguageDriverTable) {
    // As dbfread names them for the bytes python3-dbf and FoxPro write.
    const struct {
        unsigned char id;
        int codepage;
    } cases[] = {{0x00, 0},    {0x01, 437},  {0x02, 850},   {0x03, 1252},  {0x04, 10000}, {0x26, 866},
                 {0x65, 866},  {0x64, 852},  {0x13, 932},   {0x4D, 936},   {0x7B, 932},   {0xC8, 1250},
                 {0xC9, 1251}, {0xCB, 1253}, {0x96, 10007}, {0x97, 10029}, {0x7D, 1255},  {0x05, 0}};
    // The cast to int makes a failure print the byte as a number and not as a character.
    for (const auto& c : cases) EXPECT_EQ(codepage_of_language_driver(c.id), c.codepage) << int(c.id);
    // The byte a new table gets names its code page again.
    for (int cp : {437, 850, 852, 866, 874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 10000})
        EXPECT_EQ(codepage_of_language_driver(language_driver_of_codepage(cp)), cp) << cp;
    // A code page without a driver byte gives 0, the byte that names no code page.
    EXPECT_EQ(language_driver_of_codepage(12345), 0);
    EXPECT_EQ(codepage_from_name("cp866"), 866);
    EXPECT_EQ(codepage_from_name("866"), 866);
    EXPECT_EQ(codepage_from_name("Windows-1252"), 1252);
    EXPECT_EQ(codepage_from_name("mac_roman"), 10000);
    EXPECT_EQ(codepage_from_name("klingon"), 0);
    EXPECT_FALSE(codepage_supported(10006));  // Mac Greek: no conversion in the C library
    EXPECT_TRUE(codepage_supported(866));
}

// Covers both directions: bytes that mean nothing become U+FFFD on the way to UTF-8, while text
// that cannot be stored is refused on the way back.
TEST(CodePage, Conversions) {
    std::string out;
    // Each of the four cp866 bytes becomes a two-byte UTF-8 character, so the output is twice as
    // long as the input.
    text::to_utf8(866, "\xF0\xAB\xAA\xA0", 4, out);
    EXPECT_EQ(out, "Ёлка");
    out.clear();
    text::to_utf8(1252, "caf\xE9\x81", 5, out);  // 0x81 is undefined in cp1252
    EXPECT_EQ(out, "café\xEF\xBF\xBD");
    out.clear();
    text::to_utf8(0, "ok\xFF", 3, out);  // unknown code page: UTF-8 as it is
    EXPECT_EQ(out, "ok\xEF\xBF\xBD");

    // room counts stored bytes, not UTF-8 bytes: "café" is five bytes of UTF-8 but fits a room of
    // 4 in cp1252. With code page 0 the two are the same, so "éé" (four bytes) in a room of 3
    // keeps only its first character.
    const struct {
        int codepage;
        const char* utf8;
        size_t room;
        text::Encode result;
        std::string stored;
    } cases[] = {
        {866, "Ёлка", 10, text::Encode::ok, "\xF0\xAB\xAA\xA0"},
        {866, "Ёлка", 2, text::Encode::cut, "\xF0\xAB"},
        {866, "€", 10, text::Encode::unmappable, ""},
        {866, "ab€", 1, text::Encode::unmappable, "a"},  // past the cut, still refused
        {866, "\xC3", 10, text::Encode::bad_utf8, ""},
        {932, "日本", 3, text::Encode::cut, "\x93\xFA"},  // a double-byte character is never split
        {0, "éé", 3, text::Encode::cut, "é"},
        {1252, "café", 4, text::Encode::ok, "caf\xE9"},
    };
    for (const auto& c : cases) {
        std::string stored;
        text::Encode r = text::from_utf8(c.codepage, c.utf8, std::strlen(c.utf8), c.room, stored);
        EXPECT_EQ(static_cast<int>(r), static_cast<int>(c.result)) << c.utf8 << " " << c.codepage;
        // The stored bytes are compared only when the text was accepted, whole or cut. After a
        // refusal only the result code counts.
        if (r == text::Encode::ok || r == text::Encode::cut) {
            EXPECT_EQ(stored, c.stored) << c.utf8;
        }
    }
}

// Follows one cp866 field from disk to text and back, with refused values and an override of the
// code page in between.
TEST(CodePage, FieldTextThroughTheTable) {
    dbftest::TempDir dir;
    Table t;
    t.fields = dbftest::schema("NAME C 6, NOTE M");
    t.version = 0x83;
    t.records = {{"\xF0\xAB\xAA\xA0", "0000000000"}};
    std::string path = dir.file("ru.dbf");
    auto b = dbftest::build(t);
    // Header byte 29 is the language driver; it is set in the built bytes before they are written.
    b[29] = 0x26;  // cp866
    dbftest::write_file(path, b);
    dbftest::write_dbt3(dir.file("ru.dbt"), {});
    {
        OpenTable o(path);
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(o->codepage(), 866);
        ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
        EXPECT_EQ(text_of(o, "name"), "Ёлка  ");
        EXPECT_EQ(o.get("name"), "\xF0\xAB\xAA\xA0  ");  // the byte API is unchanged
        // A character cp866 cannot hold: refused, the value as it was.
        EXPECT_EQ(o.f("name")->put_text(&o.ev, "€uro"), zelfield::kUnmappable);
        EXPECT_EQ(o.ev.error_code(), 1580);
        // 0xC3 opens a two-byte character, but "(" cannot continue it.
        EXPECT_EQ(o.f("name")->put_text(&o.ev, "\xC3("), zelfield::kBadUtf8);
        EXPECT_EQ(text_of(o, "name"), "Ёлка  ");
        // Cut to six bytes, on a character boundary.
        ASSERT_EQ(o.f("name")->put_text(&o.ev, "Мир во всём"), 0);
        ASSERT_EQ(o.f("note")->put_text(&o.ev, "ёж"), 0);
        ASSERT_EQ(o->Update(&o.ev), 0);
        // An override reads the same bytes in another code page.
        o->set_codepage(1251);
        EXPECT_EQ(o->codepage(), 1251);
        EXPECT_EQ(text_of(o, "name"), "ЊЁа ў®");
        // 0 drops the override, and the code page from the header applies again.
        o->set_codepage(0);
        EXPECT_EQ(o->codepage(), 866);
    }
    auto after = dbftest::read_file(path);
    // The only record ends the file: 6 bytes of NAME, 10 of the memo reference and the end-of-file
    // mark make 17, so NAME starts 17 bytes from the end.
    EXPECT_EQ(bytes(after, after.size() - 17, 6), "\x8C\xA8\xE0 \xA2\xAE");
    OpenTable o(path);
    ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
    // memo gives the stored bytes, and text_of the same memo converted to UTF-8.
    EXPECT_EQ(o.memo("note"), "\xF1\xA6");
    EXPECT_EQ(text_of(o, "note"), "ёж");
}

namespace {
// One column for each type under test, 47 bytes a record with the deletion flag. QTY is the only
// nullable column, so its null is bit 0 of the _NullFlags byte. fox_record has to follow this
// order and these lengths.
const std::vector<FoxColumn> kFoxColumns = {
    {"NAME", 'C', 8, 0, 0},  {"CNT", 'I', 4, 0, 0},       {"AMT", 'Y', 8, 4, 0},
    {"TS", 'T', 8, 0, 0},    {"DBL", 'B', 8, 0, 0},       {"NOTE", 'M', 4, 0, 0},
    {"QTY", 'N', 5, 0, 0x02}, {"_NullFlags", '0', 1, 0, 0x05},
};

// Joins the column values in the order of kFoxColumns. amt is in ten-thousandths (123450 is
// 12.3450), jd is a Julian day number, ms the milliseconds since midnight, and memo a block number
// with 0 for none. name is padded or cut to 8 bytes, but qty has to be exactly 5 characters.
std::string fox_record(const std::string& name, int32_t cnt, int64_t amt, uint32_t jd, uint32_t ms, double d,
                       uint32_t memo, const std::string& qty, unsigned char nulls) {
    std::string r = name;
    r.resize(8, ' ');
    return r + le32(static_cast<uint32_t>(cnt)) + le64(static_cast<uint64_t>(amt)) + le32(jd) + le32(ms) + dbl(d) +
           le32(memo) + qty + std::string(1, static_cast<char>(nulls));
}
}  // namespace

// Record 1 holds ordinary values. Record 2 holds the edge cases: negative numbers, a zero date and
// time, no memo and a null QTY.
TEST(FoxPro, VisualFoxProColumnsRead) {
    dbftest::TempDir dir;
    std::string path = dir.file("fox.dbf");
    write_vfp(path, kFoxColumns,
              {fox_record("caf\xE9", 42, 123450, 2459278, (5 * 3600 + 6 * 60 + 7) * 1000, 3.25, 8, "   12", 0),
               fox_record("two", -7, -5000, 0, 0, -1e100, 0, "     ", 1)},
              0x03, {"m\xE9mo"});
    OpenTable o(path);
    ASSERT_EQ(o.rc, 0) << o.ev.error_message();
    MemoFileInfo info{};
    ASSERT_TRUE(o->memo_file_info(&info));
    EXPECT_TRUE(info.foxpro_layout);
    EXPECT_EQ(info.block_size, 64);
    ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
    // The typed getters exist on the derived classes, so each cast has to match the column letter:
    // I, Y and B here. A mismatched static_cast would be undefined behaviour.
    EXPECT_EQ(static_cast<zelinteger*>(o.f("cnt"))->get_integer(&o.ev), 42);
    // The currency getter returns the scaled integer as stored, while get_text puts in the decimal
    // point.
    EXPECT_EQ(static_cast<zelcurrency*>(o.f("amt"))->get_currency(&o.ev), 123450);
    EXPECT_EQ(static_cast<zeldouble*>(o.f("dbl"))->get_double(&o.ev), 3.25);
    // Expected texts for records 1 and 2. Character columns keep their padding, but a null QTY
    // reads as an empty text and not as five blanks.
    const struct {
        const char* field;
        const char* one;
        const char* two;
    } cases[] = {{"name", "café    ", "two     "},        {"cnt", "42", "-7"},
                 {"amt", "12.3450", "-0.5000"},           {"ts", "2021-03-04 05:06:07", ""},
                 {"dbl", "3.25", "-1e+100"},              {"note", "mémo", ""},
                 {"qty", "   12", ""}};
    for (const auto& c : cases) EXPECT_EQ(text_of(o, c.field), c.one) << c.field;
    ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
    for (const auto& c : cases) EXPECT_EQ(text_of(o, c.field), c.two) << c.field;
    EXPECT_TRUE(o.f("qty")->is_null(&o.ev));
    EXPECT_FALSE(o.f("cnt")->is_nullable());
}

// Changes record 2, appends a third and deletes the first, then packs and checks that values,
// nulls and memo references survived the move.
TEST(FoxPro, TypedValuesWrittenBackAndPacked) {
    dbftest::TempDir dir;
    std::string path = dir.file("fox.dbf");
    write_vfp(path, kFoxColumns,
              {fox_record("one", 1, 10000, 2459278, 0, 1.5, 8, "    1", 0),
               fox_record("two", 2, 20000, 2459279, 0, 2.5, 9, "    2", 0)},
              0x03, {"first memo", "second memo"});
    {
        OpenTable o(path);
        ASSERT_EQ(o.rc, 0);
        ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
        ASSERT_EQ(o.f("cnt")->put_text(&o.ev, "-123"), 0);
        ASSERT_EQ(o.f("amt")->put_text(&o.ev, "-1.23456"), 0);  // rounded to four places
        ASSERT_EQ(o.f("ts")->put_text(&o.ev, "1999-12-31 23:59:58.250"), 0);
        ASSERT_EQ(o.f("dbl")->put_text(&o.ev, "0.1"), 0);
        // An empty text stores null because QTY is nullable; record 1 after the pack shows it.
        ASSERT_EQ(o.f("qty")->put_text(&o.ev, ""), 0);  // null
        // These three values are refused after good ones were put. The checks at the end find -123
        // and the 1999 time stamp, so a refusal must leave the earlier value in place. The time
        // stamp reports bad dates with the same code as bad numbers.
        EXPECT_EQ(o.f("cnt")->put_text(&o.ev, "12x"), zelcurrency::kBadNumber);
        EXPECT_EQ(o.f("ts")->put_text(&o.ev, "1999-13-01"), zelcurrency::kBadNumber);
        EXPECT_EQ(o.f("ts")->put_text(&o.ev, "2023-02-31"), zelcurrency::kBadNumber);
        ASSERT_EQ(o->Update(&o.ev), 0);
        // A new record with a memo of its own.
        static_cast<zelinteger*>(o.f("cnt"))->put_integer(&o.ev, 3);
        ASSERT_EQ(o.f("name")->put_text(&o.ev, "three"), 0);
        // 59 characters plus the 8-byte memo head make 67 bytes, so this memo takes two blocks.
        ASSERT_EQ(o.f("note")->put_text(&o.ev, "third memo, longer than one block of sixty-four bytes......"), 0);
        ASSERT_EQ(o.f("qty")->put_text(&o.ev, "3"), 0);
        // Write appends a record, while Update above rewrote record 2 in place.
        ASSERT_EQ(o->Write(&o.ev), 0);
        ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
        // Delete only marks the record; the record and its memo in block 8 stay in the files until
        // the pack.
        ASSERT_EQ(o->Delete(&o.ev), 0);
    }
    // Read once the first table object is gone, to have the size before the pack.
    auto before = dbftest::read_file(path.substr(0, path.size() - 4) + ".fpt");
    {
        OpenTable o(path);
        ASSERT_EQ(o.rc, 0);
        ASSERT_EQ(o->Pack(&o.ev), 0) << o.ev.error_message();
        // Three records less the deleted one.
        EXPECT_EQ(o->_get_record_count(&o.ev), 2);
    }
    auto fpt = dbftest::read_file(path.substr(0, path.size() - 4) + ".fpt");
    // Packed: the two live memos, from block 8, the header's next block after them.
    EXPECT_LT(fpt.size(), before.size());
    // Eight header blocks, one for "second memo" and two for the 59-character memo: the next free
    // block is 11.
    EXPECT_EQ(io::decode_be32(fpt.data()), 8u + 1 + 2);
    EXPECT_EQ(io::decode_be16(fpt.data() + 6), 64);
    OpenTable o(path);
    // The former record 2 has moved up to be record 1.
    ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
    EXPECT_EQ(text_of(o, "cnt"), "-123");
    EXPECT_EQ(text_of(o, "amt"), "-1.2346");
    EXPECT_EQ(text_of(o, "ts"), "1999-12-31 23:59:58.250");
    // Exact comparison is right here: the column keeps all 64 bits of the double, so nothing is
    // rounded on the way.
    EXPECT_EQ(static_cast<zeldouble*>(o.f("dbl"))->get_double(&o.ev), 0.1);
    EXPECT_TRUE(o.f("qty")->is_null(&o.ev));
    EXPECT_EQ(text_of(o, "note"), "second memo");
    ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
    EXPECT_EQ(text_of(o, "name"), "three   ");
    EXPECT_FALSE(o.f("qty")->is_null(&o.ev));
    EXPECT_EQ(text_of(o, "qty"), "    3");
    EXPECT_EQ(text_of(o, "note"), "third memo, longer than one block of sixty-four bytes......");
}

// A bad reference must give an empty text, and the one good memo among them must still read.
TEST(FoxPro, DamagedMemoReferencesReadEmpty) {
    dbftest::TempDir dir;
    std::string path = dir.file("fox.dbf");
    const std::vector<FoxColumn> columns = {{"NOTE", 'M', 4, 0, 0}};
    // In the header, past the end, and a memo whose length runs past the end.
    write_vfp(path, columns, {le32(1), le32(500), le32(8), le32(9)}, 0x03, {"ok", "bad"});
    auto fpt = dbftest::read_file(dir.file("fox.fpt"));
    // Overwrites the length word of the second memo, block 9. Added to the memo's offset, this
    // length no longer fits a signed 32-bit number, so the check against the file end has to be
    // made without overflow.
    io::encode_be32(fpt.data() + 512 + 64 + 4, 0x7FFFFFF0u);
    dbftest::write_file(dir.file("fox.fpt"), fpt);
    OpenTable o(path);
    ASSERT_EQ(o.rc, 0);
    // In record order: block 1 lies in the header, block 500 is past the end of the 640-byte file,
    // block 8 is good, and block 9 has the overlong length.
    const char* want[] = {"", "", "ok", ""};
    for (int r = 1; r <= 4; ++r) {
        ASSERT_EQ(o->GoTo(&o.ev, r), 0);
        EXPECT_EQ(text_of(o, "note"), want[r - 1]) << r;
    }
}

// General (G) columns hold pictures and objects: their bytes are never read
// as text of the table's code page, while a memo beside them is.
TEST(FoxPro, GeneralMemosAreNotConvertedAsText) {
    dbftest::TempDir dir;
    std::string path = dir.file("fox.dbf");
    const std::vector<FoxColumn> columns = {{"NOTE", 'M', 4, 0, 0}, {"PIC", 'G', 4, 0, 0}};
    // Both memos hold the same bytes, so a difference in the texts can only come from the column
    // type.
    write_vfp(path, columns, {le32(8) + le32(9)}, 0x03, {"caf\xE9", "caf\xE9"});
    OpenTable o(path);
    ASSERT_EQ(o.rc, 0) << o.ev.error_message();
    EXPECT_EQ(o->codepage(), 1252);
    ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
    EXPECT_EQ(text_of(o, "note"), "caf\xC3\xA9");
    EXPECT_EQ(text_of(o, "pic"), "caf\xEF\xBF\xBD");  // a byte of no UTF-8 character, as with no code page
}

// FoxPro 2 stores a memo reference as ten digits of text, and blanks mean no memo. Driver byte
// 0x01 selects cp437, where 0x82 is é.
TEST(FoxPro, FoxPro2TenDigitReferences) {
    dbftest::TempDir dir;
    std::string path = dir.file("FOX2.DBF");
    const std::vector<FoxColumn> columns = {{"NAME", 'C', 4, 0, 0}, {"NOTE", 'M', 10, 0, 0}};
    write_vfp(path, columns, {"abc 0000000008", "def           "}, 0x01, {"\x82t\x82"}, 0xF5);
    // The memo file beside an upper-case name is FOX2.FPT.
    std::rename(dir.file("FOX2.fpt").c_str(), dir.file("FOX2.FPT").c_str());
    {
        OpenTable o(path);
        ASSERT_EQ(o.rc, 0) << o.ev.error_message();
        EXPECT_EQ(o->codepage(), 437);
        ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
        EXPECT_EQ(text_of(o, "note"), "été");
        ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
        ASSERT_EQ(o.f("note")->put_text(&o.ev, "ça"), 0);
        ASSERT_EQ(o->Update(&o.ev), 0);
    }
    auto b = dbftest::read_file(path);
    // The reference is the last column: ten bytes, followed only by the end-of-file mark. The new
    // memo took block 9, right after the one in block 8.
    EXPECT_EQ(bytes(b, b.size() - 11, 10), "0000000009");
    OpenTable o(path);
    ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
    EXPECT_EQ(text_of(o, "note"), "ça");
}

TEST(FoxPro, NewMemosGoAtTheFileEnd) {
    // Header words behind the end (other memos would be overwritten) and far
    // past it (the file would grow huge and sparse): the file's end decides.
    for (uint32_t next : {1u, 0x59020016u}) {
        dbftest::TempDir dir;
        std::string path = dir.file("fox.dbf");
        // One memo makes a file of 512 + 64 = 576 bytes, whose end is block 9.
        write_vfp(path, {{"NOTE", 'M', 4, 0, 0}}, {le32(8)}, 0x03, {"kept"});
        auto fpt = dbftest::read_file(dir.file("fox.fpt"));
        io::encode_be32(fpt.data(), next);
        dbftest::write_file(dir.file("fox.fpt"), fpt);
        {
            OpenTable o(path);
            ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
            // The new text goes into an appended record, so record 1 still points at block 8 and
            // shows whether that memo was overwritten.
            ASSERT_EQ(o.f("note")->put_text(&o.ev, "new"), 0);
            ASSERT_EQ(o->Write(&o.ev), 0);
        }
        auto after = dbftest::read_file(dir.file("fox.fpt"));
        EXPECT_EQ(after.size(), 512u + 2 * 64) << next;
        // The header word is put right as well: block 9 was used, so the next one is 10.
        EXPECT_EQ(io::decode_be32(after.data()), 10u) << next;
        OpenTable o(path);
        ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
        EXPECT_EQ(text_of(o, "note"), "kept");
        ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
        EXPECT_EQ(text_of(o, "note"), "new");
    }
}

// A line with text that cannot be converted is left out whole and its number kept, while an
// overlong text is merely cut. The delimited and the CSV import must agree on this.
TEST(CodePage, ImportRefusesLinesTheCodePageCannotHold) {
    dbftest::TempDir dir;
    Table t;
    t.fields = dbftest::schema("NAME C 5, N N 3");
    std::string path = dir.file("ru.dbf");
    auto b = dbftest::build(t);
    b[29] = 0x26;  // cp866
    dbftest::write_file(path, b);
    for (bool csv : {false, true}) {
        std::string in = dir.file(csv ? "in.csv" : "in.txt");
        std::string head = csv ? "NAME,N\r\n" : "";
        dbftest::write_file(in, [&] {
            std::string s = head + "Ёлка ёж,1\r\n€,2\r\nМир,3\r\n\xC3,4\r\n";
            return std::vector<unsigned char>(s.begin(), s.end());
        }());
        OpenTable o(path);
        // Both rounds import into the same table, so the second one starts with the two records of
        // the first.
        int32_t before = o->_get_record_count(&o.ev);
        int16_t rc = csv ? o->import_csv(&o.ev, in.c_str()) : o->import(&o.ev, in.c_str(), ',');
        // The import reports the error although the good lines were appended.
        EXPECT_EQ(rc, 1580);
        const long offset = csv ? 1 : 0;
        EXPECT_EQ(o->unconvertible_lines(), (std::vector<long>{2 + offset, 4 + offset}));
        ASSERT_EQ(o->_get_record_count(&o.ev), before + 2);
        ASSERT_EQ(o->GoTo(&o.ev, before + 1), 0);
        EXPECT_EQ(o.get("name"), "\xF0\xAB\xAA\xA0 ");  // cut before the sixth character
        ASSERT_EQ(o->GoTo(&o.ev, before + 2), 0);
        EXPECT_EQ(text_of(o, "name"), "Мир  ");
        EXPECT_EQ(o.get("n"), "  3");
    }
}

// A variable-length column keeps its real length in its last byte: the text,
// the SQL value and the column's byte count all end there.
TEST(FoxPro, VariableLengthColumnsEndAtTheirRealLength) {
    dbftest::TempDir dir;
    std::string path = dir.file("v.dbf");
    // In record 1 bit 0 of _NullFlags is set, so the last of the ten bytes is a length, 9. In
    // record 2 the bit is clear: the value fills the column and its last byte is text.
    write_vfp(path, {{"NAME", 'V', 10, 0, 0}, {"_NullFlags", '0', 1, 0, 0x05}},
              {std::string("abcdefghi\x09") + std::string(1, '\x01'), std::string("full text!") + std::string(1, '\0')});
    OpenTable o(path);
    ASSERT_EQ(o.rc, 0) << o.ev.error_message();
    std::vector<SqlColumn> cols;
    ASSERT_EQ(sql_columns(&o.ev, *o.table, cols, false), 0);
    const struct {
        int32_t record;
        const char* text;
        size_t bytes;
    } cases[] = {{1, "abcdefghi", 9}, {2, "full text!", 10}};
    for (const auto& c : cases) {
        ASSERT_EQ(o->GoTo(&o.ev, c.record), 0);
        EXPECT_EQ(text_of(o, "name"), c.text);
        EXPECT_EQ(o.f("name")->value_bytes(&o.ev), c.bytes);
        SqlValue v;
        // cols[0] is NAME, the first column of the table.
        sql_value(&o.ev, *o.table, cols[0], v);
        EXPECT_EQ(v.kind, SqlValue::Text);
        EXPECT_EQ(v.text, c.text);
    }
}
