// Two writers: two processes in shared mode appending to and updating one
// table with memo file; two table objects of one process on one file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zeldbf/zeldbf.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <map>
#include <string>
#include <vector>

#include "dbf_builder.h"
#include "io/file.h"
#include "table_model.h"

namespace {

using tablemodel::Rec;

// The text can be worked out from the id alone, so the parent can check an updated memo without
// the writer sending it. Its start, "updated 100010 " for id 100010, and the memo of the next id
// behind it tell it apart from the memo first written.
std::string memo_updated(int id) { return "updated " + std::to_string(id) + " " + tablemodel::memo_of(id + 1, "u"); }

// What one writer did: per id, 1 appended, 2 appended and then updated.
struct Outcome {
    // An Outcome crosses the pipe as raw bytes. That works because both ends are the same program
    // after a fork and so agree on its layout.
    int id;
    int what;
};

// The parameter is the version byte of the table.
class Shared : public ::testing::TestWithParam<unsigned char> {};

// Each writer reports over its own pipe what the library told it had succeeded. The parent then
// reads the table and compares it with those reports in both directions: no record without a
// report, and no report without exactly one record holding the right values.
TEST_P(Shared, TwoProcessesAppendAndUpdate) {
    const unsigned char version = GetParam();
    dbftest::TempDir d;
    // The table starts without records, so whatever is found at the end came from one of the two
    // writers.
    tablemodel::write_tables(d.path(), version, {});
    const std::string path = d.file("t.dbf");
    constexpr int kWrites = 2000;

    std::vector<pid_t> pids;
    std::vector<int> fds;
    for (int w = 0; w < 2; ++w) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(p[0]);
            // The child opens the table itself after the fork, so the writers share the file but
            // no table object. It leaves through _exit, with 3 for a failed open and 4 for a
            // failed write, update or close, and so never returns into the test framework.
            zel::Environment ev;
            zel::zeldbf t;
            t.set_shared(true);
            if (t.Open(&ev, path.c_str()) != 0) ::_exit(3);
            auto* idf = static_cast<zel::zelnumeric*>(t.field_by_name(&ev, "ID"));
            auto* name = t.field_by_name(&ev, "NAME");
            auto* note = static_cast<zel::zelmemo*>(t.field_by_name(&ev, "NOTE"));
            // These strings live outside the loop because the memo field is handed a pointer into
            // them. Each stays unchanged until the Write or Update that uses it has returned.
            std::string text, text2;
            int failed = 0;  // writes and updates that returned a code
            for (int i = 1; i <= kWrites; ++i) {
                // Writer 0 uses ids 100001 to 102000 and writer 1 uses 200001 to 202000. The
                // ranges don't meet, so an id names one writer and one append.
                int id = (w + 1) * 100000 + i;
                idf->put_long(&ev, id);
                name->put(&ev, tablemodel::name_of(id).c_str());
                text = tablemodel::memo_of(id);
                note->set_buffer(&ev, text.data());
                // A failed Write sends no Outcome. If its record reached the table all the same,
                // the parent reports it as one that no successful Write made.
                if (t.Write(&ev) != 0) {
                    ++failed;
                    continue;
                }
                // The value becomes 2 only once Update has returned 0. In the other cases the
                // parent expects the values first appended, so a failed update that changed part
                // of the record shows up as wrong values.
                Outcome o{id, 1};
                // Every tenth record is changed again right away.
                if (i % 10 == 0) {
                    // The other process appends at the same time, so the record number is not
                    // taken on faith: the record is read back, and its ID must match before it is
                    // changed.
                    int32_t at = t._get_current_record(&ev);
                    if (t.GoTo(&ev, at) == 0 && idf->get_long(&ev) == id) {
                        name->put(&ev, "U");
                        text2 = memo_updated(id);
                        note->set_buffer(&ev, text2.data());
                        if (t.Update(&ev) == 0) o.what = 2;
                        else ++failed;
                    }
                }
                (void)!::write(p[1], &o, sizeof o);
            }
            if (t.Close(&ev) != 0) ++failed;
            ::_exit(failed == 0 ? 0 : 4);
        }
        ::close(p[1]);
        // The parent has closed its own copy of the write end by now, before the next fork.
        // Otherwise the parent, or the second writer through inheritance, would hold the pipe
        // open, and the read loop below could wait for an end of file that does not come.
        pids.push_back(pid);
        fds.push_back(p[0]);
    }
    std::map<int, int> done;
    // The pipes are drained before waitpid. A writer blocked on a full pipe would never exit if
    // the parent waited for it first.
    for (int fd : fds) {
        Outcome o;
        while (::read(fd, &o, sizeof o) == static_cast<ssize_t>(sizeof o)) done[o.id] = o.what;
        ::close(fd);
    }
    for (pid_t pid : pids) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        // WIFEXITED comes first because the exit status means something only for a child that was
        // not killed by a signal.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a writer failed";
    }

    zel::Environment ev;
    zel::zeldbf t;
    ASSERT_EQ(t.Open(&ev, path.c_str()), 0) << t.message();
    std::vector<Rec> got;
    std::string why;
    ASSERT_TRUE(tablemodel::read_all(&ev, &t, true, got, &why)) << why;
    t.Close(&ev);
    std::map<int, int> seen;
    // Every problem is counted, but only the first few are printed. With 7 bad records the first 5
    // are shown, and the loop over ids then prints up to 3 more, for counts 8 to 10.
    int bad = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const Rec& r = got[i];
        ++seen[r.id];
        auto it = done.find(r.id);
        std::string problem;
        if (it == done.end()) problem = "a record no successful Write made";
        else if (it->second == 1 && (r.name != tablemodel::name_of(r.id) || r.memo != tablemodel::memo_of(r.id)))
            problem = "wrong values";
        else if (it->second == 2 && (r.name != "U" || r.memo != memo_updated(r.id)))
            problem = "the update is missing or mixed";
        if (!problem.empty() && ++bad <= 5)
            ADD_FAILURE() << "record " << i + 1 << ": " << problem << ": " << tablemodel::describe({r});
    }
    // This is the opposite direction: reported ids that are lost or doubled. Looking up a lost id
    // in the map adds it with 0, so it is reported as present 0 times.
    for (const auto& [id, what] : done)
        if (seen[id] != 1 && ++bad <= 10) ADD_FAILURE() << "id " << id << " is present " << seen[id] << " times";
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(got.size(), done.size());
}

