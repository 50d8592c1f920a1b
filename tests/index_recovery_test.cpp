// Indexes that may be out of step with their table: the "indexes in flux"
// marker, rebuilds at Open and attach, undo of a failed append, repair of
// unreadable tags, and the small faults around them (blank new records,
// NaN keys, files beside a new table, sort outputs).
#include <gtest/gtest.h>
#include <zeldbf/zeldbf.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbf_builder.h"
#include "fault_hooks.h"
#include "index_checks.h"
#include "io/file.h"
#include "test_util.h"

using namespace zel;
using testutil::check_all;
using testutil::FailNth;
using testutil::OpenTable;

namespace {

dbftest::Table people(int n, bool production = false) {
    dbftest::Table t;
    t.fields = dbftest::schema("ID N 8, NAME C 10");
    t.production_flag = production ? 1 : 0;
    for (int i = 1; i <= n; ++i) t.records.push_back({std::to_string(i), "N" + std::to_string(i * 37 % 100)});
    return t;
}

void append(OpenTable& t, int id, const char* name) {
    static_cast<zelnumeric*>(t.f("ID"))->put_long(&t.ev, id);
    t.f("NAME")->put(&t.ev, name);
    ASSERT_EQ(t->Write(&t.ev), 0) << t->message();
}

std::string marker_of(const std::string& table) { return io::real_path(table.c_str()) + ".ix~"; }

void write_marker(const std::string& table, const std::vector<std::string>& ndx) {
    std::string text = "zeldbf indexes in flux\n";
    for (const std::string& n : ndx) text += io::real_path(n.c_str()) + "\n";
    dbftest::write_file(marker_of(table), std::vector<unsigned char>(text.begin(), text.end()));
}

// A table with a.ndx over NAME, and then records appended without it: the
// index is out of step and nothing in its file says so.
struct StaleNdx {
    dbftest::TempDir dir;
    std::string table = dir.file("t.dbf");
    std::string index = dir.file("a.ndx");
    StaleNdx() {
        dbftest::write_table(table, people(20));
        OpenTable t(table);
        EXPECT_EQ(t->createindex(&t.ev, index.c_str(), "NAME"), 0);
        EXPECT_EQ(t->Close(&t.ev), 0);
        OpenTable u(table);
        for (int i = 0; i < 5; ++i) append(u, 100 + i, "LATE");
    }
};

}  // namespace

TEST(IndexMarker, HeldWhileChangedAndRemovedAtClose) {
    StaleNdx s;
    const std::string marker = marker_of(s.table);
    OpenTable t(s.table);
    ASSERT_EQ(t->attach_index(&t.ev, s.index.c_str()), 0);
    ASSERT_EQ(t->reindex(&t.ev), 0);
    ASSERT_TRUE(io::path_exists(marker.c_str()));
    auto bytes = dbftest::read_file(marker);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text, "zeldbf indexes in flux\n" + io::real_path(s.index.c_str()) + "\n");
    append(t, 200, "MORE");
    ASSERT_EQ(t->Close(&t.ev), 0);
    EXPECT_FALSE(io::path_exists(marker.c_str()));
    // Reading, and writing a table without indexes, make no marker.
    OpenTable r(s.table);
    append(r, 201, "NOINDEX");
    EXPECT_FALSE(io::path_exists(marker.c_str()));
}

TEST(IndexMarker, StaleMarkerRebuildsTheNdxAtAttach) {
    StaleNdx s;
    {
        OpenTable t(s.table);
        ASSERT_EQ(t->attach_index(&t.ev, s.index.c_str()), 0);
        EXPECT_NE(check_all(t), "");  // out of step, and nothing noticed
    }
    write_marker(s.table, {s.index});
    {
        OpenTable t(s.table);
        ASSERT_EQ(t->attach_index(&t.ev, s.index.c_str()), 0) << t->message();
        EXPECT_EQ(check_all(t), "");
    }
    // Rebuilt and synced: the marker is gone.
    EXPECT_FALSE(io::path_exists(marker_of(s.table).c_str()));
}

