// Memo fields and memo files of both layouts, bound to their tables.
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "io/coding.h"
#include "memo/dbt.h"
#include "test_util.h"

using namespace zel;
using dbftest::Table;
using testutil::OpenTable;

namespace {

// A table T.DBF with columns TITLE C 8 and NOTE M and a memo file of the
// layout the version byte names, holding `texts` (records without a text
// get no memo).
struct MemoTable {
    // Declared before the two paths because members are initialized in declaration order and both
    // paths come from dir.file().
    dbftest::TempDir dir;
    // The memo name ends in a small t, "T.DBt", the name the memo classes derive from "T.DBF" (see
    // the first MemoName test).
    std::string dbf, dbt;
    MemoTable(unsigned char version, const std::vector<std::string>& texts, bool with_header = false)
        : dbf(dir.file("T.DBF")), dbt(dir.file("T.DBt")) {
        // The writers get just the texts that exist and hand back their block numbers in the same
        // order; empty texts must not take a block.
        std::vector<std::string> present;
        for (const auto& s : texts)
            if (!s.empty()) present.push_back(s);
        // 0x8B selects the dBASE IV layout with 512-byte blocks, any other version byte the dBASE
        // III one, where with_header has no effect.
        std::vector<int> blocks = version == 0x8B ? dbftest::write_dbt4(dbt, present, 512, with_header)
                                                  : dbftest::write_dbt3(dbt, present);
        Table t;
        t.version = version;
        t.fields = dbftest::schema("TITLE C 8, NOTE M");
        // Walks `blocks` separately from the record index. With texts {"a", "", "bb"}, record 1
        // takes blocks[0], record 2 gets ten blanks and record 3 takes blocks[1].
        size_t next = 0;
        for (size_t i = 0; i < texts.size(); ++i)
            t.records.push_back({"rec" + std::to_string(i + 1),
                                 texts[i].empty() ? std::string(10, ' ') : std::to_string(blocks[next++])});
        dbftest::write_table(dbf, t);
    }
    std::vector<unsigned char> memo_bytes() const { return dbftest::read_file(dbt); }
    std::vector<unsigned char> dbf_bytes() const { return dbftest::read_file(dbf); }
    // The ten raw reference digits of a record, counted from 1. The header is 32 + 2 * 32 + 1 = 97
    // bytes, a record 1 + 8 + 10 = 19, and 9 skips the deletion flag and TITLE. Record 2's digits
    // therefore start at 97 + 19 + 9 = 125. A change of the schema in the constructor makes these
    // numbers wrong.
    std::string area(int record) const {
        return testutil::bytes_at(dbf_bytes(), 97 + static_cast<size_t>(record - 1) * 19 + 9, 10);
    }
};

// Reads the memos by moving through the records, so the table is left on its last record
// afterwards and unsaved field contents are not expected to survive the call.
std::vector<std::string> all_memos(OpenTable& o) {
    std::vector<std::string> out;
    for (int32_t r = 1; r <= o->_get_record_count(&o.ev); ++r) {
        o->GoTo(&o.ev, r);
        out.push_back(o.memo("note"));
    }
    return out;
}

// A table of three memos whose third cannot be read (its block spoilt, and
// for dBASE III the file cut inside it), with the memo file's bytes and the
// records' references as they are before a pack.
struct SpoiltThird {
    MemoTable m;
    std::vector<unsigned char> memo;
    std::vector<std::string> refs;
    explicit SpoiltThird(unsigned char version) : m(version, {"one", "two", "three"}), memo(m.memo_bytes()) {
        memo[3 * 512] = version == 0x83 ? 'x' : 0;
        if (version == 0x83) memo.resize(3 * 512 + 3);
        dbftest::write_file(m.dbt, memo);
        refs = {m.area(1), m.area(2), m.area(3)};
    }
    // A failed pack left the memo file, the references and the directory
    // (no temporary file) as they were.
    void expect_unchanged() const {
        EXPECT_EQ(m.memo_bytes(), memo);
        EXPECT_EQ((std::vector<std::string>{m.area(1), m.area(2), m.area(3)}), refs);
        size_t files = 0;
        for (auto& e : std::filesystem::directory_iterator(m.dir.path())) files += e.is_regular_file();
        EXPECT_EQ(files, 2u);
    }
};

// Takes a non-const reference because set_buffer wants a writable pointer. A temporary cannot bind
// to it, so the caller's string is still alive when Update writes it.
void set_memo(OpenTable& o, int32_t record, std::string& text) {
    o->GoTo(&o.ev, record);
    o.f("note")->set_buffer(&o.ev, text.data());
    EXPECT_EQ(o->Update(&o.ev), 0) << o.ev.error_message();
}

}  // namespace

TEST(MemoName, LastVisibleCharacterBecomesT) {
    struct Case {
        const char* table;
        const char* memo;
    };
    // In the second case the name ends in a blank: the F before it is replaced and the blank
    // stays, giving "A.DBt ".
    const Case cases[] = {{"A.DBF", "A.DBt"}, {"A.DBF ", "A.DBt "}, {"x.dbf", "x.dbt"}};
    for (const Case& c : cases) {
        dbftest::TempDir dir;
        Environment ev;
        dbt d;
        d.create(&ev, dir.file(c.table).c_str());
        EXPECT_EQ(std::string(d.memo_path()), dir.file(c.memo));
        // A new dBASE III memo file has no bytes at all, not even a header block; that block
        // appears with the first write.
        EXPECT_TRUE(dbftest::read_file(dir.file(c.memo)).empty());
        d.tclose(&ev);
    }
}

TEST(MemoName, OpensTheFileThatDiffersOnlyInCase) {
    for (unsigned char version : {uint8_t{0x83}, uint8_t{0x8B}}) {
        MemoTable m(version, {"upper case memo file"});
        std::string upper = m.dir.file("T.DBT");
        std::rename(m.dbt.c_str(), upper.c_str());
        OpenTable o(m.dbf);
        EXPECT_EQ(o.rc, 0) << o.ev.error_message();
        EXPECT_EQ(all_memos(o), std::vector<std::string>{"upper case memo file"});
        MemoFileInfo info{};
        ASSERT_TRUE(o->memo_file_info(&info));
        EXPECT_EQ(std::string(info.path), upper);
    }
}

// Follows a dBASE III memo file from its empty state to its first memo, checking the bytes on disk
// after the close.
TEST(Dbt3, CreateThenFirstWrite) {
    dbftest::TempDir dir;
    Environment ev;
    dbt d;
    d.create(&ev, dir.file("A.DBF").c_str());
    zelmemo f;
    char text[] = "hello";
    f.set_buffer(&ev, text);
    // twrite returns the block where the memo starts. Block 0 is the header, so the first memo
    // lands in block 1.
    EXPECT_EQ(d.twrite(&ev, &f, 1), 1);
    d.tclose(&ev);
    auto b = dbftest::read_file(dir.file("A.DBt"));
    // One header block plus one memo block, each 512 bytes.
    ASSERT_EQ(b.size(), 1024u);
    for (size_t i = 0; i < 512; ++i) ASSERT_EQ(b[i], 0) << i;
    // The five characters are followed by the pair of 0x1A that ends a dBASE III memo.
    EXPECT_EQ(testutil::bytes_at(b, 512, 7), "hello\x1a\x1a");
}