INSTANTIATE_TEST_SUITE_P(Versions, Shared, ::testing::Values(0x83, 0x8B), [](const auto& param_info) {
    char b[8];
    std::snprintf(b, sizeof b, "v%02X", param_info.param);
    return std::string(b);
});

class TwoObjects : public ::testing::TestWithParam<unsigned char> {};

// B's changes are seen through A, and A's later update keeps them.
TEST_P(TwoObjects, SeeEachOthersWrites) {
    const unsigned char version = GetParam();
    const bool memo = tablemodel::has_memo(version);
    // The model is what the file should hold, in record order: record n is model[n - 1]. Each
    // change made through either object is repeated here by hand.
    std::vector<Rec> model;
    for (int id = 1; id <= 8; ++id) model.push_back(Rec{id, tablemodel::name_of(id), memo ? tablemodel::memo_of(id) : "", false});
    dbftest::TempDir d;
    tablemodel::write_tables(d.path(), version, model);
    const std::string path = d.file("t.dbf");
    zel::Environment ev;
    zel::zeldbf a, b;
    ASSERT_EQ(a.Open(&ev, path.c_str()), 0);
    ASSERT_EQ(b.Open(&ev, path.c_str()), 0);
    // A reads sequentially, filling its window.
    ASSERT_EQ(a.GoTo(&ev, 1), 0);
    // GoTo(1) and two Reads leave A on record 3. B's changes below all lie ahead of it, and the
    // later loop goes on at record 4.
    ASSERT_EQ(a.Read(&ev), 0);
    ASSERT_EQ(a.Read(&ev), 0);

    std::string text = "B's memo of record 4";
    ASSERT_EQ(b.GoTo(&ev, 4), 0);
    b.field_by_name(&ev, "NAME")->put(&ev, "B4");
    if (memo) static_cast<zel::zelmemo*>(b.field_by_name(&ev, "NOTE"))->set_buffer(&ev, text.data());
    ASSERT_EQ(b.Update(&ev), 0);
    model[3].name = "B4";
    if (memo) model[3].memo = text;
    ASSERT_EQ(b.GoTo(&ev, 6), 0);
    // Delete only marks the record. It keeps its place until the pack, so A still reads it as
    // record 6, now with the deleted flag.
    ASSERT_EQ(b.Delete(&ev), 0);
    model[5].deleted = true;
    std::string text9 = tablemodel::memo_of(9);
    // B still stands on record 6, so all fields are set before Write and none of that record's
    // values end up in the new one.
    static_cast<zel::zelnumeric*>(b.field_by_name(&ev, "ID"))->put_long(&ev, 9);
    b.field_by_name(&ev, "NAME")->put(&ev, tablemodel::name_of(9).c_str());
    if (memo) static_cast<zel::zelmemo*>(b.field_by_name(&ev, "NOTE"))->set_buffer(&ev, text9.data());
    ASSERT_EQ(b.Write(&ev), 0);
    model.push_back(Rec{9, tablemodel::name_of(9), memo ? text9 : "", false});

    // A continues its sequential reads: records 4 to 9 as B left them.
    for (int i = 4; i <= 9; ++i) {
        // Record 9 did not exist when A was opened. Reaching it shows that A notices the table has
        // grown.
        ASSERT_EQ(a.Read(&ev), 0) << "record " << i;
        EXPECT_EQ(tablemodel::current(&ev, &a, memo), model[static_cast<size_t>(i - 1)]) << "A's Read of record " << i;
    }
    EXPECT_EQ(a._get_record_count(&ev), 9);
    ASSERT_EQ(a.GoTo(&ev, 4), 0);
    EXPECT_EQ(tablemodel::current(&ev, &a, memo), model[3]) << "A's GoTo(4)";

    // A changes record 5 and appends: B's changes stay.
    ASSERT_EQ(a.GoTo(&ev, 5), 0);
    // Only NAME is set, so the ID and the memo of record 5 must come through the update as they
    // were.
    a.field_by_name(&ev, "NAME")->put(&ev, "A5");
    ASSERT_EQ(a.Update(&ev), 0);
    model[4].name = "A5";
    static_cast<zel::zelnumeric*>(a.field_by_name(&ev, "ID"))->put_long(&ev, 10);
    a.field_by_name(&ev, "NAME")->put(&ev, tablemodel::name_of(10).c_str());
    std::string text10 = tablemodel::memo_of(10);
    if (memo) static_cast<zel::zelmemo*>(a.field_by_name(&ev, "NOTE"))->set_buffer(&ev, text10.data());
    ASSERT_EQ(a.Write(&ev), 0);
    model.push_back(Rec{10, tablemodel::name_of(10), memo ? text10 : "", false});

    // B packs; A sees the packed table.
    ASSERT_EQ(b.Pack(&ev), 0) << b.message();
    ASSERT_EQ(a.GoTo(&ev, 1), 0) << a.message();
    // Eight records at the start and two appended make ten; the pack removes record 6, which
    // leaves 9.
    EXPECT_EQ(a._get_record_count(&ev), 9) << "A's count after B's pack";
    std::vector<Rec> seen;
    std::string why;
    ASSERT_TRUE(tablemodel::read_all(&ev, &a, memo, seen, &why)) << why;
    EXPECT_EQ(seen, tablemodel::live_of(model)) << tablemodel::describe(seen);
    EXPECT_EQ(a.Close(&ev), 0);
    EXPECT_EQ(b.Close(&ev), 0);

    // A table object opened afresh shows what is really in the file, apart from anything A or B
    // held in memory.
    zel::zeldbf c;
    ASSERT_EQ(c.Open(&ev, path.c_str()), 0);
    ASSERT_TRUE(tablemodel::read_all(&ev, &c, memo, seen, &why)) << why;
    EXPECT_EQ(seen, tablemodel::live_of(model)) << tablemodel::describe(seen);
    c.Close(&ev);
}