TEST(IndexMarker, StaleMarkerOnAReadOnlyOpenRefusesTheIndex) {
    StaleNdx s;
    write_marker(s.table, {s.index});
    zeldbf t;
    Environment ev;
    t.set_read_only(true);
    ASSERT_EQ(t.Open(&ev, s.table.c_str()), 0);
    EXPECT_EQ(t.attach_index(&ev, s.index.c_str()), index_codes::kOutOfStep);
    EXPECT_NE(std::string(t.message()).find("a.ndx"), std::string::npos) << t.message();
    EXPECT_EQ(t.index_count(), 0);
    t.Close(&ev);
    EXPECT_TRUE(io::path_exists(marker_of(s.table).c_str()));
}

// An empty marker is one a writer has just made and not yet locked (or one
// whose writer stopped before its first line): no index was changed under
// it, so a table opened meanwhile keeps its tags and rebuilds nothing.
TEST(IndexMarker, AnEmptyMarkerIsNoSignOfChange) {
    dbftest::TempDir dir;
    const std::string table = dir.file("t.dbf");
    dbftest::write_table(table, people(10, true));
    {
        Environment ev;
        mdx maker;
        maker.create(&ev, table.c_str());
        OpenTable t(table);
        ASSERT_EQ(t->add_tag(&t.ev, "NAME", "NAME"), 0);
    }
    dbftest::write_file(marker_of(table), {});
    const auto index_bytes = dbftest::read_file(dir.file("t.mdx"));
    {
        zeldbf t;
        Environment ev;
        t.set_read_only(true);
        EXPECT_EQ(t.Open(&ev, table.c_str()), 0) << t.message();
        EXPECT_EQ(t.index_count(), 1);
        t.Close(&ev);
    }
    // A read-only open leaves it; a writable one removes it (nobody holds it).
    EXPECT_TRUE(io::path_exists(marker_of(table).c_str()));
    {
        OpenTable t(table);
        EXPECT_EQ(t.rc, 0) << t->message();
        EXPECT_EQ(t->index_count(), 1);
        EXPECT_FALSE(io::path_exists(marker_of(table).c_str()));
    }
    EXPECT_EQ(dbftest::read_file(dir.file("t.mdx")), index_bytes);  // nothing rebuilt
    EXPECT_FALSE(io::path_exists(marker_of(table).c_str()));
}

TEST(IndexMarker, StaleMarkerRebuildsTagsWhoseRootIsBeyondTheFile) {
    dbftest::TempDir dir;
    const std::string table = dir.file("t.dbf");
    dbftest::write_table(table, people(40, true));
    Environment ev;
    mdx maker;
    maker.create(&ev, table.c_str());
    {
        OpenTable t(table);
        ASSERT_EQ(t->add_tag(&t.ev, "TNAME", "NAME"), 0);
        ASSERT_EQ(t->add_tag(&t.ev, "TID", "ID"), 0);
    }
    // The second tag's root now names a block past the file's end.
    auto mdx_bytes = dbftest::read_file(dir.file("t.mdx"));
    const uint32_t header = dbftest::le32(mdx_bytes, 544 + 32);
    mdx_bytes[header * 512] = 0xF0;
    mdx_bytes[header * 512 + 1] = 0x7F;
    dbftest::write_file(dir.file("t.mdx"), mdx_bytes);
    {
        OpenTable t(table);
        EXPECT_EQ(t.rc, index_codes::kProductionIndexMissing);
        EXPECT_EQ(t->index_count(), 1);
    }
    {
        // reindex takes the tag up again and repairs it.
        OpenTable t(table);
        ASSERT_EQ(t->reindex(&t.ev), 0) << t->message();
        EXPECT_EQ(t->index_count(), 2);
        EXPECT_EQ(check_all(t), "");
    }
    {
        OpenTable t(table);
        EXPECT_EQ(t.rc, 0) << t->message();
        EXPECT_EQ(t->index_count(), 2);
    }
    // The same damage with a stale marker: Open rebuilds it.
    dbftest::write_file(dir.file("t.mdx"), mdx_bytes);
    write_marker(table, {});
    {
        OpenTable t(table);
        EXPECT_EQ(t.rc, 0) << t->message();
        EXPECT_EQ(t->index_count(), 2);
        EXPECT_EQ(check_all(t), "");
    }
    EXPECT_FALSE(io::path_exists(marker_of(table).c_str()));
    // And an unreadable tag can be dropped.
    dbftest::write_file(dir.file("t.mdx"), mdx_bytes);
    {
        OpenTable t(table);
        ASSERT_EQ(t->drop_tag(&t.ev, "tid"), 0) << t->message();
        EXPECT_EQ(t->production_index()->get_tag_count(&t.ev), 1);
    }
    OpenTable t(table);
    EXPECT_EQ(t.rc, 0) << t->message();
    EXPECT_EQ(t->index_count(), 1);
    EXPECT_EQ(check_all(t), "");
}