TEST(Dbt3, NextMemoAfterOpenAndBlockCounts) {
    struct Case {
        size_t length;
        int32_t field_blocks;
        int32_t blocks_written;
    };
    // 511 characters take two blocks so that the terminator pair never straddles.
    const Case cases[] = {{510, 0, 1}, {510, 1, 1}, {511, 1, 2}, {512, 0, 2}, {1, 10, 10}, {1022, 0, 2}, {1023, 0, 3}};
    for (const Case& c : cases) {
        dbftest::TempDir dir;
        dbftest::write_file(dir.file("A.DBt"), std::vector<unsigned char>(1024, 0));
        Environment ev;
        dbt d;
        d.topen(&ev, dir.file("A.DBF").c_str());
        zelmemo f;
        f.set_blocks(&ev, c.field_blocks);
        std::string text(c.length, 'x');
        f.set_buffer(&ev, text.data());
        EXPECT_EQ(d.twrite(&ev, &f, 1), 2);  // right after the file's end: no block skipped
        d.tclose(&ev);
        auto b = dbftest::read_file(dir.file("A.DBt"));
        EXPECT_EQ(b.size(), static_cast<size_t>(2 + c.blocks_written) * 512) << c.length;
        EXPECT_EQ(b[2 * 512 + c.length], 0x1A);
        EXPECT_EQ(b[2 * 512 + c.length + 1], 0x1A);

        zelmemo g;
        dbt r;
        r.topen(&ev, dir.file("A.DBF").c_str());
        EXPECT_EQ(r.tread(&ev, &g, 2), static_cast<int32_t>(c.length));
        EXPECT_EQ(std::string(g.get_buffer(&ev)), text);
        r.tclose(&ev);
    }
}

// An empty text yields 0, which as a reference names no memo, and the file stays at zero bytes
// because the header block is not written either.
TEST(Dbt3, EmptyTextWritesNothing) {
    dbftest::TempDir dir;
    Environment ev;
    dbt d;
    d.create(&ev, dir.file("A.DBF").c_str());
    zelmemo f;
    char empty[] = "";
    f.set_buffer(&ev, empty);
    EXPECT_EQ(d.twrite(&ev, &f, 1), 0);
    d.tclose(&ev);
    EXPECT_TRUE(dbftest::read_file(dir.file("A.DBt")).empty());
}

// Shows where a dBASE III read stops. The text ends at the first pair of 0x1A, wherever blocks
// begin, and a memo without such a pair reads as empty instead of returning what was found so far.
TEST(Dbt3, ReadingRules) {
    // Pads with blanks to one block, so the padding becomes part of the text when the terminator
    // lies in a later block. A longer string would be cut at 512.
    auto block = [](std::string s) {
        s.resize(512, ' ');
        return s;
    };
    struct Case {
        const char* what;
        std::string file;  // from block 1 on
        int32_t length;
        std::string text;
    };
    // In the third case the text is the whole first block plus "ef", 512 + 2 = 514 bytes. In the
    // fourth, the pair is the last byte of one block and the first of the next, so a search block
    // by block would miss it. Literals are split as "\x1a" "cd" because c and d are hex digits and
    // would otherwise join the escape.
    const Case cases[] = {
        {"plain", block("abc\x1a\x1a"), 3, "abc"},
        {"lone 0x1A is part of the text", block("ab\x1a" "cd\x1a\x1a") + block("ef\x1a\x1a"), 5,
         "ab\x1a" "cd"},
        {"pair in a later block", block("ab\x1a") + block("ef\x1a\x1a"), 514, block("ab\x1a") + "ef"},
        {"pair straddles blocks", std::string(511, 'q') + "\x1a" + block("\x1a"), 511, std::string(511, 'q')},
        {"no terminator before the end", block("abc"), 0, ""},
        {"terminator at the very end", std::string(511, 'z') + "\x1a", 0, ""},
    };
    for (const Case& c : cases) {
        dbftest::TempDir dir;
        // Block 0 is the zeroed header, which puts the case's bytes at block 1.
        std::string bytes = std::string(512, '\0') + c.file;
        dbftest::write_file(dir.file("A.DBt"), std::vector<unsigned char>(bytes.begin(), bytes.end()));
        Environment ev;
        dbt d;
        d.topen(&ev, dir.file("A.DBF").c_str());
        zelmemo f;
        EXPECT_EQ(d.tread(&ev, &f, 1), c.length) << c.what;
        EXPECT_EQ(std::string(f.get_buffer(&ev)), c.text) << c.what;
        // The same field is reused on purpose: a read past the end must also clear the text that
        // the previous read left in it.
        EXPECT_EQ(d.tread(&ev, &f, 99), 0) << c.what;  // beyond the end
        EXPECT_STREQ(f.get_buffer(&ev), "");
        // Neither a missing terminator nor a block past the end raises an error; callers see just
        // length 0 and an empty text.
        EXPECT_EQ(ev._major(), NO_EXCEPTION);
        d.tclose(&ev);
    }
}

// Follows the block count of one field object through four records. The count belongs to the
// buffer, not to the current memo, and as the dBASE III writer takes it as a minimum, it decides
// how much a rewrite appends.
TEST(MemoField, BlockCountCarriesOver) {
    // 600 characters plus the terminator pair are 602 bytes, hence two blocks for the first memo.
    MemoTable m(0x83, {std::string(600, 'a'), "short", "", "tiny"});
    OpenTable o(m.dbf);
    auto* note = static_cast<zelmemo*>(o.f("note"));
    o->GoTo(&o.ev, 1);
    EXPECT_EQ(note->get_blocks(&o.ev), 2);
    o->GoTo(&o.ev, 2);
    EXPECT_EQ(o.memo("note"), "short");
    // "short" would fit into one block, but the two-block buffer of record 1 is large enough and
    // is used again with its count.
    EXPECT_EQ(note->get_blocks(&o.ev), 2);
    o->GoTo(&o.ev, 3);  // no memo: shared empty text, the count stays
    EXPECT_EQ(o.memo("note"), "");
    EXPECT_EQ(note->get_blocks(&o.ev), 2);
    o->GoTo(&o.ev, 4);  // the empty text holds no blocks: a new buffer
    EXPECT_EQ(o.memo("note"), "tiny");
    EXPECT_EQ(note->get_blocks(&o.ev), 1);
}

TEST(MemoField, RecordReferences) {
    MemoTable m(0x83, {"first", "", ""});
    auto b = m.dbf_bytes();
    std::memcpy(b.data() + 97 + 19 + 9, "0000000000", 10);  // record 2 names no memo
    std::memcpy(b.data() + 97 + 2 * 19 + 9, "0000000001", 10);
    dbftest::write_file(m.dbf, b);
    {
        OpenTable o(m.dbf);
        EXPECT_EQ(all_memos(o), (std::vector<std::string>{"first", "", "first"}));
        // A new text goes to the memo file's next place; an empty one names no memo.
        std::string text = "new text";
        set_memo(o, 2, text);
        std::string empty;
        set_memo(o, 3, empty);
    }
    EXPECT_EQ(m.area(2), "0000000002");  // the header's next free block
    EXPECT_EQ(m.area(3), std::string(10, ' '));  // no memo: blanks
    EXPECT_EQ(m.dbf_bytes()[97 + 2 * 19], ' ');  // next record untouched
    OpenTable o(m.dbf);
    EXPECT_EQ(all_memos(o), (std::vector<std::string>{"first", "new text", ""}));
}

TEST(MemoField, WritingTwiceAppendsTwoCopies) {
    for (unsigned char version : {uint8_t{0x83}, uint8_t{0x8B}}) {
        MemoTable m(version, {"memo"});
        size_t before = m.memo_bytes().size();
        {
            OpenTable o(m.dbf);
            o->GoTo(&o.ev, 1);
            EXPECT_EQ(o->Update(&o.ev), 0);
            EXPECT_EQ(o->Update(&o.ev), 0);
        }
        EXPECT_EQ(m.memo_bytes().size(), before + 1024);
        EXPECT_EQ(m.area(1), "0000000003");
        OpenTable o(m.dbf);
        EXPECT_EQ(all_memos(o), std::vector<std::string>{"memo"});
    }
}

TEST(MemoField, CallersTextStaysTheCallers) {
    MemoTable m(0x83, {"one", "two"});
    OpenTable o(m.dbf);
    std::string mine = "caller's text";
    o->GoTo(&o.ev, 1);
    o.f("note")->set_buffer(&o.ev, mine.data());
    o->GoTo(&o.ev, 2);  // the reader must neither write into nor free it
    EXPECT_EQ(o.memo("note"), "two");
    // Had the read of "two" reused the current buffer as it does between its own reads, it would
    // have overwritten this string.
    EXPECT_EQ(mine, "caller's text");
    // get and put on a memo field only see the block digits.
    EXPECT_STREQ(o.f("note")->get(&o.ev), "0000000002");
}

