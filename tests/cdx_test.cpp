// FoxPro compound indexes: the bytes of compressed leaves, refusal of
// damaged nodes and files, a structural CDX made with add_tag, kept in step
// by writes and checked, and writes refused for a tag that is not understood.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>

#include "index/cdx_format.h"
#include "index/cdx_node.h"
#include "io/file.h"
#include "test_util.h"

using namespace zel;
using testutil::OpenTable;

namespace {

cdx_node::Node leaf_of(int32_t key_length, const std::vector<std::pair<std::string, uint32_t>>& entries) {
    cdx_node::Node n;
    n.key_length = key_length;
    n.attributes = cdxfmt::kRootNode | cdxfmt::kLeafNode;
    for (const auto& [key, record] : entries) {
        std::string k = key;
        k.resize(static_cast<size_t>(key_length), ' ');
        n.insert(n.count(), reinterpret_cast<const unsigned char*>(k.data()), record, 0);
    }
    return n;
}

TEST(CdxNode, LeafBytesAsFoxProLaysThemOut) {
    // Key length 4: 3-bit counts; records up to 2 fit the 2 bits one byte leaves.
    cdx_node::Node n = leaf_of(4, {{"AB", 1}, {"ABC", 2}});
    unsigned char b[512];
    ASSERT_TRUE(cdx_node::encode(n, ' ', b));
    EXPECT_EQ(b[cdxfmt::kEntryBytes], 1);
    EXPECT_EQ(b[cdxfmt::kRecordBits], 2);
    EXPECT_EQ(b[cdxfmt::kDupBits], 3);
    EXPECT_EQ(b[cdxfmt::kTrailBits], 3);
    EXPECT_EQ(b[cdxfmt::kRecordMask], 0x03);
    EXPECT_EQ(b[cdxfmt::kDupMask], 0x07);
    // Record 1, no shared bytes, 2 trailing blanks; record 2, "AB" shared, 1 blank.
    EXPECT_EQ(b[24], 0x01 | (0 << 2) | (2 << 5));
    EXPECT_EQ(b[25], 0x02 | (2 << 2) | (1 << 5));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 509), 3), "CAB");
    EXPECT_EQ(b[12] | (b[13] << 8), 512 - 24 - 2 - 3);
}

TEST(CdxNode, RoundTrips) {
    const struct Case {
        int32_t key_length;
        std::vector<std::pair<std::string, uint32_t>> entries;
    } cases[] = {
        {10, {}},
        {10, {{"", 1}, {"", 2}, {"A", 3}}},
        {20, {{"Anna Schulz", 17936}, {"Anna Schulz", 17937}, {"Bea", 70000}, {"Bea mayer", 4000000000u}}},
        {4, {{"\x80\x00\x00\x01", 1}, {"\x80\x00\x00\x02", 1023}}},
        {35, {{"Kiel", 5}, {"Kiel           Zed", 6}, {"Kielx", 7}}},
    };
    for (const Case& c : cases) {
        cdx_node::Node n = leaf_of(c.key_length, c.entries);
        unsigned char b[512];
        ASSERT_TRUE(cdx_node::encode(n, ' ', b));
        cdx_node::Node back;
        const char* why = nullptr;
        ASSERT_TRUE(cdx_node::decode(b, c.key_length, ' ', &back, &why)) << why;
        EXPECT_EQ(back.keys, n.keys);
        EXPECT_EQ(back.records, n.records);
    }
    // An interior node: key, then record number and child big-endian.
    cdx_node::Node in;
    in.key_length = 3;
    in.attributes = cdxfmt::kRootNode;
    in.insert(0, reinterpret_cast<const unsigned char*>("ABC"), 0x01020304, 0x00000400);
    unsigned char b[512];
    ASSERT_TRUE(cdx_node::encode(in, ' ', b));
    const unsigned char want[] = {'A', 'B', 'C', 1, 2, 3, 4, 0, 0, 4, 0};
    EXPECT_EQ(std::memcmp(b + 12, want, sizeof want), 0);
}