TEST(IndexMarker, AppendWhoseHeaderWriteFailsLeavesNoEntry) {
    StaleNdx s;
    OpenTable t(s.table);
    ASSERT_EQ(t->attach_index(&t.ev, s.index.c_str()), 0);
    ASSERT_EQ(t->reindex(&t.ev), 0);
    append(t, 300, "FIRST");
    // The header write is the last write of an append.
    FailNth count;
    io::set_fault_hook(FailNth::hook, &count);
    append(t, 301, "COUNTED");
    io::set_fault_hook(nullptr, nullptr);
    FailNth fail;
    fail.fail_at = count.calls - 1;
    io::set_fault_hook(FailNth::hook, &fail);
    static_cast<zelnumeric*>(t.f("ID"))->put_long(&t.ev, 302);
    t.f("NAME")->put(&t.ev, "FAILS");
    const int16_t rc = t->Write(&t.ev);
    io::set_fault_hook(nullptr, nullptr);
    EXPECT_EQ(rc, 2410);
    append(t, 303, "AFTER");
    EXPECT_EQ(check_all(t), "");
}

// Two writers of one table (two objects count as two): the marker goes
// with the last one out, unless a writer's index step failed, whichever
// closes last.
TEST(IndexMarker, TheLastWriterKeepsTheMarkerOfOneWhoseIndexStepFailed) {
    for (bool failed_first : {false, true}) {
        SCOPED_TRACE(failed_first ? "failed writer closes first" : "failed writer closes last");
        StaleNdx s;
        const std::string marker = marker_of(s.table);
        {
            OpenTable t(s.table);
            ASSERT_EQ(t->attach_index(&t.ev, s.index.c_str()), 0);
            ASSERT_EQ(t->reindex(&t.ev), 0);
        }
        OpenTable a(s.table), b(s.table);
        ASSERT_EQ(a->attach_index(&a.ev, s.index.c_str()), 0);
        ASSERT_EQ(b->attach_index(&b.ev, s.index.c_str()), 0);
        append(a, 400, "A");
        append(b, 401, "B");
        // Every write of a's next append fails from its first node write on.
        FailNth fail;
        fail.fail_at = 0;
        io::set_fault_hook(FailNth::hook, &fail);
        static_cast<zelnumeric*>(a.f("ID"))->put_long(&a.ev, 402);
        a.f("NAME")->put(&a.ev, "TORN");
        EXPECT_NE(a->Write(&a.ev), 0);
        io::set_fault_hook(nullptr, nullptr);
        OpenTable& first = failed_first ? a : b;
        OpenTable& last = failed_first ? b : a;
        first->Close(&first.ev);
        last->Close(&last.ev);
        EXPECT_TRUE(io::path_exists(marker.c_str()));
        // The next writer rebuilds the index and the marker goes.
        OpenTable t(s.table);
        ASSERT_EQ(t->attach_index(&t.ev, s.index.c_str()), 0) << t->message();
        EXPECT_EQ(check_all(t), "");
        ASSERT_EQ(t->Close(&t.ev), 0);
        EXPECT_FALSE(io::path_exists(marker.c_str()));
    }
}