// A memo that cannot be read looks empty to the caller, but Update must not treat it as an empty
// text. That would store ten zeros and lose the link to a memo whose bytes may still be there.
TEST(MemoField, UnreadableMemoKeepsItsReference) {
    MemoTable m(0x8B, {"kept", "other"});
    auto memo = m.memo_bytes();
    memo[512] = 0;  // damage the marker of the first memo
    dbftest::write_file(m.dbt, memo);
    {
        OpenTable o(m.dbf);
        o->GoTo(&o.ev, 1);
        EXPECT_EQ(o.memo("note"), "");
        // Changes a different column, so Update has a reason to write the record while the memo
        // field is untouched.
        o.f("title")->put(&o.ev, "renamed");
        EXPECT_EQ(o->Update(&o.ev), 0);
    }
    EXPECT_EQ(m.area(1), "0000000001");
    // The unread memo was not appended as a new one either.
    EXPECT_EQ(m.memo_bytes().size(), memo.size());
}

TEST(MemoField, MissingMemoFileWarnsAndKeepsReferences) {
    for (unsigned char version : {uint8_t{0x83}, uint8_t{0x8B}}) {
        MemoTable m(version, {"lost", ""});
        std::remove(m.dbt.c_str());
        auto before = m.dbf_bytes();
        OpenTable o(m.dbf);
        EXPECT_EQ(o.rc, 5);
        EXPECT_EQ(o.ev.error_code(), 5);
        EXPECT_NE(std::string(o.ev.error_message()).find("could not be opened"), std::string::npos);
        o->GoTo(&o.ev, 1);
        EXPECT_EQ(o.memo("note"), "");
        EXPECT_EQ(o->Update(&o.ev), 0);
        EXPECT_EQ(m.area(1), testutil::bytes_at(before, 97 + 9, 10));
        // A new text cannot be stored: the write fails and the record stays.
        std::string text = "cannot go anywhere";
        o->GoTo(&o.ev, 2);
        o.f("note")->set_buffer(&o.ev, text.data());
        int16_t rc = o->Update(&o.ev);
        EXPECT_EQ(rc, version == 0x83 ? 5610 : 5820);
        EXPECT_EQ(o->Write(&o.ev), rc);
        EXPECT_EQ(o->_get_record_count(&o.ev), 2);
        EXPECT_EQ(o->_get_current_record(&o.ev), 2);
    }
}

// The memo is written before the record, so a failing memo write must stop the update while the
// table still has its old bytes. Otherwise the record could name a block that was never written.
TEST(MemoField, FailedMemoWriteFailsTheUpdate) {
    MemoTable m(0x8B, {"old text"});
    auto memo = m.memo_bytes();
    // Byte 0 is the low byte of the chain's start. Following it to block 1 would put the new text
    // over "old text", so the writer has to recognize the memo marker there and refuse.
    memo[0] = 1;  // the free chain now leads to the memo block
    dbftest::write_file(m.dbt, memo);
    auto before = m.dbf_bytes();
    OpenTable o(m.dbf);
    std::string text = "new text";
    o->GoTo(&o.ev, 1);
    o.f("note")->set_buffer(&o.ev, text.data());
    EXPECT_EQ(o->Update(&o.ev), 5800);
    EXPECT_STREQ(o.ev.error_message(), "error while writing to memo file, unexpected encounter\n");
    EXPECT_EQ(o->Write(&o.ev), 5800);
    EXPECT_EQ(o->_get_record_count(&o.ev), 1);
    EXPECT_EQ(m.dbf_bytes(), before);
    EXPECT_EQ(m.memo_bytes(), memo);
}

TEST(Dbt4, CreateAndFirstWrite) {
    dbftest::TempDir dir;
    Environment ev;
    dbt_iv d;
    d.dbtiv_create(&ev, dir.file("B.DBF").c_str(), 512);
    auto header = dbftest::read_file(dir.file("B.DBt"));
    std::vector<unsigned char> expected(24, 0);
    expected[0] = 1;
    expected[21] = 2;
    EXPECT_EQ(header, expected);
    zelmemo f;
    char text[] = "hello";
    f.set_buffer(&ev, text);
    EXPECT_EQ(d.twrite(&ev, &f, 1), 1);
    d.tclose(&ev);
    auto b = dbftest::read_file(dir.file("B.DBt"));
    ASSERT_EQ(b.size(), 1024u);
    EXPECT_EQ(dbftest::le32(b, 0), 2u);
    // The length word counts the 8 header bytes; zero filler follows the text.
    EXPECT_EQ(testutil::bytes_at(b, 512, 21), std::string("\xff\xff\x08\x00\x0d\x00\x00\x00hello\0\0\0\0\0\0\0\0", 21));
}

TEST(Dbt4, BlocksPerTextAndLengthSetting) {
    struct Case {
        size_t length;
        bool with_header;
        int32_t blocks;
    };
    // Text-only memos take (n + 8) / 512 + 1 blocks; with the length setting
    // on (the default) at least 8 zero bytes follow the text in its blocks.
    const Case cases[] = {{503, false, 1}, {504, false, 2}, {0x1000, false, 9}, {496, true, 1},
                          {497, true, 2},  {503, true, 2},  {12, true, 1},      {0x1000, true, 9}};
    for (const Case& c : cases) {
        dbftest::TempDir dir;
        Environment ev;
        dbt_iv d;
        d.set_length_includes_header(c.with_header);
        d.dbtiv_create(&ev, dir.file("B.DBF").c_str(), 512);
        zelmemo f;
        std::string text(c.length, 'y');
        f.set_buffer(&ev, text.data());
        EXPECT_EQ(d.twrite(&ev, &f, 1), 1);
        EXPECT_EQ(d.twrite(&ev, &f, 1), 1 + c.blocks);
        zelmemo g;
        EXPECT_EQ(d.tread(&ev, &g, 1 + c.blocks), static_cast<int32_t>(c.length));
        EXPECT_EQ(std::string(g.get_buffer(&ev)), text);
        d.tclose(&ev);
        auto b = dbftest::read_file(dir.file("B.DBt"));
        EXPECT_EQ(dbftest::le32(b, 516), c.length + (c.with_header ? 8 : 0));
        EXPECT_EQ(b.size(), static_cast<size_t>(1 + 2 * c.blocks) * 512);
    }
}

// A walk through the memo file reads ahead in one piece; a memo another
// object of the process writes meanwhile into a free block the walk has
// read ahead reads as written.
TEST(Dbt4, WalkSeesAMemoWrittenAheadOfIt) {
    dbftest::TempDir dir;
    std::vector<std::string> texts;
    // Each text is short enough for one block, so text i lies in block i and the file ends at
    // block 41.
    for (int i = 1; i <= 40; ++i) texts.push_back("memo " + std::to_string(i));
    dbftest::write_dbt4(dir.file("B.DBt"), texts);
    // Block 20 becomes the free chain's only run (one block; the chain ends
    // at block 41, the end of the file).
    auto bytes = dbftest::read_file(dir.file("B.DBt"));
    // Stores a number low byte first into `bytes`, which it changes through the captured
    // reference.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) bytes[at + static_cast<size_t>(k)] = static_cast<unsigned char>(v >> (8 * k));
    };
    put32(0, 20);
    put32(20 * 512, 41);
    put32(20 * 512 + 4, 1);
    dbftest::write_file(dir.file("B.DBt"), bytes);
    Environment ev;
    // Two objects on one file, each with its own view of it; the test is about the reader noticing
    // what the writer did.
    dbt_iv reader, writer;
    ASSERT_EQ(reader.topen(&ev, dir.file("B.DBF").c_str()), 0);
    ASSERT_EQ(writer.topen(&ev, dir.file("B.DBF").c_str()), 0);
    zelmemo f;
    // Ten reads in block order make the reader take a longer piece of the file, block 20 included.
    for (int32_t block = 1; block <= 10; ++block) {
        ASSERT_GT(reader.tread(&ev, &f, block), 0);
        EXPECT_EQ(std::string(f.get_buffer(&ev)), texts[static_cast<size_t>(block - 1)]);
    }
    zelmemo g;
    char text[] = "written meanwhile";
    g.set_buffer(&ev, text);
    // The free block is taken before the file grows, so the memo goes to 20 and not to 41.
    ASSERT_EQ(writer.twrite(&ev, &g, 1), 20);
    EXPECT_EQ(reader.tread(&ev, &f, 11), static_cast<int32_t>(texts[10].size()));
    // A stale copy of block 20 would still hold the free run's link where the marker belongs and
    // would read as empty.
    EXPECT_EQ(reader.tread(&ev, &f, 20), static_cast<int32_t>(std::strlen(text)));
    EXPECT_STREQ(f.get_buffer(&ev), text);
    reader.tclose(&ev);
    writer.tclose(&ev);
}