TEST(CdxNode, RefusesDamagedBlocks) {
    cdx_node::Node n = leaf_of(8, {{"AAAA", 1}, {"AAAB", 2}, {"B", 3}});
    unsigned char good[512];
    ASSERT_TRUE(cdx_node::encode(n, ' ', good));
    const struct Case {
        const char* what;
        int offset;
        unsigned char value;
    } cases[] = {
        {"attributes", 0, 9},        {"key count past the block", 2, 0xF0}, {"entry width 0", cdxfmt::kEntryBytes, 0},
        {"entry width 9", cdxfmt::kEntryBytes, 9}, {"record bits", cdxfmt::kRecordBits, 40},
        {"duplicate bits", cdxfmt::kDupBits, 30},
    };
    for (const Case& c : cases) {
        unsigned char b[512];
        std::memcpy(b, good, sizeof b);
        b[c.offset] = c.value;
        cdx_node::Node out;
        const char* why = nullptr;
        EXPECT_FALSE(cdx_node::decode(b, 8, ' ', &out, &why)) << c.what;
    }
    // The first entry sharing bytes with no key before it.
    unsigned char b[512];
    std::memcpy(b, good, sizeof b);
    const int dup_bit = b[cdxfmt::kRecordBits];  // the lowest bit of entry 1's duplicate count
    b[24 + dup_bit / 8] = static_cast<unsigned char>(b[24 + dup_bit / 8] | (1 << (dup_bit % 8)));
    cdx_node::Node out;
    const char* why = nullptr;
    EXPECT_FALSE(cdx_node::decode(b, 8, ' ', &out, &why));
    // An empty leaf whose bit widths are past any shift (its widths are not
    // checked, nothing being decoded with them): decoded, no keys.
    {
        unsigned char e[512];
        std::memcpy(e, good, sizeof e);
        e[2] = e[3] = 0;  // no keys
        for (int at : {cdxfmt::kRecordBits, cdxfmt::kDupBits, cdxfmt::kTrailBits}) e[at] = 103;
        cdx_node::Node empty;
        EXPECT_TRUE(cdx_node::decode(e, 8, ' ', &empty, &why)) << why;
        EXPECT_EQ(empty.count(), 0);
    }
    // Random blocks: refused or decoded, never read past the block.
    std::mt19937 rnd(3);
    for (int i = 0; i < 3000; ++i) {
        unsigned char r[512];
        for (unsigned char& x : r) x = static_cast<unsigned char>(rnd());
        r[0] = static_cast<unsigned char>(rnd() % 4);
        r[3] = 0;
        cdx_node::decode(r, 1 + static_cast<int32_t>(rnd() % 240), ' ', &out, &why);
    }
}

// A FoxPro 2 table with a structural CDX add_tag made.
struct FoxTable {
    dbftest::TempDir dir;
    std::string path = dir.file("fox.dbf");
    std::string cdx_path = dir.file("fox.cdx");
    FoxTable() {
        dbftest::Table t;
        t.version = 0xF5;
        t.fields = dbftest::schema("NAME C 12, AMT N 8.2, BORN D");
        for (int i = 0; i < 600; ++i)
            t.records.push_back({"N" + std::to_string((i * 7919) % 600), std::to_string(i % 90) + ".25",
                                 "19" + std::to_string(50 + i % 40) + "0101"});
        dbftest::write_table(path, t);
        OpenTable o(path);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o->add_tag(&o.ev, "NAME", "NAME"), 0);
        EXPECT_EQ(o->add_tag(&o.ev, "AMT", "AMT"), 0);
        EXPECT_EQ(o->add_tag(&o.ev, "BIG", "AMT FOR AMT > 50"), 0);
    }
};

zel::cdx* tag_named(zeldbf* table, const char* name) {
    for (int i = 0; i < table->index_count(); ++i)
        if (auto* t = dynamic_cast<zel::cdx*>(table->index_at(i)); t && std::strcmp(t->tag_name(), name) == 0) return t;
    return nullptr;
}