INSTANTIATE_TEST_SUITE_P(Versions, TwoObjects, ::testing::Values(0x03, 0x83, 0x8B), [](const auto& param_info) {
    char b[8];
    std::snprintf(b, sizeof b, "v%02X", param_info.param);
    return std::string(b);
});

// Two shared-mode processes append and update keys of one table with two
// NDX files or an MDX of three tags: afterwards every index holds every
// record once with its current key, in key order.
class SharedIndexes : public ::testing::TestWithParam<bool> {};

TEST_P(SharedIndexes, TwoProcessesKeepEveryIndexRight) {
    const bool with_mdx = GetParam();
    dbftest::TempDir d;
    dbftest::Table table;
    table.fields = dbftest::schema("ID N 8, NAME C 10");
    table.production_flag = with_mdx ? 1 : 0;
    dbftest::write_table(d.file("t.dbf"), table);
    const std::string path = d.file("t.dbf");
    // With an MDX the list is empty and the attach loops below do nothing: the tags come with the
    // table when it is opened.
    const std::vector<std::string> ndx_names =
        with_mdx ? std::vector<std::string>{} : std::vector<std::string>{d.file("a.ndx"), d.file("b.ndx")};
    {
        zel::Environment ev;
        if (with_mdx) {
            zel::mdx maker;
            maker.create(&ev, path.c_str());
        }
        zel::zeldbf t;
        ASSERT_EQ(t.Open(&ev, path.c_str()), 0);
        if (with_mdx) {
            // The three tags cover a character key, a numeric key and a key built from both
            // fields.
            ASSERT_EQ(t.add_tag(&ev, "TNAME", "NAME"), 0);
            ASSERT_EQ(t.add_tag(&ev, "TID", "ID"), 0);
            ASSERT_EQ(t.add_tag(&ev, "TBOTH", "NAME+ID"), 0);
        } else {
            ASSERT_EQ(t.createindex(&ev, ndx_names[0].c_str(), "NAME"), 0);
            ASSERT_EQ(t.createindex(&ev, ndx_names[1].c_str(), "ID"), 0);
        }
        t.Close(&ev);
    }
    constexpr int kWrites = 600;
    // A shared-mode reader opened before the writers start sees their
    // entries in index order afterwards.
    zel::Environment rev;
    zel::zeldbf reader;
    reader.set_shared(true);
    ASSERT_EQ(reader.Open(&rev, path.c_str()), 0);
    for (const std::string& n : ndx_names) ASSERT_EQ(reader.attach_index(&rev, n.c_str()), 0);
    std::vector<pid_t> pids;
    for (int w = 0; w < 2; ++w) {
        pid_t pid = ::fork();
        if (pid == 0) {
            zel::Environment ev;
            zel::zeldbf t;
            t.set_shared(true);
            // The child also inherits the parent's reader but leaves it alone. Leaving through
            // _exit keeps the reader's destructor from running here.
            if (t.Open(&ev, path.c_str()) != 0) ::_exit(3);
            for (const std::string& n : ndx_names)
                if (t.attach_index(&ev, n.c_str()) != 0) ::_exit(3);
            auto* idf = static_cast<zel::zelnumeric*>(t.field_by_name(&ev, "ID"));
            auto* name = t.field_by_name(&ev, "NAME");
            int failed = 0;
            for (int i = 1; i <= kWrites; ++i) {
                const int id = (w + 1) * 100000 + i;
                idf->put_long(&ev, id);
                // The multiplier scatters the keys instead of appending them in order: i = 1 gives
                // N419. The names repeat after 500 writes, so i = 501 gives N419 again, and both
                // writers use the same names. The indexes thus have to cope with many equal keys.
                name->put(&ev, ("N" + std::to_string(i * 7919 % 500)).c_str());
                if (t.Write(&ev) != 0) ++failed;
                // Every fifth record gets a new key at once.
                if (i % 5 == 0) {
                    const int32_t at = t._get_current_record(&ev);
                    if (t.GoTo(&ev, at) == 0 && idf->get_long(&ev) == id) {
                        // Both fields change, so each index has to move its entry. Adding 50000
                        // keeps the IDs unique: 100005 becomes 150005, still below the second
                        // writer's range.
                        name->put(&ev, ("U" + std::to_string(i % 97)).c_str());
                        idf->put_long(&ev, id + 50000);
                        if (t.Update(&ev) != 0) ++failed;
                    }
                }
            }
            if (t.Close(&ev) != 0) ++failed;
            ::_exit(failed == 0 ? 0 : 4);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a writer failed";
    }
    {
        const char* first = with_mdx ? "TNAME" : "a.ndx";
        ASSERT_GT(reader.use_index(&rev, with_mdx ? first : ndx_names[0].c_str()), 0);
        std::string last;
        int seen = 0;
        while (reader.Read(&rev) == 0) {
            std::string name = reader.field_by_name(&rev, "NAME")->get(&rev);
            // Equal neighbours are allowed, since many records share a name.
            EXPECT_LE(last, name) << "index order broken at entry " << seen + 1;
            last = name;
            ++seen;
        }
        // An update must replace its entry, not add one. If the old entries stayed behind, the 240
        // updates would bring the 1200 entries to 1440.
        EXPECT_EQ(seen, 2 * kWrites) << first;
        int32_t record = 0;
        // No record is named just "U", so success here means that find accepts the beginning of a
        // key.
        EXPECT_EQ(reader.find(&rev, "U"), 0) << reader.message();
        record = reader._get_current_record(&rev);
        EXPECT_GT(record, 0);
        reader.Close(&rev);
    }
    // Both writers closed cleanly: no marker is left, so nothing below is
    // a rebuild's work.
    EXPECT_FALSE(zel::io::path_exists((zel::io::real_path(path.c_str()) + ".ix~").c_str()));
    zel::Environment ev;
    zel::zeldbf t;
    ASSERT_EQ(t.Open(&ev, path.c_str()), 0) << t.message();
    for (const std::string& n : ndx_names) ASSERT_EQ(t.attach_index(&ev, n.c_str()), 0) << t.message();
    EXPECT_EQ(t._get_record_count(&ev), 2 * kWrites);
    EXPECT_EQ(t.index_count(), with_mdx ? 3 : 2);
    // The walk above followed one index only; check compares each of them with the table.
    for (int i = 0; i < t.index_count(); ++i) {
        std::string report;
        EXPECT_TRUE(t.index_at(i)->check(&ev, &t, &report)) << t.index_at(i)->get_dosname(&ev) << ": "
                                                             << report.substr(0, 400);
    }
    t.Close(&ev);
}

INSTANTIATE_TEST_SUITE_P(Indexes, SharedIndexes, ::testing::Values(false, true),
                         [](const auto& param_info) { return std::string(param_info.param ? "Mdx" : "Ndx"); });

}  // namespace