TEST(Dbt4, OpenRefusesShortHeaders) {
    struct Case {
        size_t size;
        uint32_t block_size;
        int32_t code;
    };
    // The code tells how far the header check came: fewer than 4 bytes give 5770, 4 to 23 bytes
    // 5780, and a whole header with an unusable block size 5790. The smallest accepted size is 24,
    // the length of the header itself.
    const Case cases[] = {{0, 512, 5770}, {3, 512, 5770}, {4, 512, 5780}, {23, 512, 5780}, {24, 0, 5790},
                          {24, 0xFFFFFFFF, 5790}, {24, 8, 5790}, {24, 23, 5790}, {24, 24, 0},
                          {24, 64, 0}};
    for (const Case& c : cases) {
        dbftest::TempDir dir;
        std::vector<unsigned char> b(24, 0);
        b[0] = 1;
        for (int i = 0; i < 4; ++i) b[20 + static_cast<size_t>(i)] = static_cast<unsigned char>(c.block_size >> (8 * i));
        // Cutting comes after filling, so the short cases are true prefixes of a full header.
        b.resize(c.size);
        dbftest::write_file(dir.file("B.DBt"), b);
        Environment ev;
        dbt_iv d;
        EXPECT_EQ(d.topen(&ev, dir.file("B.DBF").c_str()), c.code) << c.size;
        EXPECT_EQ(ev.error_code(), c.code);
        d.tclose(&ev);
    }
}

TEST(Dbt4, DamagedMemosReadAsEmptyWithoutRaising) {
    struct Case {
        const char* what;
        std::function<void(std::vector<unsigned char>&)> damage;
    };
    // The stored length is 16 + 8 = 24. The second case turns it into 0x7F0000F0, still positive
    // as a signed number but far past the end. The third makes it 0, and taking off the eight
    // bytes of the head would go below zero.
    const Case cases[] = {
        {"bad marker", [](std::vector<unsigned char>& b) { b[513] = 0; }},
        {"length past the end", [](std::vector<unsigned char>& b) { b[516] = 0xF0, b[519] = 0x7F; }},
        {"length below the header", [](std::vector<unsigned char>& b) { b[516] = 0, b[517] = 0; }},
    };
    for (const Case& c : cases) {
        dbftest::TempDir dir;
        dbftest::write_dbt4(dir.file("B.DBt"), {"text of the memo"}, 512, true);
        auto b = dbftest::read_file(dir.file("B.DBt"));
        c.damage(b);
        dbftest::write_file(dir.file("B.DBt"), b);
        Environment ev;
        dbt_iv d;
        // Has to match the flag the file was built with, otherwise the length word would be read
        // by the wrong rule.
        d.set_length_includes_header(true);
        ASSERT_EQ(d.topen(&ev, dir.file("B.DBF").c_str()), 0);
        zelmemo f;
        EXPECT_EQ(d.tread(&ev, &f, 1), 0) << c.what;
        EXPECT_STREQ(f.get_buffer(&ev), "");
        EXPECT_EQ(ev._major(), NO_EXCEPTION);
        d.tclose(&ev);
    }
}

// Drives the dBASE IV writer through broken and intact free chains. It has to check a run before
// using it, because a write along a wrong link would destroy live memos.
TEST(Dbt4, FreeChain) {
    // Header word 0 starts the chain; each free run holds its link and size.
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> runs;  // block 0 first: (next, size)
        int32_t code;
        int32_t block;
    };
    // The file has four blocks, 0 to 3. The looping case goes 0 to 2 to 3 and back to 2. The
    // covering run starts at 2 with size 2, so it includes block 3, its own next element. Links or
    // runs that leave the file give 5810, the other kinds of damage 5800.
    const Case cases[] = {
        {"chain leads to a memo block", {{1, 0}}, 5800, 0},
        {"chain loops", {{2, 0}, {0, 0}, {3, 0}, {2, 0}}, 5800, 0},
        {"chain points past the file", {{2, 0}, {0, 0}, {90, 0}, {0, 0}}, 5810, 0},
        {"memo goes into a free run", {{2, 0}, {0, 0}, {4, 2}, {0, 0}}, 0, 2},
        // A run that covers its own next element, or runs past the file's end,
        // is a damaged chain: nothing is written.
        {"run covers its next element", {{2, 0}, {0, 0}, {3, 2}, {0, 0}}, 5800, 0},
        {"run past the end of the file", {{2, 0}, {0, 0}, {0, 50}, {0, 0}}, 5810, 0},
    };
    for (const Case& c : cases) {
        dbftest::TempDir dir;
        // Block 1 holds a memo; blocks 2 and 3 as the case says.
        dbftest::write_dbt4(dir.file("B.DBt"), {"memo", "x", "y"});
        auto b = dbftest::read_file(dir.file("B.DBt"));
        for (size_t i = 0; i < c.runs.size(); ++i) {
            if (i == 1) continue;  // block 1 stays the memo
            for (int k = 0; k < 4; ++k) {
                b[i * 512 + static_cast<size_t>(k)] = static_cast<unsigned char>(c.runs[i].first >> (8 * k));
                b[i * 512 + 4 + static_cast<size_t>(k)] = static_cast<unsigned char>(c.runs[i].second >> (8 * k));
            }
        }
        b[20] = 0, b[21] = 2, b[22] = 0, b[23] = 0;
        dbftest::write_file(dir.file("B.DBt"), b);
        Environment ev;
        dbt_iv d;
        ASSERT_EQ(d.topen(&ev, dir.file("B.DBF").c_str()), 0);
        zelmemo f;
        char text[] = "new";
        f.set_buffer(&ev, text);
        int32_t rc = d.twrite(&ev, &f, 1);
        // Block number and error code come back in the same value, so the return alone cannot tell
        // them apart; the error state checked next does.
        EXPECT_EQ(rc, c.code ? c.code : c.block) << c.what;
        EXPECT_EQ(ev.error_code(), c.code) << c.what;
        d.tclose(&ev);
        auto after = dbftest::read_file(dir.file("B.DBt"));
        if (c.code != 0) {
            // A refused write leaves the file byte for byte as it was.
            EXPECT_EQ(after, b) << c.what;
            continue;
        }
        // The run of two blocks gave its first; the rest stays free and linked.
        EXPECT_EQ(after.size(), b.size());
        // The run at block 2 had size 2 and link 4. The memo took block 2, so the header now
        // points to block 3, which received the link 4 and the remaining size 1.
        EXPECT_EQ(dbftest::le32(after, 0), 3u);
        EXPECT_EQ(dbftest::le32(after, 3 * 512), 4u);
        EXPECT_EQ(dbftest::le32(after, 3 * 512 + 4), 1u);
        zelmemo g;
        dbt_iv r;
        r.topen(&ev, dir.file("B.DBF").c_str());
        EXPECT_EQ(r.tread(&ev, &g, 2), 3);
        EXPECT_STREQ(g.get_buffer(&ev), "new");
        r.tclose(&ev);
    }
}