// Where the tag's header is in the table's CDX (a failure when it has no such tag).
uint32_t header_of(const std::string& table_path, const char* name) {
    OpenTable o(table_path);
    zel::cdx* t = o.rc == 0 ? tag_named(o.table.get(), name) : nullptr;
    if (!t) ADD_FAILURE() << "no tag " << name;
    return t ? t->header_offset() : 0;
}

bool all_tags_check(zeldbf* table, Environment* ev) {
    bool ok = table->index_count() > 0;
    for (int i = 0; i < table->index_count(); ++i) {
        std::string report;
        if (!table->index_at(i)->check(ev, table, &report)) {
            ADD_FAILURE() << table->index_at(i)->get_dosname(ev) << ": " << report;
            ok = false;
        }
    }
    return ok;
}

TEST(CdxTable, AddTagMakesTheStructuralCdxAndWritesFollow) {
    FoxTable f;
    const auto bytes = dbftest::read_file(f.path);
    EXPECT_EQ(bytes[28] & 0x01, 0x01);
    const auto cdx = dbftest::read_file(f.dir.file("fox.cdx"));
    ASSERT_GE(cdx.size(), 2048u);
    EXPECT_EQ(cdx[cdxfmt::kOptions], cdxfmt::kCompact | cdxfmt::kCompound | cdxfmt::kDirectory);
    EXPECT_EQ(cdx[cdxfmt::kKeyLength], 10);
    {
        OpenTable o(f.path);
        ASSERT_EQ(o.rc, 0);
        ASSERT_NE(o->structural_index(), nullptr);
        EXPECT_EQ(o->index_count(), 3);
        // Appends and key changes through many leaf splits.
        for (int i = 0; i < 1500; ++i) {
            o->blank_record(&o.ev);
            o.f("NAME")->put(&o.ev, ("A" + std::to_string(i * 31 % 977)).c_str());
            o.f("AMT")->put(&o.ev, std::to_string(i % 120).c_str());
            ASSERT_EQ(o->Write(&o.ev), 0);
        }
        for (int r = 1; r <= 2100; r += 13) {
            ASSERT_EQ(o->GoTo(&o.ev, r), 0);
            o.f("NAME")->put(&o.ev, "Changed");
            o.f("AMT")->put(&o.ev, std::to_string(r % 100).c_str());
            ASSERT_EQ(o->Update(&o.ev), 0);
        }
        EXPECT_TRUE(all_tags_check(o.table.get(), &o.ev));
        EXPECT_GT(o->use_index(&o.ev, "NAME"), 0);
        EXPECT_EQ(o->find(&o.ev, "Changed"), 0);
        EXPECT_EQ(o.get("NAME"), "Changed     ");
        EXPECT_EQ(o->drop_tag(&o.ev, "AMT"), 0);
        EXPECT_EQ(o->index_count(), 2);
    }
    OpenTable again(f.path);
    ASSERT_EQ(again.rc, 0);
    EXPECT_EQ(again->index_count(), 2);
    EXPECT_TRUE(all_tags_check(again.table.get(), &again.ev));
}