namespace {

// A table of 20 records (ID N 8, NAME C 12) whose production index has one
// tag per field named, called T and the field's name.
bool make_tagged_table(const std::string& path, const std::vector<std::string>& fields) {
    dbftest::Table table;
    table.fields = dbftest::schema("ID N 8, NAME C 12");
    table.production_flag = 1;
    // The names repeat after 13 records, so the tag on NAME gets equal keys: records 1 and 14 are
    // both N7.
    for (int i = 1; i <= 20; ++i) table.records.push_back({std::to_string(i), "N" + std::to_string(i * 7 % 13)});
    dbftest::write_table(path, table);
    zel::Environment ev;
    zel::mdx maker;
    maker.create(&ev, path.c_str());
    zel::zeldbf t;
    if (t.Open(&ev, path.c_str()) != 0) return false;
    bool ok = true;
    for (const std::string& f : fields) ok = ok && t.add_tag(&ev, ("T" + f).c_str(), f.c_str()) == 0;
    // Close stands first so that the table is closed even when adding a tag failed.
    return t.Close(&ev) == 0 && ok;
}

// Runs `body` on the table opened in shared mode by a child process; true
// when it and the close succeeded there.
template <class F>
bool in_other_process(const std::string& path, F body) {
    // The call returns only after the child has ended, so the caller goes on with the other
    // process's change complete and its table closed. The body must use the Environment and table
    // passed to it, which belong to the child.
    pid_t pid = ::fork();
    if (pid == 0) {
        zel::Environment ev;
        zel::zeldbf t;
        t.set_shared(true);
        if (t.Open(&ev, path.c_str()) != 0) ::_exit(3);
        if (!body(&ev, t)) ::_exit(4);
        ::_exit(t.Close(&ev) == 0 ? 0 : 5);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

// A tag another process adds while a shared-mode writer has the table open
// is taken up by that writer: its later writes keep the new tag in step.
TEST(SharedTags, ATagAnotherProcessAddsIsKeptInStep) {
    dbftest::TempDir d;
    const std::string path = d.file("t.dbf");
    ASSERT_TRUE(make_tagged_table(path, {"ID"}));
    zel::Environment ev;
    zel::zeldbf a;
    a.set_shared(true);
    ASSERT_EQ(a.Open(&ev, path.c_str()), 0);
    auto* id = static_cast<zel::zelnumeric*>(a.field_by_name(&ev, "ID"));
    auto* name = a.field_by_name(&ev, "NAME");
    // This record is written while TID is the only tag. It must get into TNAME when the other
    // process builds that tag.
    id->put_long(&ev, 21);
    name->put(&ev, "before");
    ASSERT_EQ(a.Write(&ev), 0);
    ASSERT_TRUE(in_other_process(path, [](zel::Environment* cev, zel::zeldbf& t) {
        return t.add_tag(cev, "TNAME", "NAME") == 0;
    })) << "the other process could not add its tag";
    for (int i = 22; i <= 40; ++i) {
        id->put_long(&ev, i);
        name->put(&ev, ("A" + std::to_string(i % 5)).c_str());
        ASSERT_EQ(a.Write(&ev), 0) << a.message();
    }
    // Record 3 is older than the new tag, so this update has to move an existing TNAME entry, from
    // N8 to the new name.
    ASSERT_EQ(a.GoTo(&ev, 3), 0);
    name->put(&ev, "changed");
    ASSERT_EQ(a.Update(&ev), 0);
    // The writer never reopened the table, so a count of 2 shows that it found the new tag by
    // itself.
    EXPECT_EQ(a.index_count(), 2);
    ASSERT_EQ(a.Close(&ev), 0);
    zel::zeldbf t;
    ASSERT_EQ(t.Open(&ev, path.c_str()), 0) << t.message();
    ASSERT_EQ(t.index_count(), 2);
    for (int i = 0; i < t.index_count(); ++i) {
        std::string report;
        EXPECT_TRUE(t.index_at(i)->check(&ev, &t, &report)) << t.index_at(i)->get_dosname(&ev) << ": " << report;
    }
    t.Close(&ev);
}

// A tag another process drops while a shared-mode writer has the table open:
// the slots that writer's tags had are no longer theirs, so its writes and
// its pack are refused before anything moves.
TEST(SharedTags, WritesAfterAnotherProcessDroppedATagAreRefused) {
    dbftest::TempDir d;
    const std::string path = d.file("t.dbf");
    ASSERT_TRUE(make_tagged_table(path, {"ID", "NAME"}));
    zel::Environment ev;
    zel::zeldbf a;
    a.set_shared(true);
    ASSERT_EQ(a.Open(&ev, path.c_str()), 0);
    ASSERT_EQ(a.GoTo(&ev, 2), 0);
    // The deleted record gives Pack something to remove. Without it, an unchanged file would not
    // show that the pack was refused.
    ASSERT_EQ(a.Delete(&ev), 0);
    ASSERT_TRUE(in_other_process(path, [](zel::Environment* cev, zel::zeldbf& t) {
        return t.drop_tag(cev, "TID") == 0;
    })) << "the other process could not drop its tag";
    // The copy is taken after the delete and the drop, so any later difference in the table file
    // comes from the refused calls.
    const auto before = dbftest::read_file(path);
    EXPECT_EQ(a.Pack(&ev), zel::index_codes::kNotWritable);
    EXPECT_EQ(dbftest::read_file(path), before);
    static_cast<zel::zelnumeric*>(a.field_by_name(&ev, "ID"))->put_long(&ev, 99);
    EXPECT_EQ(a.Write(&ev), zel::index_codes::kNotWritable);
    EXPECT_EQ(dbftest::read_file(path), before);
    a.Close(&ev);
}

// ---- a pack beside a writer; a writer killed beside a live one ----------------------------------
namespace {

// Long runs (more rounds and trials) when ZELDBF_LONG_RUNS is set.
bool long_runs() { return std::getenv("ZELDBF_LONG_RUNS") != nullptr; }

// A table (ID N 8, NAME C 10, QTY N 6) of `records` records whose production
// index has the tags QTY and NAME, and beside it n.ndx on ID.
void make_indexed_table(const dbftest::TempDir& d, int records) {
    dbftest::Table table;
    table.fields = dbftest::schema("ID N 8, NAME C 10, QTY N 6");
    table.production_flag = 1;
    for (int i = 1; i <= records; ++i)
        table.records.push_back({std::to_string(i), "N" + std::to_string(i * 7 % 13), std::to_string(i % 50)});
    dbftest::write_table(d.file("t.dbf"), table);
    zel::Environment ev;
    zel::mdx maker;
    maker.create(&ev, d.file("t.dbf").c_str());
    zel::zeldbf t;
    ASSERT_EQ(t.Open(&ev, d.file("t.dbf").c_str()), 0);
    ASSERT_EQ(t.add_tag(&ev, "QTY", "QTY"), 0);
    ASSERT_EQ(t.add_tag(&ev, "NAME", "NAME"), 0);
    ASSERT_EQ(t.createindex(&ev, d.file("n.ndx").c_str(), "ID"), 0);
    ASSERT_EQ(t.Close(&ev), 0);
}

// Opens the table as a new writer would, attaches n.ndx and checks every
// index; "" when each holds every record once with its key, in order.
std::string check_indexes(const dbftest::TempDir& d, int64_t* records = nullptr) {
    zel::Environment ev;
    zel::zeldbf t;
    if (t.Open(&ev, d.file("t.dbf").c_str()) != 0) return std::string("open: ") + t.message();
    if (t.attach_index(&ev, d.file("n.ndx").c_str()) != 0) return std::string("attach: ") + t.message();
    std::string problems;
    if (t.index_count() != 3) problems += "indexes kept: " + std::to_string(t.index_count()) + "; ";
    for (int i = 0; i < t.index_count(); ++i) {
        std::string report;
        if (!t.index_at(i)->check(&ev, &t, &report))
            problems += std::string(t.index_at(i)->get_dosname(&ev)) + ": " + report.substr(0, 300) + "; ";
    }
    if (records) *records = t._get_record_count(&ev);
    t.Close(&ev);
    return problems;
}

// One writer's random appends, key updates and deletes in shared mode, the
// NDX attached. Writes the id of every append that returned a code to `fd`
// (when >= 0) and returns how many operations returned one.
int random_writes(const std::string& dir, int writer, int ops, unsigned seed, int fd, bool deletes) {
    zel::Environment ev;
    zel::zeldbf t;
    t.set_shared(true);
    if (const int rc = t.Open(&ev, (dir + "/t.dbf").c_str()); rc != 0) {
        std::fprintf(stderr, "writer %d: Open %d\n", writer, rc);
        return -1;
    }
    if (const int rc = t.attach_index(&ev, (dir + "/n.ndx").c_str()); rc != 0) {
        std::fprintf(stderr, "writer %d: attach_index %d\n", writer, rc);
        return -1;
    }
    auto* id = static_cast<zel::zelnumeric*>(t.field_by_name(&ev, "ID"));
    auto* name = t.field_by_name(&ev, "NAME");
    auto* qty = static_cast<zel::zelnumeric*>(t.field_by_name(&ev, "QTY"));
    std::mt19937 rng(seed);
    int failed = 0;
    for (int i = 1; i <= ops; ++i) {
        const auto what = static_cast<unsigned>(rng() % 10);
        const int32_t count = t._get_record_count(&ev);
        if (what < 6 || count < 2) {
            const int key = writer * 1000000 + i;
            id->put_long(&ev, key);
            name->put(&ev, ("W" + std::to_string(rng() % 300)).c_str());
            qty->put_long(&ev, static_cast<int32_t>(rng() % 1000));
            if (const int rc = t.Write(&ev); rc != 0) {
                if (failed++ == 0) std::fprintf(stderr, "writer %d: Write %d: %s\n", writer, rc, t.message());
                if (fd >= 0) (void)!::write(fd, &key, sizeof key);
            }
            continue;
        }
        const int32_t at = static_cast<int32_t>(1 + rng() % static_cast<unsigned>(count));
        if (t.GoTo(&ev, at) != 0) continue;
        if (what < 9 || !deletes) {
            name->put(&ev, ("U" + std::to_string(rng() % 300)).c_str());
            qty->put_long(&ev, static_cast<int32_t>(rng() % 1000));
            if (const int rc = t.Update(&ev); rc != 0 && failed++ == 0)
                std::fprintf(stderr, "writer %d: Update %d: %s\n", writer, rc, t.message());
        } else if (t.Delete(&ev) != 0 && failed++ == 0) {
            std::fprintf(stderr, "writer %d: Delete: %s\n", writer, t.message());
        }
    }
    if (const int rc = t.Close(&ev); rc != 0 && failed++ == 0) std::fprintf(stderr, "writer %d: Close %d\n", writer, rc);
    return failed;
}

}  // namespace

// One writer packs (nothing is deleted) again and again while another
// appends and updates: the other's operations never fail, and the MDX
// and NDX stay right.
TEST(SharedPack, APackBesideAWriterFailsNothing) {
    const int rounds = long_runs() ? 3 : 1;
    for (int round = 0; round < rounds; ++round) {
        dbftest::TempDir d;
        make_indexed_table(d, 200);
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        const int ops = long_runs() ? 6000 : 1200;
        pid_t writer = ::fork();
        if (writer == 0) {
            ::close(p[0]);
            const int failed = random_writes(d.path(), 1, ops, 77u + static_cast<unsigned>(round), p[1], false);
            ::_exit(failed == 0 ? 0 : (failed < 0 ? 3 : 4));
        }
        ::close(p[1]);
        pid_t packer = ::fork();
        if (packer == 0) {
            zel::Environment ev;
            zel::zeldbf t;
            t.set_shared(true);
            if (t.Open(&ev, d.file("t.dbf").c_str()) != 0) ::_exit(3);
            if (t.attach_index(&ev, d.file("n.ndx").c_str()) != 0) ::_exit(3);
            int failed = 0;
            for (int i = 0; i < (long_runs() ? 60 : 15); ++i) {
                if (t.Pack(&ev) != 0 && failed++ == 0) std::fprintf(stderr, "packer: %s\n", t.message());
                ::usleep(2000);
            }
            if (t.Close(&ev) != 0) ++failed;
            ::_exit(failed == 0 ? 0 : 4);
        }
        std::vector<int> failed_ids;
        int key = 0;
        while (::read(p[0], &key, sizeof key) == static_cast<ssize_t>(sizeof key)) failed_ids.push_back(key);
        ::close(p[0]);
        int st = 0;
        ::waitpid(writer, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "round " << round << ": the writer's operations failed";
        ::waitpid(packer, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "round " << round << ": the packs failed";
        int64_t records = 0;
        EXPECT_EQ(check_indexes(d, &records), "") << "round " << round;
        EXPECT_GE(records, 200);
        // An append that returned a code left nothing in the table.
        zel::Environment ev;
        zel::zeldbf t;
        ASSERT_EQ(t.Open(&ev, d.file("t.dbf").c_str()), 0);
        auto* id = static_cast<zel::zelnumeric*>(t.field_by_name(&ev, "ID"));
        for (int32_t r = 1; r <= t._get_record_count(&ev); ++r) {
            ASSERT_EQ(t.GoTo(&ev, r), 0);
            const long v = id->get_long(&ev);
            EXPECT_TRUE(std::find(failed_ids.begin(), failed_ids.end(), v) == failed_ids.end())
                << "record " << r << " was appended by a Write that failed";
        }
        t.Close(&ev);
        EXPECT_FALSE(zel::io::path_exists((zel::io::real_path(d.file("t.dbf").c_str()) + ".ix~").c_str()));
    }
}

// A shared-mode writer is killed at a random moment while another goes on
// and closes cleanly; then a writer opens the table as a new user would
// and checks the NDX and every tag: each holds every record once with its
// key (the survivor rebuilt them after the death, under its next lock, or
// the marker it kept makes that Open rebuild them). Nothing stays beside
// the table.
TEST(SharedKill, AWriterKilledBesideALiveOne) {
    const int trials = long_runs() ? 40 : 6;
    constexpr int kOps = 400;
    // How long one writer's work takes here: the kills spread over that time.
    double span = 0;
    {
        dbftest::TempDir d;
        make_indexed_table(d, 50);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(random_writes(d.path(), 1, kOps, 1u, -1, true), 0);
        span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    std::mt19937 rng(2024);
    int bad = 0;
    for (int trial = 0; trial < trials; ++trial) {
        dbftest::TempDir d;
        make_indexed_table(d, 50);
        const unsigned seed = static_cast<unsigned>(trial);
        const pid_t victim = ::fork();
        if (victim == 0) ::_exit(random_writes(d.path(), 1, kOps * 4, 10u + seed, -1, true) == 0 ? 0 : 4);
        const pid_t survivor = ::fork();
        if (survivor == 0) ::_exit(random_writes(d.path(), 2, kOps, 90u + seed, -1, true) == 0 ? 0 : 4);
        ::usleep(static_cast<useconds_t>(span * 1e6 * 0.8 * static_cast<double>(rng() % 1000) / 1000.0));
        ::kill(victim, SIGKILL);
        int st = 0;
        ::waitpid(victim, &st, 0);
        ::waitpid(survivor, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "trial " << trial << ": the survivor's operations failed";
        const std::string marker = zel::io::real_path(d.file("t.dbf").c_str()) + ".ix~";
        const bool left = zel::io::path_exists(marker.c_str());
        const std::string problems = check_indexes(d);
        if (!problems.empty() && ++bad <= 3)
            ADD_FAILURE() << "trial " << trial << (left ? " (marker left)" : " (no marker left)") << ": " << problems;
        EXPECT_FALSE(zel::io::path_exists(marker.c_str())) << "trial " << trial;
    }
    EXPECT_EQ(bad, 0) << "of " << trials << " trials";
}

// ---- readers beside an index step left open ----------------------------------------------------
namespace {

// A fault hook that acts on the writes made while the marker's first line
// says an index step is open (read past the file layer): the `act`-th such
// write makes the process die, or tells the parent (a byte on `tell`) and
// sleeps a moment before going on.
struct InsideStep {
    std::string marker;
    int act = 1;
    bool die = true;
    int tell = -1;
    int seen = 0;
    static zel::io::Fault hook(zel::io::Op op, void* context) {
        auto* self = static_cast<InsideStep*>(context);
        if (op != zel::io::Op::write) return {};
        char head[23] = {};
        const int fd = ::open(self->marker.c_str(), O_RDONLY);
        const bool open_step = fd >= 0 && ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                               std::string(head, sizeof head) == "zeldbf index step open\n";
        if (fd >= 0) ::close(fd);
        if (!open_step || ++self->seen != self->act) return {};
        if (self->die) ::_exit(9);
        (void)!::write(self->tell, "x", 1);
        ::usleep(300000);
        return {};
    }
};

// A child that opens the table in shared mode, attaches n.ndx and appends
// one record, with `step` acting inside the append's index step.
pid_t append_in_child(const dbftest::TempDir& d, InsideStep* step) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    zel::Environment ev;
    zel::zeldbf t;
    t.set_shared(true);
    if (t.Open(&ev, d.file("t.dbf").c_str()) != 0 || t.attach_index(&ev, d.file("n.ndx").c_str()) != 0) ::_exit(3);
    static_cast<zel::zelnumeric*>(t.field_by_name(&ev, "ID"))->put_long(&ev, 9999);
    t.field_by_name(&ev, "NAME")->put(&ev, "CHILD");
    zel::io::set_fault_hook(InsideStep::hook, step);
    const int rc = t.Write(&ev);
    zel::io::set_fault_hook(nullptr, nullptr);
    ::_exit(rc == 0 && t.Close(&ev) == 0 ? 0 : 4);
}

}  // namespace

// A writer dies inside its index step (after the record and part of its
// keys were written) while another writer holds the marker: a read-only
// open neither uses the tags (warning 10) nor attaches the NDX (5035), and
// a writer that has not written yet repairs every index before its find.
TEST(SharedReaders, AStepLeftOpenByADeadWriterIsNotUsed) {
    dbftest::TempDir d;
    make_indexed_table(d, 30);
    zel::Environment ev;
    zel::zeldbf live;
    live.set_shared(true);
    ASSERT_EQ(live.Open(&ev, d.file("t.dbf").c_str()), 0);
    ASSERT_EQ(live.attach_index(&ev, d.file("n.ndx").c_str()), 0);
    static_cast<zel::zelnumeric*>(live.field_by_name(&ev, "ID"))->put_long(&ev, 5000);
    ASSERT_EQ(live.Write(&ev), 0) << live.message();
    InsideStep step;
    step.marker = zel::io::real_path(d.file("t.dbf").c_str()) + ".ix~";
    step.act = 3;
    const pid_t child = append_in_child(d, &step);
    int st = 0;
    ::waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 9) << "the child did not die inside its step";
    {
        zel::Environment rev;
        zel::zeldbf reader;
        reader.set_read_only(true);
        EXPECT_EQ(reader.Open(&rev, d.file("t.dbf").c_str()), 10) << reader.message();
        EXPECT_EQ(reader.index_count(), 0);
        EXPECT_EQ(reader.attach_index(&rev, d.file("n.ndx").c_str()), 5035);
        reader.Close(&rev);
    }
    {
        zel::Environment wev;
        zel::zeldbf writer;
        writer.set_shared(true);
        ASSERT_EQ(writer.Open(&wev, d.file("t.dbf").c_str()), 0) << writer.message();
        ASSERT_EQ(writer.attach_index(&wev, d.file("n.ndx").c_str()), 0);
        ASSERT_GT(writer.use_index(&wev, writer.index_at(writer.index_count() - 1)->get_dosname(&wev)), 0);
        const int16_t found = writer.find(&wev, "9999");
        EXPECT_TRUE(found == 0 || found == 1310) << writer.message();
        for (int i = 0; i < writer.index_count(); ++i) {
            std::string report;
            EXPECT_TRUE(writer.index_at(i)->check(&wev, &writer, &report))
                << writer.index_at(i)->get_dosname(&wev) << ": " << report.substr(0, 300);
        }
        EXPECT_EQ(writer.Close(&wev), 0);
    }
    EXPECT_EQ(live.Close(&ev), 0);
    EXPECT_EQ(check_indexes(d), "");
    EXPECT_FALSE(zel::io::path_exists(step.marker.c_str()));
}

// A read-only open while a live writer is inside its index step waits for
// the step to end and then keeps the tags and attaches the NDX.
TEST(SharedReaders, AReadOnlyOpenWaitsForALiveStep) {
    dbftest::TempDir d;
    make_indexed_table(d, 30);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    InsideStep step;
    step.marker = zel::io::real_path(d.file("t.dbf").c_str()) + ".ix~";
    step.die = false;
    step.tell = p[1];
    const pid_t child = append_in_child(d, &step);
    char byte = 0;
    ASSERT_EQ(::read(p[0], &byte, 1), 1);
    zel::Environment ev;
    zel::zeldbf reader;
    reader.set_read_only(true);
    EXPECT_EQ(reader.Open(&ev, d.file("t.dbf").c_str()), 0) << reader.message();
    // The step had ended when the open went on (the marker may be gone with
    // the child's Close).
    const auto head = zel::io::path_exists(step.marker.c_str()) ? dbftest::read_file(step.marker)
                                                                 : std::vector<unsigned char>{};
    EXPECT_NE(std::string(head.begin(), head.begin() + std::min<size_t>(head.size(), 23)), "zeldbf index step open\n");
    EXPECT_EQ(reader.index_count(), 2);
    EXPECT_EQ(reader.attach_index(&ev, d.file("n.ndx").c_str()), 0) << reader.message();
    reader.Close(&ev);
    int st = 0;
    ::waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(check_indexes(d), "");
    ::close(p[0]);
    ::close(p[1]);
}