TEST(NewRecords, ABufferThatHoldsNoRecordIsBlank) {
    dbftest::TempDir dir;
    dbftest::write_table(dir.file("t.dbf"), people(1));
    {
        OpenTable t(dir.file("t.dbf"));
        static_cast<zelnumeric*>(t.f("ID"))->put_long(&t.ev, 7);
        ASSERT_EQ(t->Write(&t.ev), 0);
    }
    auto b = dbftest::read_file(dir.file("t.dbf"));
    const size_t header = dbftest::le16(b, 8), length = dbftest::le16(b, 10);
    const std::string second(b.begin() + static_cast<long>(header + length), b.begin() + static_cast<long>(header + 2 * length));
    EXPECT_EQ(second, std::string(" ") + "       7" + std::string(10, ' '));
}

TEST(NumericKeys, NumbersThatDoNotConvertKeyAsZero) {
    dbftest::TempDir dir;
    dbftest::Table t;
    t.fields = dbftest::schema("AMOUNT N 8.2");
    t.records = {{"    5.00"}, {"     nan"}, {"   -1.00"}};
    dbftest::write_table(dir.file("t.dbf"), t);
    OpenTable o(dir.file("t.dbf"));
    ASSERT_EQ(o->createindex(&o.ev, dir.file("a.ndx").c_str(), "AMOUNT"), 0);
    EXPECT_EQ(check_all(o), "");
    std::vector<int32_t> order;
    o->use_index(&o.ev, dir.file("a.ndx").c_str());
    while (o->Read(&o.ev) == 0) order.push_back(o->_get_current_record(&o.ev));
    EXPECT_EQ(order, (std::vector<int32_t>{3, 2, 1}));
}

TEST(Define, RefusesToOverwriteAMemoFileOrMdxBesideIt) {
    struct Case {
        const char* existing;
        bool production;
    };
    for (const Case c : {Case{"t.dbt", false}, Case{"t.dbt", true}, Case{"t.mdx", true}}) {
        SCOPED_TRACE(c.existing);
        dbftest::TempDir dir;
        const std::vector<unsigned char> other = {'o', 't', 'h', 'e', 'r'};
        dbftest::write_file(dir.file(c.existing), other);
        Environment ev;
        zeldbf t;
        auto* name = som_new<zelcharacter>();
        name->define(&ev, "NAME", 10);
        ASSERT_EQ(t.defineDBF(&ev, nullptr, dir.file("t.dbf").c_str(), name), 0);
        auto* note = som_new<zelmemo>();
        note->define(&ev, "NOTE");
        ASSERT_EQ(t.addfld(&ev, note), 0);
        t.get_header(&ev)[28] = c.production ? 1 : 0;
        EXPECT_EQ(t.DBFdefined(&ev), zeldbf::kBesideExists);
        t.Close(&ev);
        EXPECT_FALSE(io::path_exists(dir.file("t.dbf").c_str()));
        EXPECT_EQ(dbftest::read_file(dir.file(c.existing)), other);
    }
}

namespace {
io::Fault fail_reads(io::Op op, void*) {
    io::Fault f;
    if (op == io::Op::read) f.error = EIO;
    return f;
}
io::Fault fail_writes(io::Op op, void*) {
    io::Fault f;
    if (op == io::Op::write) f.error = ENOSPC;
    return f;
}
}  // namespace

TEST(Sort, AFailedReadIsReturnedAndOnlyACreatedOutputRemoved) {
    dbftest::TempDir dir;
    dbftest::write_table(dir.file("t.dbf"), people(30));
    OpenTable t(dir.file("t.dbf"));
    t->set_read_ahead(false);
    io::set_fault_hook(fail_reads, nullptr);
    const int16_t rc = t->sort(&t.ev, dir.file("out.dbf").c_str(), "NAME");
    io::set_fault_hook(nullptr, nullptr);
    EXPECT_EQ(rc, 1800);
    EXPECT_FALSE(io::path_exists(dir.file("out.dbf").c_str()));
    // An output that was there before is not removed.
    dbftest::write_file(dir.file("old.dbf"), {'x'});
    io::set_fault_hook(fail_writes, nullptr);
    EXPECT_EQ(t->sort(&t.ev, dir.file("old.dbf").c_str(), "NAME"), 1630);
    io::set_fault_hook(nullptr, nullptr);
    EXPECT_TRUE(io::path_exists(dir.file("old.dbf").c_str()));
}