TEST(CdxTable, DamagedFileOpensWithWarningAndTagNotUnderstoodRefusesWrites) {
    FoxTable f;
    const std::string cdx_path = f.dir.file("fox.cdx");
    auto cdx = dbftest::read_file(cdx_path);
    // A FOR clause this library cannot evaluate: readable, writes refused.
    {
        auto changed = cdx;
        OpenTable o(f.path);
        ASSERT_EQ(o.rc, 0);
        auto* t = dynamic_cast<zel::cdx*>(o->index_at(0));
        ASSERT_NE(t, nullptr);
        const uint32_t header = t->header_offset();
        o->Close(&o.ev);
        const char clause[] = "SOUNDEX(NAME)='X'";
        const int key_n = changed[header + cdxfmt::kKeyExprLength];
        changed[header + cdxfmt::kOptions] |= cdxfmt::kForClause;
        std::memcpy(&changed[header + 512 + key_n], clause, sizeof clause);
        changed[header + cdxfmt::kForOffset] = static_cast<unsigned char>(key_n);
        changed[header + cdxfmt::kForLength] = sizeof clause;
        dbftest::write_file(cdx_path, changed);
    }
    {
        OpenTable o(f.path);
        ASSERT_EQ(o.rc, 0);
        const int32_t before = o->_get_record_count(&o.ev);
        o->blank_record(&o.ev);
        o.f("NAME")->put(&o.ev, "New");
        EXPECT_EQ(o->Write(&o.ev), index_codes::kNotWritable);
        EXPECT_EQ(o->_get_record_count(&o.ev), before);
        EXPECT_GT(o->use_index(&o.ev, "AMT"), 0);
        EXPECT_EQ(o->find(&o.ev, "3"), 0);
    }
    // Damage: the directory's root names a block past the end; the table
    // opens with warning 10 and without tags.
    cdx[0] = 0x00;
    cdx[1] = 0x00;
    cdx[2] = 0x10;
    cdx[3] = 0x00;
    dbftest::write_file(cdx_path, cdx);
    OpenTable o(f.path);
    EXPECT_EQ(o.rc, index_codes::kProductionIndexMissing);
    EXPECT_EQ(o->index_count(), 0);
    // Cut short: the same.
    cdx.resize(700);
    dbftest::write_file(cdx_path, cdx);
    OpenTable cut(f.path);
    EXPECT_EQ(cut.rc, index_codes::kProductionIndexMissing);
}

// A tag whose header names a collation other than MACHINE: readable, its
// character keys searched by walking, checked for its records, and every
// write refused with 5070 naming the collation, no byte of the table or the
// CDX written.
TEST(CdxTable, OtherCollationReadableAndWritesRefused) {
    const struct Case {
        int offset;           // in the tag header
        const char* bytes;
        const char* named;    // in the refusal; nullptr: MACHINE, writable
    } cases[] = {
        {cdxfmt::kCollationArea, "GENERAL", "GENERAL"},
        {cdxfmt::kDescending - 8, "DUTCH", "DUTCH"},
        {300, "\x01", "header byte 300 is 0x01"},
        {cdxfmt::kCollationArea, "MACHINE", nullptr},
        {cdxfmt::kDescending - 8, "machine", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        FoxTable f;
        const uint32_t header = header_of(f.path, "NAME");
        auto cdx = dbftest::read_file(f.cdx_path);
        std::memcpy(&cdx[header + static_cast<uint32_t>(c.offset)], c.bytes, std::strlen(c.bytes));
        dbftest::write_file(f.cdx_path, cdx);
        const auto table_before = dbftest::read_file(f.path);
        OpenTable o(f.path);
        ASSERT_EQ(o.rc, 0);
        zel::cdx* t = tag_named(o.table.get(), "NAME");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->machine_collation(), c.named == nullptr);
        std::string report;
        EXPECT_TRUE(t->check(&o.ev, o.table.get(), &report)) << report;
        // Found by walking: the first record in the tag's order whose NAME
        // starts with the text.
        EXPECT_GT(o->use_index(&o.ev, "NAME"), 0);
        ASSERT_EQ(o->find(&o.ev, "N59"), 0);
        EXPECT_EQ(o.get("NAME"), "N59         ");
        EXPECT_EQ(o->find(&o.ev, "N599"), 0);
        EXPECT_EQ(o.get("NAME"), "N599        ");
        EXPECT_EQ(o->find(&o.ev, "X"), codes::kKeyNotFound);
        if (!c.named) {
            o->blank_record(&o.ev);
            o.f("NAME")->put(&o.ev, "New");
            EXPECT_EQ(o->Write(&o.ev), 0);
            EXPECT_TRUE(all_tags_check(o.table.get(), &o.ev));
            continue;
        }
        o->blank_record(&o.ev);
        o.f("NAME")->put(&o.ev, "New");
        EXPECT_EQ(o->Write(&o.ev), index_codes::kNotWritable);
        EXPECT_NE(std::string(o.ev.error_message()).find(c.named), std::string::npos) << o.ev.error_message();
        EXPECT_NE(std::string(o.ev.error_message()).find("NAME"), std::string::npos) << o.ev.error_message();
        ASSERT_EQ(o->GoTo(&o.ev, 3), 0);
        o.f("NAME")->put(&o.ev, "Changed");
        EXPECT_EQ(o->Update(&o.ev), index_codes::kNotWritable);
        ASSERT_EQ(o->GoTo(&o.ev, 4), 0);
        o->Delete(&o.ev);
        EXPECT_EQ(o->Pack(&o.ev), index_codes::kNotWritable);
        EXPECT_EQ(o->reindex(&o.ev), index_codes::kNotWritable);
        EXPECT_EQ(o->add_tag(&o.ev, "CITY", "NAME"), index_codes::kNotWritable);
        o->Close(&o.ev);
        EXPECT_EQ(dbftest::read_file(f.cdx_path), cdx);
        auto table_after = dbftest::read_file(f.path);
        // Record 4's deletion flag is the one change a delete makes without
        // touching a key.
        ASSERT_EQ(table_after.size(), table_before.size());
    }
}