TEST(Dbt4, FixtureWithTheLengthSetting) {
    std::string fixtures = dbftest::fixtures_dir();
    ASSERT_FALSE(fixtures.empty()) << "the fixtures in tests/fixtures are missing";
    dbftest::TempDir dir;
    // Works on copies, so the fixtures are not changed, and gives both files the same base name so
    // that the table finds its memo file.
    for (const char* ext : {".dbf", ".dbt"})
        dbftest::write_file(dir.file(std::string("d8b") + ext),
                            dbftest::read_file(fixtures + "/dbase_8b" + ext));
    OpenTable o(dir.file("d8b.dbf"));
    ASSERT_EQ(o.rc, 0);
    // Set before GoTo so that the memo is read with it. This file's lengths count the eight-byte
    // head, and without the setting the text would be taken as eight bytes longer.
    o->set_memo_length_includes_header(true);
    o->GoTo(&o.ev, 1);
    EXPECT_EQ(o.memo("memo"), "First memo\r\n");
}

TEST(Pack, Dbt4LayoutAfterPack) {
    MemoTable m(0x8B, {"a", "", "bb"});
    {
        OpenTable o(m.dbf);
        std::string again = "a";
        set_memo(o, 1, again);  // an old copy that the pack drops
        EXPECT_EQ(o->Pack(&o.ev), 0);
        EXPECT_EQ(all_memos(o), (std::vector<std::string>{"a", "", "bb"}));
    }
    // The record without memo keeps its blank reference: no block for it.
    auto b = m.memo_bytes();
    ASSERT_EQ(b.size(), 1536u);
    EXPECT_EQ(dbftest::le32(b, 0), 3u);
    EXPECT_EQ(testutil::bytes_at(b, 8, 12), m.dbt.substr(0, 12));
    EXPECT_EQ(dbftest::le32(b, 20), 512u);
    EXPECT_EQ(testutil::bytes_at(b, 512, 9), std::string("\xff\xff\x08\x00\x09\x00\x00\x00" "a", 9));
    EXPECT_EQ(testutil::bytes_at(b, 1024, 10), std::string("\xff\xff\x08\x00\x0a\x00\x00\x00" "bb", 10));
    EXPECT_EQ(m.area(1), "0000000001");
    EXPECT_EQ(m.area(2), std::string(10, ' '));
    EXPECT_EQ(m.area(3), "0000000002");
}

TEST(Pack, EveryRecordKeepsItsMemoWhateverTheOrder) {
    for (unsigned char version : {uint8_t{0x83}, uint8_t{0x8B}}) {
        std::vector<std::string> texts = {std::string(700, '1'), "two", std::string(1500, '3'), "four", "five", "six"};
        MemoTable m(version, texts);
        {
            OpenTable o(m.dbf);
            // Rewrite memos out of record order, so they lie backwards in the file.
            for (int32_t r : {5, 3, 1}) set_memo(o, r, texts[static_cast<size_t>(r - 1)]);
            o->GoTo(&o.ev, 2);
            o->Delete(&o.ev);
            o->GoTo(&o.ev, 6);
            o->Delete(&o.ev);
            EXPECT_EQ(o->Pack(&o.ev), 0);
            EXPECT_EQ(o->_get_record_count(&o.ev), 4);
            EXPECT_EQ(all_memos(o), (std::vector<std::string>{texts[0], texts[2], texts[3], texts[4]}));
        }
        OpenTable o(m.dbf);
        EXPECT_EQ(all_memos(o), (std::vector<std::string>{texts[0], texts[2], texts[3], texts[4]}));
        if (version == 0x83) {
            // In record order from block 1 on.
            EXPECT_EQ(m.area(1), "0000000001");
            // Each packed memo takes just the blocks it needs.
            EXPECT_EQ(m.area(2), "0000000003");
        }
    }
}

TEST(Pack, FailedMemoPackLeavesEverythingOld) {
    for (unsigned char version : {uint8_t{0x83}, uint8_t{0x8B}}) {
        SpoiltThird spoilt(version);
        {
            OpenTable o(spoilt.m.dbf);
            EXPECT_EQ(o->Pack(&o.ev), 5630);
            EXPECT_EQ(o.ev.error_code(), 5630);
            EXPECT_EQ(all_memos(o), (std::vector<std::string>{"one", "two", ""}));
        }
        spoilt.expect_unchanged();
    }
}

// The memo file's own pack, called with its table: every memo rewritten from
// block 1 on in record order, or, when one memo cannot be read, nothing
// changed at all (records, memo file, no temporary file left).
TEST(MemoPack, TpackWithItsTableRewritesWhollyOrNotAtAll) {
    for (unsigned char version : {uint8_t{0x83}, uint8_t{0x8B}}) {
        SCOPED_TRACE(static_cast<int>(version));
        std::vector<std::string> texts = {"one", std::string(900, '2'), "three"};
        {
            MemoTable m(version, texts);
            OpenTable o(m.dbf);
            set_memo(o, 1, texts[0]);  // now the last memo in the file
            ASSERT_EQ(o->memo_file()->tpack(&o.ev, o.table.get()), 0) << o.ev.error_message();
            EXPECT_EQ(all_memos(o), texts);
            if (version == 0x83) {
                EXPECT_EQ(m.area(1), "0000000001");
            }
        }
        SpoiltThird spoilt(version);
        {
            OpenTable o(spoilt.m.dbf);
            EXPECT_EQ(o->memo_file()->tpack(&o.ev, o.table.get()), 5630);
            EXPECT_STREQ(o.ev.error_message(), "Memo of record 3 cannot be read, memo file unchanged");
        }
        spoilt.expect_unchanged();
    }
}

TEST(MemoBinding, ChangeDbtAndChangeMemoDbt) {
    MemoTable m(0x83, {"bound"});
    OpenTable o(m.dbf);
    auto* note = static_cast<zelmemo*>(o.f("note"));
    dbt* original = o->memo_file();
    ASSERT_NE(original, nullptr);
    EXPECT_EQ(note->get_mdbt(&o.ev), original);
    dbt other;
    // Changes the memo file of the table alone; change_memo_dbt is the second step that passes it
    // on to the fields. Between the two calls, table and fields can point to different files.
    o->change_dbt(&o.ev, &other);
    EXPECT_EQ(note->get_mdbt(&o.ev), original);  // the fields stay until told
    o->change_memo_dbt(&o.ev);
    EXPECT_EQ(note->get_mdbt(&o.ev), &other);
    // Puts the original back before the test ends: `other` is declared after `o` and destroyed
    // first, so the table would otherwise be left with a pointer to a dead object.
    o->change_dbt(&o.ev, original);
    o->change_memo_dbt(&o.ev);
    EXPECT_EQ(note->get_mdbt(&o.ev), original);
}

// Here no memo file is expected, so the open succeeds with rc 0, unlike the case of a missing
// file, which gives 5.
TEST(MemoBinding, TableWithoutMemoFile) {
    Table t;
    t.fields = dbftest::schema("TITLE C 8, NOTE M");
    t.records = {{"a", "0000000004"}, {"b", ""}};
    dbftest::TempDir dir;
    dbftest::write_table(dir.file("t.dbf"), t);
    {
        OpenTable o(dir.file("t.dbf"));
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o->memo_file(), nullptr);
        EXPECT_EQ(static_cast<zelmemo*>(o.f("note"))->get_mdbt(&o.ev), nullptr);
        o->GoTo(&o.ev, 1);
        EXPECT_EQ(o.memo("note"), "");
        EXPECT_EQ(o->Update(&o.ev), 0);  // the reference stays
        std::string text = "nowhere to go";
        o.f("note")->set_buffer(&o.ev, text.data());
        // Storing a text needs a memo file, so this fails with its own code instead of dropping
        // the text silently.
        EXPECT_EQ(o->Update(&o.ev), 5620);
    }
    OpenTable o(dir.file("t.dbf"));
    o->GoTo(&o.ev, 1);
    // After one harmless and one failed update, the digits on disk are still the ones the table
    // was built with.
    EXPECT_STREQ(o.f("note")->get(&o.ev), "0000000004");
}