// Two writers in shared mode: one grows the CDX (splits put nodes past the
// length the other saw), then writes it anew (add_tag moves every tag
// header) and drops a tag; the other follows each step: its tags are found
// again by name, a dropped one refuses writes with 5070.
TEST(CdxTable, SharedWritersFollowTheFileAsItGrowsAndIsWrittenAnew) {
    FoxTable f;
    zel::Environment aev, bev;
    zel::zeldbf a, b;
    a.set_shared(true);
    b.set_shared(true);
    ASSERT_EQ(a.Open(&aev, f.path.c_str()), 0);
    ASSERT_EQ(b.Open(&bev, f.path.c_str()), 0);
    auto append = [](zel::zeldbf& t, zel::Environment& ev, const std::string& name) {
        t.blank_record(&ev);
        t.field_by_name(&ev, "NAME")->put(&ev, name.c_str());
        t.field_by_name(&ev, "AMT")->put(&ev, "77");
        return t.Write(&ev);
    };
    const int64_t before = static_cast<int64_t>(dbftest::read_file(f.dir.file("fox.cdx")).size());
    for (int i = 0; i < 400; ++i) ASSERT_EQ(append(b, bev, "B" + std::to_string(i)), 0);
    ASSERT_GT(static_cast<int64_t>(dbftest::read_file(f.dir.file("fox.cdx")).size()), before);
    ASSERT_GT(a.use_index(&aev, "NAME"), 0);
    ASSERT_EQ(a.find(&aev, "B399"), 0) << aev.error_message();
    EXPECT_EQ(a._get_current_record(&aev), 1000);
    ASSERT_EQ(append(a, aev, "A1"), 0) << aev.error_message();
    EXPECT_TRUE(all_tags_check(&a, &aev));
    // Written anew by the other writer: a new tag, then one dropped.
    ASSERT_EQ(b.add_tag(&bev, "NAMEB", "NAME"), 0);
    ASSERT_EQ(append(a, aev, "A2"), 0) << aev.error_message();
    ASSERT_EQ(a.find(&aev, "A2"), 0) << aev.error_message();
    EXPECT_EQ(a.index_count(), 4);  // NAMEB taken up
    ASSERT_EQ(b.GoTo(&bev, 1002), 0);  // the record count as the file holds it
    EXPECT_TRUE(all_tags_check(&b, &bev));
    ASSERT_EQ(b.drop_tag(&bev, "AMT"), 0);
    EXPECT_EQ(append(a, aev, "A3"), index_codes::kNotWritable);
    EXPECT_NE(std::string(aev.error_message()).find("AMT"), std::string::npos) << aev.error_message();
    a.Close(&aev);
    ASSERT_EQ(b.GoTo(&bev, 1002), 0);  // the record count as the file holds it
    EXPECT_TRUE(all_tags_check(&b, &bev));
    b.Close(&bev);
    OpenTable again(f.path);
    ASSERT_EQ(again.rc, 0);
    EXPECT_TRUE(all_tags_check(again.table.get(), &again.ev));
}


// Shared mode: a writer that only searches finds the records another
// writer appended after writing the CDX anew (the file renamed over the one
// it holds is opened again under its lock).
TEST(CdxTable, SharedSearchFollowsTheFileWrittenAnew) {
    FoxTable f;
    zel::Environment aev, bev;
    zel::zeldbf a, b;
    for (auto [t, ev] : {std::pair{&a, &aev}, std::pair{&b, &bev}}) {
        t->set_shared(true);
        ASSERT_EQ(t->Open(ev, f.path.c_str()), 0);
    }
    ASSERT_GT(a.use_index(&aev, "NAME"), 0);
    ASSERT_EQ(b.add_tag(&bev, "NAMEB", "NAME"), 0);
    b.blank_record(&bev);
    b.field_by_name(&bev, "NAME")->put(&bev, "LATE");
    ASSERT_EQ(b.Write(&bev), 0);
    ASSERT_EQ(a.find(&aev, "LATE"), 0) << aev.error_message();
    EXPECT_EQ(a._get_current_record(&aev), 601);
    a.Close(&aev);
    b.Close(&bev);
}

// A CDX written anew keeps the old file's permission bits; a first CDX takes
// the table's.
TEST(CdxTable, WrittenAnewWithThePermissionsOfTheOldFile) {
    auto mode_of = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    FoxTable f;
    ASSERT_EQ(::chmod(f.cdx_path.c_str(), 0640), 0);
    {
        OpenTable o(f.path);
        ASSERT_EQ(o->drop_tag(&o.ev, "BIG"), 0);
    }
    EXPECT_EQ(mode_of(f.cdx_path), 0640u);
    dbftest::TempDir d;
    dbftest::Table t;
    t.version = 0xF5;
    t.fields = dbftest::schema("NAME C 12");
    t.records.push_back({"A"});
    dbftest::write_table(d.file("first.dbf"), t);
    ASSERT_EQ(::chmod(d.file("first.dbf").c_str(), 0604), 0);
    {
        OpenTable o(d.file("first.dbf"));
        ASSERT_EQ(o->add_tag(&o.ev, "NAME", "NAME"), 0);
    }
    EXPECT_EQ(mode_of(d.file("first.cdx")), 0604u);
}

// Two table objects of one process on the same files (not shared mode): the
// file one of them writes anew (beside the old one, then renamed over it) is
// opened again by the other at its next write, which lands in the new file.
TEST(CdxTable, AnotherObjectFollowsTheFileWrittenAnew) {
    FoxTable f;
    OpenTable a(f.path), b(f.path);
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(b.rc, 0);
    ASSERT_EQ(a->add_tag(&a.ev, "NAMEB", "NAME"), 0);
    b->blank_record(&b.ev);
    b.f("NAME")->put(&b.ev, "FROM B");
    b.f("AMT")->put(&b.ev, "60");
    ASSERT_EQ(b->Write(&b.ev), 0) << b.ev.error_message();
    EXPECT_EQ(b->index_count(), 4);  // NAMEB taken up
    EXPECT_TRUE(all_tags_check(b.table.get(), &b.ev));
    ASSERT_GT(a->use_index(&a.ev, "NAMEB"), 0);
    ASSERT_EQ(a->find(&a.ev, "FROM B"), 0) << a.ev.error_message();
    EXPECT_EQ(a->_get_current_record(&a.ev), 601);
}