TEST(MemoBinding, PackRecOfDbase3TableWritesThroughSetFiledata) {
    MemoTable m(0x83, {"one"});
    OpenTable o(m.dbf);
    o->GoTo(&o.ev, 1);
    size_t before = m.memo_bytes().size();
    o->goto_rec(&o.ev, 1);
    EXPECT_EQ(o->pack_rec(&o.ev), 0);
    // A dBASE III table's memo is written anew by the field's set_filedata.
    EXPECT_EQ(m.memo_bytes().size(), before + 512);
    EXPECT_EQ(m.area(1), "0000000002");
}

TEST(MemoName, MemoNameThatIsTheTableItself) {
    // Under the name rule these tables would take themselves as memo file.
    for (const char* name : {"NOTES.T", "x.dbt", "NOTES.t"}) {
        dbftest::TempDir dir;
        Table t;
        t.version = 0x83;
        t.fields = dbftest::schema("TITLE C 8, NOTE M");
        t.records = {{"one", "0000000001"}};
        std::string path = dir.file(name);
        dbftest::write_table(path, t);
        auto before = dbftest::read_file(path);
        {
            OpenTable o(path);
            EXPECT_EQ(o.rc, 5) << name;
            ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
            std::string text = "would go into the table";
            o.f("note")->set_buffer(&o.ev, text.data());
            // The update has to fail, since a memo written here would go into the table's own
            // bytes.
            EXPECT_NE(o->Update(&o.ev), 0);
        }
        auto after = dbftest::read_file(path);
        // Only the header date may differ: no memo went into the table.
        after[1] = before[1], after[2] = before[2], after[3] = before[3];
        EXPECT_EQ(after, before) << name;
        Environment ev;
        dbt d;
        // Creating is the more dangerous path, as it would empty an existing file. Both classes
        // must refuse and stay closed, which the size check at the end confirms.
        d.create(&ev, path.c_str());
        EXPECT_FALSE(d.is_open());
        dbt_iv d4;
        d4.dbtiv_create(&ev, path.c_str(), 512);
        EXPECT_FALSE(d4.is_open());
        EXPECT_EQ(dbftest::read_file(path).size(), before.size());
    }
}

TEST(MemoField, BinaryMemosKeepEveryByte) {
    std::string picture("\x89PNG\0\0\x1a\n\x00\x1a\x01\xff", 12);
    picture += std::string(3000, '\0') + "end";
    for (unsigned char version : {uint8_t{0x83}, uint8_t{0x8B}}) {
        MemoTable m(version, {"one", "", "three"});
        {
            OpenTable o(m.dbf);
            ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
            auto* memo = static_cast<zelmemo*>(o.f("note"));
            memo->set_buffer_bytes(&o.ev, picture.data(), static_cast<int32_t>(picture.size()));
            EXPECT_EQ(memo->get_memo_length(&o.ev), static_cast<int32_t>(picture.size()));
            ASSERT_EQ(o->Update(&o.ev), 0);
            o->GoTo(&o.ev, 1);
            o->Delete(&o.ev);
            ASSERT_EQ(o->Pack(&o.ev), 0);
        }
        OpenTable o(m.dbf);
        ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
        auto* memo = static_cast<zelmemo*>(o.f("note"));
        ASSERT_EQ(memo->get_memo_length(&o.ev), static_cast<int32_t>(picture.size()));
        EXPECT_EQ(std::string(memo->get_buffer(&o.ev), picture.size()), picture);
        ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
        EXPECT_EQ(o.memo("note"), "three");
    }
}

TEST(MemoField, MemoLargerThanTheLimitIsAFailedRead) {
    for (unsigned char version : {uint8_t{0x83}, uint8_t{0x8B}}) {
        MemoTable m(version, {std::string(5000, 'a')});
        set_memo_size_limit(4096);
        {
            OpenTable o(m.dbf);
            ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
            EXPECT_EQ(o.memo("note"), "");
            EXPECT_TRUE(static_cast<zelmemo*>(o.f("note"))->keeps_reference());
        }
        set_memo_size_limit(size_t{64} << 20);
        OpenTable o(m.dbf);
        ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
        EXPECT_EQ(o.memo("note"), std::string(5000, 'a'));
    }
    // A sparse memo file claiming gigabytes: memory never follows the claim.
    dbftest::TempDir dir;
    Table t;
    t.version = 0x8B;
    t.fields = dbftest::schema("NOTE M");
    t.records = {{"0000000001"}};
    dbftest::write_table(dir.file("S.DBF"), t);
    std::vector<unsigned char> memo(1024, 0);
    memo[0] = 2;
    memo[21] = 2;  // block size 512
    memo[512] = 0xFF, memo[513] = 0xFF, memo[514] = 0x08, memo[515] = 0;
    memo[516] = 0, memo[517] = 0xFF, memo[518] = 0xFF, memo[519] = 0xFF;  // 4 GB claimed
    dbftest::write_file(dir.file("S.DBt"), memo);
    ASSERT_EQ(truncate(dir.file("S.DBt").c_str(), int64_t{5} << 30), 0);
    OpenTable o(dir.file("S.DBF"));
    ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
    EXPECT_EQ(o.memo("note"), "");
}

TEST(MemoField, EmptyReferencesAndForeignReferencesStayAsTheyAre) {
    // Blank references of empty memos stay blank through Update and Pack.
    {
        MemoTable m(0x83, {"", "two", ""});
        {
            OpenTable o(m.dbf);
            o.f("title")->put(&o.ev, "changed");
            ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
            o.f("title")->put(&o.ev, "changed");
            ASSERT_EQ(o->Update(&o.ev), 0);
            ASSERT_EQ(o->Pack(&o.ev), 0);
        }
        // Still blanks, not the ten zeros that storing an empty text gives in RecordReferences.
        EXPECT_EQ(m.area(1), std::string(10, ' '));
        EXPECT_EQ(m.area(3), std::string(10, ' '));
    }
    // A table without memo file (version 0x30 keeps 4-byte binary
    // references) keeps its memo column's bytes through Update and Pack.
    dbftest::TempDir dir;
    Table t;
    t.version = 0x30;
    t.fields = dbftest::schema("TITLE C 4, NOTE M 4");
    // The references are four raw bytes, low byte first. They contain zeros, so code that handles
    // them as text would cut them short.
    t.records = {{"a", std::string("\x01\x00\x00\x00", 4)}, {"b", std::string("\x07\x00\x00\x00", 4)},
                 {"c", "    "}};
    // Marks record "a" as deleted, so the pack has to move the other two records and their
    // references forward.
    t.deleted = {true};
    std::string path = dir.file("F.DBF");
    dbftest::write_table(path, t);
    {
        OpenTable o(path);
        ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
        o.f("title")->put(&o.ev, "bb");
        ASSERT_EQ(o->Update(&o.ev), 0);
        ASSERT_EQ(o->Pack(&o.ev), 0);
    }
    auto b = dbftest::read_file(path);
    // 32 bytes of header, two field descriptors of 32 and one end byte make 97. Each record is 1 +
    // 4 + 4 = 9 bytes long.
    size_t data = 32 + 2 * 32 + 1;
    EXPECT_EQ(testutil::bytes_at(b, data, 9), std::string(" bb  \x07\x00\x00\x00", 9));
    EXPECT_EQ(testutil::bytes_at(b, data + 9, 9), std::string(" c       ", 9));
}