// A crafted tag whose interior entries all name the same child, level after
// level, makes a walk of the tree visit its one leaf 25^7 times. Every walk
// (both step directions, walk, the search of a tag of another collation,
// the whole-tag search a key change falls back to) ends with the
// index-damaged code; check says what is wrong. Each runs in a child
// process an alarm stops, so that a hang fails the case instead of the suite.
TEST(CdxTable, CyclicTreeEndsEveryWalkWithDamage) {
    // 0: the body returned the damaged code; 1: it returned something else.
    const auto finishes = [](const std::function<bool()>& body) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(30);
            ::_exit(body() ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    };
    const auto damaged = [](OpenTable& o, int16_t rc) {
        return rc == index_codes::kDamaged &&
               std::string(o.ev.error_message()).find("endless walk") != std::string::npos;
    };
    const struct Case {
        const char* what;
        int at;             // a header patch: offset, then its bytes
        const char* bytes;  // (GENERAL: searched by walking; descending: walked by prev)
        std::function<bool(OpenTable&, zel::cdx*)> body;
    } cases[] = {
        {"steps forward", 0, "", [&](OpenTable& o, zel::cdx*) {
             int16_t rc = 0;
             while ((rc = o->Read(&o.ev)) == 0) {}
             return damaged(o, rc);
         }},
        {"steps backward", cdxfmt::kDescending, "\x01", [&](OpenTable& o, zel::cdx*) {
             int16_t rc = 0;
             while ((rc = o->Read(&o.ev)) == 0) {}
             return damaged(o, rc);
         }},
        {"walk", 0, "", [&](OpenTable& o, zel::cdx* t) {
             return damaged(o, t->walk(&o.ev, [](void*, const unsigned char*, int32_t) { return true; }, nullptr));
         }},
        {"key change", 0, "", [&](OpenTable& o, zel::cdx*) {
             // Record 1's key leads to the entry of record 2: the entry is
             // looked for in the whole tag.
             if (o->GoTo(&o.ev, 1) != 0) return false;
             o.f("NAME")->put(&o.ev, "Moved");
             return damaged(o, o->Update(&o.ev));
         }},
        {"search by walking", cdxfmt::kCollationArea, "GENERAL", [&](OpenTable& o, zel::cdx*) { return damaged(o, o->find(&o.ev, "Q")); }},
        {"check", 0, "", [&](OpenTable& o, zel::cdx* t) {
             std::string report;
             return !t->check(&o.ev, o.table.get(), &report) && report.find("reached twice") != std::string::npos;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FoxTable f;
        const uint32_t header = header_of(f.path, "NAME");
        auto cdx = dbftest::read_file(f.cdx_path);
        const int32_t kl = 12;
        const uint32_t first = static_cast<uint32_t>(cdx.size());
        const int levels = 8;
        std::string key = "N0";
        key.resize(kl, ' ');
        const auto* k = reinterpret_cast<const unsigned char*>(key.data());
        for (int level = 0; level < levels; ++level) {
            cdx_node::Node n;
            n.key_length = kl;
            const bool leaf = level == levels - 1;
            n.attributes = static_cast<uint16_t>((level == 0 ? cdxfmt::kRootNode : 0) | (leaf ? cdxfmt::kLeafNode : 0));
            const uint32_t child = first + static_cast<uint32_t>(level + 1) * 512;
            for (int i = 0; i < (leaf ? 1 : 25); ++i) n.insert(n.count(), k, 2, child);
            unsigned char block[512];
            ASSERT_TRUE(cdx_node::encode(n, ' ', block));
            cdx.insert(cdx.end(), block, block + 512);
        }
        for (int i = 0; i < 4; ++i) cdx[header + static_cast<uint32_t>(i)] = static_cast<unsigned char>(first >> (8 * i));
        std::memcpy(&cdx[header + static_cast<uint32_t>(c.at)], c.bytes, std::strlen(c.bytes));
        dbftest::write_file(f.cdx_path, cdx);
        OpenTable o(f.path);
        ASSERT_EQ(o.rc, 0);
        zel::cdx* t = tag_named(o.table.get(), "NAME");
        ASSERT_NE(t, nullptr);
        ASSERT_GT(o->use_index(&o.ev, "NAME"), 0);
        EXPECT_EQ(finishes([&] { return c.body(o, t); }), 0);
    }
}


// The last key of the root node as the file holds it (empty when unreadable).
std::string root_last_key(const std::string& cdx_path, uint32_t header, int32_t key_length) {
    const auto bytes = dbftest::read_file(cdx_path);
    if (bytes.size() < header + 4u) return "";
    const uint32_t root = bytes[header] | (bytes[header + 1] << 8) | (bytes[header + 2] << 16) |
                          (static_cast<uint32_t>(bytes[header + 3]) << 24);
    cdx_node::Node n;
    const char* why = nullptr;
    if (bytes.size() < root + 512u || !cdx_node::decode(&bytes[root], key_length, ' ', &n, &why) || n.count() == 0)
        return "";
    return std::string(reinterpret_cast<const char*>(n.key(n.count() - 1)), static_cast<size_t>(key_length));
}

// Appends in key order change each interior node of the rightmost path only
// by its child's new last key. A writer alone on the table holds those
// blocks back (the root in the file still ends with an earlier key) while
// its own searches, a second table object of the process and, after Close,
// the file itself see the tree as it is; a shared writer writes them with
// each record. A writer killed while it holds blocks leaves the marker, and
// the next Open rebuilds the tag.
TEST(CdxTable, InteriorBlocksHeldBackByAWriterAlone) {
    const auto append = [](zel::zeldbf& t, zel::Environment& ev, int from, int to) {
        for (int i = from; i < to; ++i) {
            t.blank_record(&ev);
            t.field_by_name(&ev, "NAME")->put(&ev, ("Z" + std::to_string(1000 + i)).c_str());
            if (t.Write(&ev) != 0) return false;
        }
        return true;
    };
    const auto key = [](int i) {
        std::string k = "Z" + std::to_string(1000 + i);
        k.resize(12, ' ');
        return k;
    };
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "alone");
        FoxTable f;
        const uint32_t header = header_of(f.path, "NAME");
        zel::Environment ev;
        zel::zeldbf t;
        t.set_shared(shared);
        ASSERT_EQ(t.Open(&ev, f.path.c_str()), 0);
        ASSERT_TRUE(append(t, ev, 0, 300));
        if (shared) {
            EXPECT_EQ(root_last_key(f.cdx_path, header, 12), key(299));
            t.Close(&ev);
            continue;
        }
        EXPECT_NE(root_last_key(f.cdx_path, header, 12), key(299));
        ASSERT_GT(t.use_index(&ev, "NAME"), 0);
        ASSERT_EQ(t.find(&ev, key(299).c_str()), 0);
        EXPECT_EQ(t._get_current_record(&ev), 900);
        {
            zel::Environment bev;
            zel::zeldbf b;
            ASSERT_EQ(b.Open(&bev, f.path.c_str()), 0);
            EXPECT_EQ(root_last_key(f.cdx_path, header, 12), key(299));
            EXPECT_TRUE(all_tags_check(&b, &bev));
            b.Close(&bev);
        }
        ASSERT_TRUE(append(t, ev, 300, 400));
        EXPECT_NE(root_last_key(f.cdx_path, header, 12), key(399));
        EXPECT_TRUE(all_tags_check(&t, &ev));
        ASSERT_TRUE(append(t, ev, 400, 500));
        EXPECT_EQ(t.Close(&ev), 0);
        EXPECT_EQ(root_last_key(f.cdx_path, header, 12), key(499));
        OpenTable again(f.path);
        ASSERT_EQ(again.rc, 0);
        EXPECT_TRUE(all_tags_check(again.table.get(), &again.ev));
    }
    // Killed while holding blocks.
    FoxTable f;
    const uint32_t header = header_of(f.path, "NAME");
    const pid_t pid = ::fork();
    if (pid == 0) {
        zel::Environment ev;
        zel::zeldbf t;
        const bool held = t.Open(&ev, f.path.c_str()) == 0 && append(t, ev, 0, 300) &&
                          root_last_key(f.cdx_path, header, 12) != key(299);
        ::_exit(held ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(zel::io::path_exists((zel::io::real_path(f.path.c_str()) + ".ix~").c_str()));
    OpenTable o(f.path);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o->_get_record_count(&o.ev), 900);
    EXPECT_TRUE(all_tags_check(o.table.get(), &o.ev));
    ASSERT_GT(o->use_index(&o.ev, "NAME"), 0);
    ASSERT_EQ(o->find(&o.ev, key(299).c_str()), 0);
    EXPECT_EQ(o->_get_current_record(&o.ev), 900);
}

}  // namespace