namespace {

// A FoxPro memo file (64-byte blocks, big-endian numbers) holding `texts`
// from block 8 on, one block each, its header's next free block past them;
// the blocks used are returned.
std::vector<int> write_fpt(const std::string& path, const std::vector<std::string>& texts) {
    std::vector<unsigned char> b(512, 0);
    std::vector<int> blocks;
    for (const std::string& s : texts) {
        size_t at = b.size();
        blocks.push_back(static_cast<int>(at / 64));
        b.resize(at + 8, 0);
        io::encode_be32(b.data() + at, 1);
        io::encode_be32(b.data() + at + 4, static_cast<uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        b.resize((b.size() + 63) / 64 * 64, 0);
    }
    io::encode_be32(b.data(), static_cast<uint32_t>(b.size() / 64));
    io::encode_be16(b.data() + 6, 64);
    dbftest::write_file(path, b);
    return blocks;
}

// T.DBF (TITLE C 8, NOTE M) with a memo file of the table's layout: dBASE
// III (0x83), dBASE IV (0x8B) or FoxPro 2 (0xF5, T.FPT), one memo per text.
struct AnyMemoTable {
    dbftest::TempDir dir;
    std::string dbf, memo;
    size_t block = 512;
    AnyMemoTable(unsigned char version, const std::vector<std::string>& texts)
        : dbf(dir.file("T.DBF")), memo(dir.file(version == 0xF5 ? "T.FPT" : "T.DBt")) {
        std::vector<int> blocks = version == 0x8B   ? dbftest::write_dbt4(memo, texts)
                                  : version == 0x83 ? dbftest::write_dbt3(memo, texts)
                                                    : write_fpt(memo, texts);
        if (version == 0xF5) block = 64;
        Table t;
        t.version = version;
        t.fields = dbftest::schema("TITLE C 8, NOTE M");
        for (size_t i = 0; i < texts.size(); ++i)
            t.records.push_back({"rec" + std::to_string(i + 1), std::to_string(blocks[i])});
        dbftest::write_table(dbf, t);
    }
    std::string area(int record) const {
        return testutil::bytes_at(dbftest::read_file(dbf), 97 + static_cast<size_t>(record - 1) * 19 + 9, 10);
    }
};

std::string memo_bytes_of(OpenTable& o, int32_t record) {
    o->GoTo(&o.ev, record);
    auto* memo = static_cast<zelmemo*>(o.f("note"));
    const char* t = memo->get_buffer(&o.ev);
    return t ? std::string(t, static_cast<size_t>(memo->get_memo_length(&o.ev))) : std::string();
}

}  // namespace

// "No memo" in a 10-byte reference is ten blanks: a memo cleared by an
// update, in every layout with digit references.
TEST(MemoField, ClearedMemoWritesBlanks) {
    for (unsigned char version : {uint8_t{0x83}, uint8_t{0x8B}, uint8_t{0xF5}}) {
        AnyMemoTable m(version, {"first", "second"});
        {
            OpenTable o(m.dbf);
            ASSERT_EQ(o.rc, 0) << o.ev.error_message();
            std::string empty;
            set_memo(o, 1, empty);
            // A record updated without its memo changed keeps writing blanks.
            ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
            ASSERT_EQ(o->Update(&o.ev), 0);
        }
        EXPECT_EQ(m.area(1), std::string(10, ' ')) << int(version);
        OpenTable o(m.dbf);
        EXPECT_EQ(memo_bytes_of(o, 1), "") << int(version);
        EXPECT_EQ(memo_bytes_of(o, 2), "second") << int(version);
    }
}

// A memo file cut off short of its header's next free block: the new memo
// goes at that block (the file grows), never into the blocks the records of
// the lost memos still refer to.
TEST(MemoFile, CutOffFileGrowsToTheHeadersNextBlock) {
    struct Case {
        unsigned char version;
        size_t cut;  // bytes of the memo file kept
    };
    // Three memos of one block each after the header: the cut keeps the
    // first (on a block boundary, or inside the second's block).
    const Case cases[] = {{0x83, 1024}, {0x83, 1030}, {0x83, 1535}, {0x8B, 1024}, {0x8B, 1030},
                          {0xF5, 512 + 64}, {0xF5, 512 + 70}};
    for (const Case& c : cases) {
        AnyMemoTable m(c.version, {"first", "second memo", "third memo"});
        auto before = dbftest::read_file(m.memo);
        const uint32_t next = c.version == 0xF5 ? io::decode_be32(before.data()) : dbftest::le32(before, 0);
        before.resize(c.cut);
        dbftest::write_file(m.memo, before);
        std::string label = std::to_string(c.version) + " cut at " + std::to_string(c.cut);
        {
            OpenTable o(m.dbf);
            ASSERT_EQ(o.rc, 0) << o.ev.error_message();
            std::string text = "new text of record 1";
            set_memo(o, 1, text);
        }
        char want[16];
        std::snprintf(want, sizeof want, "%010u", next);
        EXPECT_EQ(m.area(1), want) << label;
        auto after = dbftest::read_file(m.memo);
        EXPECT_EQ(after.size(), (next + 1) * m.block) << label;
        OpenTable o(m.dbf);
        EXPECT_EQ(memo_bytes_of(o, 1), "new text of record 1") << label;
        // The lost memos never read as the new one.
        for (int32_t r : {2, 3})
            EXPECT_EQ(memo_bytes_of(o, r).find("new text"), std::string::npos) << label << " record " << r;
        EXPECT_EQ(memo_bytes_of(o, 3), "") << label;
    }
}

// dBASE III: a file whose last memo was cut off at its block's last byte
// (the header's next free block right after it): the cut memo gets its
// terminator and stays apart from the memo written next.
TEST(Dbt3, MemoCutAtItsBlocksLastByteStaysApart) {
    AnyMemoTable m(0x83, {"first", std::string(510, 'x')});
    auto bytes = dbftest::read_file(m.memo);
    ASSERT_EQ(bytes.size(), 3u * 512);
    // The second memo's text runs to the block's last byte, where the file
    // ends: no terminator is left.
    const std::string full(511, 'x');
    bytes.resize(3 * 512 - 1);
    bytes[3 * 512 - 2] = 'x';
    dbftest::write_file(m.memo, bytes);
    {
        OpenTable o(m.dbf);
        ASSERT_EQ(o.rc, 0) << o.ev.error_message();
        std::string text = "new text of record 1";
        set_memo(o, 1, text);
    }
    OpenTable o(m.dbf);
    EXPECT_EQ(memo_bytes_of(o, 1), "new text of record 1");
    EXPECT_EQ(memo_bytes_of(o, 2), full);
}

// dBASE III: each process writes its first memo at the header's next free
// block; none is skipped.
TEST(Dbt3, EachOpenWritesAtTheHeadersNextBlock) {
    AnyMemoTable m(0x83, {"one"});
    for (int round = 0; round < 3; ++round) {
        OpenTable o(m.dbf);
        std::string text = "round " + std::to_string(round);
        set_memo(o, 1, text);
    }
    EXPECT_EQ(m.area(1), "0000000004");
    auto b = dbftest::read_file(m.memo);
    EXPECT_EQ(b.size(), 5u * 512);
    EXPECT_EQ(dbftest::le32(b, 0), 5u);
}

// dBASE III: memo writes take the file's end from where they last left it
// (no length call each), and still see every change another object of the
// process makes: memos written in turn through two objects on a file cut
// inside a block, with a pack of one between, each read back as written.
TEST(Dbt3, MemoWritesKnowTheFilesEndAndFollowOtherObjects) {
    AnyMemoTable m(0x83, {"first", "second memo", "third memo"});
    auto bytes = dbftest::read_file(m.memo);
    bytes.resize(1030);
    dbftest::write_file(m.memo, bytes);
    OpenTable a(m.dbf);
    OpenTable b(m.dbf);
    ASSERT_EQ(a.rc, 0) << a.ev.error_message();
    // The cut keeps six bytes of the second memo and none of the third.
    std::vector<std::string> want = {"first", "second", ""};
    for (int round = 0; round < 12; ++round) {
        OpenTable& o = round % 3 == 1 ? b : a;
        const int32_t record = 1 + round % 3;
        std::string text = "round " + std::to_string(round) + std::string(static_cast<size_t>(round) * 100, 'x');
        set_memo(o, record, text);
        want[static_cast<size_t>(record - 1)] = text;
        if (round == 5) {
            ASSERT_EQ(b->Pack(&b.ev), 0) << b.ev.error_message();
        }
        for (int32_t r = 1; r <= 3; ++r) {
            EXPECT_EQ(memo_bytes_of(a, r), want[static_cast<size_t>(r - 1)]) << "round " << round << " record " << r;
            EXPECT_EQ(memo_bytes_of(b, r), want[static_cast<size_t>(r - 1)]) << "round " << round << " record " << r;
        }
    }
    EXPECT_EQ(dbftest::read_file(m.memo).size() % 512, 0u);
    // Each update now: the memo, the header's next free block, the record,
    // and at most one read (the record's memo, read back by GoTo).
    const uint64_t calls = io::syscall_count();
    for (int i = 0; i < 20; ++i) {
        std::string text = "count " + std::to_string(i);
        set_memo(a, 1 + i % 3, text);
    }
    EXPECT_LE(io::syscall_count() - calls, 20u * 4);
}

// The length word of a dBASE IV memo: text length + 8 by default; memos of
// either form, as this library and other programs wrote them, read with their
// exact text.
TEST(Dbt4, LengthWordFormsReadExactly) {
    struct Memo {
        std::string text;
        bool counts_header;
        unsigned char filler;  // the bytes after the text to the block's end
        size_t blocks;         // blocks taken (0: as this library's text-only writer)
    };
    struct Case {
        const char* what;
        std::vector<Memo> memos;  // from block 1 on; each read back
    };
    const std::string sixteen = "sixteen letters!";
    const Case cases[] = {
        {"text-only, short texts", {{"", false, 0, 0}, {"abc", false, 0, 0}, {"1234567", false, 0, 0}}},
        {"text-only, longer texts", {{sixteen, false, 0, 0}, {std::string(504, 'q'), false, 0, 0},
                                     {std::string(1000, 'r') + "\r\n", false, 0, 0}}},
        {"counted, zero filler", {{sixteen, true, 0, 1}, {"", true, 0, 1}, {std::string(496, 's'), true, 0, 1}}},
        {"counted, space filler", {{sixteen, true, ' ', 1}, {std::string(496, 't'), true, ' ', 1},
                                   {std::string(504, 'u'), true, ' ', 1}}},
        // The 8 bytes after the text reach into the next memo's header.
        {"counted, text runs up to the next memo", {{std::string(503, 'v'), true, 0, 1}, {"", true, 0, 1}}},
        {"counted, last memo ends the file", {{sixteen, true, 0, 1}, {std::string(504, 'w'), true, 0, 1}}},
        {"both forms in one file", {{sixteen, false, 0, 0}, {sixteen, true, 0x1A, 1}, {"zz", false, 0, 0}}},
    };
    for (const Case& c : cases) {
        dbftest::TempDir dir;
        std::vector<unsigned char> b(512, 0);
        std::vector<int32_t> at;
        for (const Memo& m : c.memos) {
            at.push_back(static_cast<int32_t>(b.size() / 512));
            size_t start = b.size();
            size_t blocks = m.blocks ? m.blocks : (m.text.size() + 8) / 512 + 1;
            b.resize(start + blocks * 512, m.filler);
            io::encode_u32(b.data() + start, 0x0008FFFF);
            io::encode_u32(b.data() + start + 4, static_cast<uint32_t>(m.text.size() + (m.counts_header ? 8 : 0)));
            std::memcpy(b.data() + start + 8, m.text.data(), m.text.size());
        }
        // The last memo's blocks end the file where its length word ends.
        const Memo& last = c.memos.back();
        if (last.counts_header) b.resize(b.size() - 512 + 8 + last.text.size());
        io::encode_u32(b.data(), static_cast<uint32_t>((b.size() + 511) / 512));
        io::encode_u32(b.data() + 20, 512);
        dbftest::write_file(dir.file("B.DBt"), b);
        Environment ev;
        dbt_iv d;
        ASSERT_TRUE(d.length_includes_header());
        ASSERT_EQ(d.topen(&ev, dir.file("B.DBF").c_str()), 0);
        for (size_t i = 0; i < c.memos.size(); ++i) {
            zelmemo f;
            EXPECT_EQ(d.tread(&ev, &f, at[i]), static_cast<int32_t>(c.memos[i].text.size())) << c.what << " " << i;
            EXPECT_EQ(std::string(f.get_buffer(&ev), f.value_length()), c.memos[i].text) << c.what << " " << i;
        }
        d.tclose(&ev);
    }
}

// The text-only setting reads every length word as the text length; the one
// text-only memo the default rule misreads (its text ends in 8 zero bytes)
// reads exactly with it.
TEST(Dbt4, TextOnlySettingReadsEveryWordAsTheText) {
    std::string binary = std::string("\x89PNG", 4) + std::string(12, '\0');
    dbftest::TempDir dir;
    dbftest::write_dbt4(dir.file("B.DBt"), {"plain words here", binary});
    for (bool text_only : {false, true}) {
        Environment ev;
        dbt_iv d;
        d.set_length_includes_header(!text_only);
        ASSERT_EQ(d.topen(&ev, dir.file("B.DBF").c_str()), 0);
        zelmemo f;
        EXPECT_EQ(d.tread(&ev, &f, 1), 16);
        EXPECT_EQ(d.tread(&ev, &f, 2), text_only ? 16 : 8);
        d.tclose(&ev);
    }
}

// A file of the text-only form changed in the default mode: old and new
// memos side by side all read exactly; a pack gives every memo the counted form.
TEST(Dbt4, TextOnlyFileChangedInTheDefaultMode) {
    std::vector<std::string> texts = {"old memo number one", std::string(700, 'o'), "x", "old memo four"};
    MemoTable m(0x8B, texts);  // text-only length words
    {
        OpenTable o(m.dbf);
        std::string fresh = "a new memo, counted length";
        texts[1] = fresh;
        set_memo(o, 2, fresh);
        EXPECT_EQ(all_memos(o), texts);
    }
    {
        OpenTable o(m.dbf);
        EXPECT_EQ(all_memos(o), texts);
        ASSERT_EQ(o->Pack(&o.ev), 0);
        EXPECT_EQ(all_memos(o), texts);
    }
    auto b = m.memo_bytes();
    for (int r = 1; r <= 4; ++r) {
        uint32_t block = static_cast<uint32_t>(std::stoul(m.area(r)));
        EXPECT_EQ(dbftest::le32(b, block * 512 + 4), texts[static_cast<size_t>(r - 1)].size() + 8) << r;
    }
    OpenTable o(m.dbf);
    EXPECT_EQ(all_memos(o), texts);
}

// The public dBASE IV sample: each memo is its length word minus 8 bytes,
// in the default mode.
TEST(Dbt4, FixtureMemosAreTheirLengthWordLessEight) {
    std::string fixtures = dbftest::fixtures_dir();
    ASSERT_FALSE(fixtures.empty()) << "the fixtures in tests/fixtures are missing";
    dbftest::TempDir dir;
    for (const char* ext : {".dbf", ".dbt"})
        dbftest::write_file(dir.file(std::string("d8b") + ext), dbftest::read_file(fixtures + "/dbase_8b" + ext));
    auto memo = dbftest::read_file(dir.file("d8b.dbt"));
    OpenTable o(dir.file("d8b.dbf"));
    ASSERT_EQ(o.rc, 0);
    size_t seen = 0;
    for (int32_t r = 1; r <= o->_get_record_count(&o.ev); ++r) {
        ASSERT_EQ(o->GoTo(&o.ev, r), 0);
        long block = std::strtol(o.f("memo")->get(&o.ev), nullptr, 10);
        if (block == 0) continue;
        size_t at = static_cast<size_t>(block) * 512;
        ASSERT_LE(at + 8, memo.size());
        uint32_t word = dbftest::le32(memo, at + 4);
        auto* f = static_cast<zelmemo*>(o.f("memo"));
        EXPECT_EQ(static_cast<uint32_t>(f->get_memo_length(&o.ev)), word - 8) << r;
        EXPECT_EQ(std::string(f->get_buffer(&o.ev), word - 8), testutil::bytes_at(memo, at + 8, word - 8)) << r;
        ++seen;
    }
    EXPECT_GE(seen, 9u);
}
