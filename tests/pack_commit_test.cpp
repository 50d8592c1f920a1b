// The commit protocol of a pack (dbf::PackCommit) on plain files, without a
// table: what recovery does with each state an interrupted pack can leave,
// a forged note, and the commit steps with their undo.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "dbf_builder.h"
#include "io/file.h"
#include "table/pack_commit.h"

namespace {

using zel::dbf::PackCommit;

// A directory with the files of a pack of t.dbf and its memo file t.dbt;
// every file holds its own name, so that a test sees which file went where.
struct PackFiles {
    dbftest::TempDir dir;
    std::string table = zel::io::real_path(dir.path().c_str()) + "/t.dbf";
    std::string memo = zel::io::real_path(dir.path().c_str()) + "/t.dbt";
    std::string memo_copy = memo + ".pk~";
    PackCommit commit{table};

    void put(const std::string& path, const std::string& text) const {
        dbftest::write_file(path, std::vector<unsigned char>(text.begin(), text.end()));
    }
    std::string text(const std::string& path) const {
        if (!zel::io::path_exists(path.c_str())) return "(none)";
        std::vector<unsigned char> b = dbftest::read_file(path);
        return std::string(b.begin(), b.end());
    }
    // The contents of the table, the memo file, the copies, the note and the
    // half-written note, in that order.
    std::vector<std::string> state() const {
        return {text(table), text(memo), text(commit.table_copy()), text(memo_copy), text(commit.note()),
                text(commit.note() + ".tmp")};
    }
};

const std::string kNone = "(none)";

TEST(PackCommit, NamesItsFilesBesideTheTable) {
    PackFiles f;
    EXPECT_EQ(f.commit.table_copy(), f.table + ".pk~");
    EXPECT_EQ(f.commit.note(), f.table + ".pkc~");
}

// Recovery from each state a pack can be interrupted in.
TEST(PackCommit, RecoveryFromEveryStateOfAnInterruptedPack) {
    struct Case {
        const char* name;
        bool table_copy, memo_copy, note, note_temp;  // files present before recovery
        std::vector<std::string> after;               // table, memo, copies, note, note.tmp
    };
    const std::vector<Case> cases = {
        // Nothing left: nothing to do.
        {"clean", false, false, false, false, {"old table", "old memo", kNone, kNone, kNone, kNone}},
        // Before the note: the packed copy is removed, the originals stay.
        {"no note", true, false, false, false, {"old table", "old memo", kNone, kNone, kNone, kNone}},
        // The packed memo copy is removed by the table's Open, not here.
        {"no note, memo copy", true, true, false, false,
         {"old table", "old memo", kNone, "memo copy", kNone, kNone}},
        // A note half written: it and the copy go, the originals stay.
        {"note being written", true, true, false, true,
         {"old table", "old memo", kNone, "memo copy", kNone, kNone}},
        // A whole note, no rename done: both renames, then the note goes.
        {"note, no rename done", true, true, true, false, {"table copy", "memo copy", kNone, kNone, kNone, kNone}},
        // The memo file renamed already: the table's rename completes it.
        {"note, memo renamed", true, false, true, false, {"table copy", "old memo", kNone, kNone, kNone, kNone}},
        // Both renamed, only the note's removal failed.
        {"note, both renamed", false, false, true, false, {"old table", "old memo", kNone, kNone, kNone, kNone}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackFiles f;
        f.put(f.table, "old table");
        f.put(f.memo, "old memo");
        if (c.table_copy) f.put(f.commit.table_copy(), "table copy");
        if (c.memo_copy) f.put(f.memo_copy, "memo copy");
        if (c.note) f.put(f.commit.note(), f.memo_copy + "\n" + f.memo + "\n");
        if (c.note_temp) f.put(f.commit.note() + ".tmp", f.memo_copy + "\n");
        EXPECT_EQ(f.commit.has_note(), c.note);
        EXPECT_EQ(f.commit.has_leftovers(), c.table_copy || c.note_temp);
        EXPECT_EQ(f.commit.recover(), 0);
        EXPECT_EQ(f.state(), c.after);
    }
}

// A note is a file anyone can write: one that names other files than the memo
// file beside the table and its packed copy moves nothing and stays.
TEST(PackCommit, AForgedNoteMovesNothing) {
    PackFiles f;
    const std::string other = zel::io::real_path(f.dir.path().c_str()) + "/other";
    const std::vector<std::string> notes = {
        "/etc/x.pk~\n/etc/x\n",                    // another directory
        f.memo_copy + "\n" + other + "\n",         // the copy's name is not the memo's
        "t.dbt.pk~\nt.dbt\n",                      // relative names
        f.memo_copy + "\n" + f.memo,               // no final newline
        f.memo_copy + "\n" + f.memo + "\nmore\n",  // a third line
        "",                                        // empty
    };
    for (const std::string& note : notes) {
        SCOPED_TRACE(note);
        f.put(f.table, "old table");
        f.put(f.memo, "old memo");
        f.put(f.commit.table_copy(), "table copy");
        f.put(f.memo_copy, "memo copy");
        f.put(other, "other");
        f.put(other + ".pk~", "other copy");
        f.put(f.commit.note(), note);
        EXPECT_EQ(f.commit.recover(), EINVAL);
        EXPECT_EQ(f.state(), (std::vector<std::string>{"old table", "old memo", "table copy", "memo copy", note,
                                                       kNone}));
        EXPECT_EQ(f.text(other), "other");
        EXPECT_EQ(f.text(other + ".pk~"), "other copy");
    }
}

// Fails every rename with EACCES while installed.
struct RenamesFail {
    static zel::io::Fault hook(zel::io::Op op, void*) {
        return op == zel::io::Op::rename ? zel::io::Fault{EACCES, SIZE_MAX} : zel::io::Fault{};
    }
    RenamesFail() { zel::io::set_fault_hook(&hook, nullptr); }
    ~RenamesFail() { zel::io::set_fault_hook(nullptr, nullptr); }
};

TEST(PackCommit, CommitStepsMoveTheCopiesIntoPlace) {
    PackFiles f;
    f.put(f.table, "old table");
    f.put(f.memo, "old memo");
    f.put(f.commit.note(), "a note an earlier pack could not remove");
    ASSERT_TRUE(f.commit.remove_old_note());
    f.put(f.commit.table_copy(), "table copy");
    f.put(f.memo_copy, "memo copy");
    ASSERT_TRUE(f.commit.write_note(f.memo_copy, f.memo));
    EXPECT_EQ(f.text(f.commit.note()), f.memo_copy + "\n" + f.memo + "\n");
    ASSERT_TRUE(f.commit.replace_memo(f.memo_copy, f.memo));
    ASSERT_TRUE(f.commit.replace_table());
    ASSERT_TRUE(f.commit.remove_note());
    EXPECT_EQ(f.state(), (std::vector<std::string>{"table copy", "memo copy", kNone, kNone, kNone, kNone}));
}

TEST(PackCommit, AFailedStepLeavesAStateRecoveryHandles) {
    // The note cannot be renamed into place: no note, no half-written note.
    {
        PackFiles f;
        f.put(f.commit.table_copy(), "table copy");
        f.put(f.memo_copy, "memo copy");
        RenamesFail fail;
        EXPECT_FALSE(f.commit.write_note(f.memo_copy, f.memo));
        EXPECT_EQ(errno, EACCES);
        EXPECT_FALSE(f.commit.has_note());
        EXPECT_EQ(f.text(f.commit.note() + ".tmp"), kNone);
    }
    // The memo file cannot be replaced: the note goes, the pack is undone.
    {
        PackFiles f;
        f.put(f.table, "old table");
        f.put(f.memo, "old memo");
        f.put(f.commit.table_copy(), "table copy");
        f.put(f.memo_copy, "memo copy");
        ASSERT_TRUE(f.commit.write_note(f.memo_copy, f.memo));
        {
            RenamesFail fail;
            EXPECT_FALSE(f.commit.replace_memo(f.memo_copy, f.memo));
            EXPECT_EQ(errno, EACCES);
        }
        EXPECT_EQ(f.commit.recover(), 0);
        EXPECT_EQ(f.state(), (std::vector<std::string>{"old table", "old memo", kNone, "memo copy", kNone, kNone}));
    }
    // The table cannot be replaced after the memo file was: the note stays,
    // and recovery completes the pack.
    {
        PackFiles f;
        f.put(f.table, "old table");
        f.put(f.memo, "old memo");
        f.put(f.commit.table_copy(), "table copy");
        f.put(f.memo_copy, "memo copy");
        ASSERT_TRUE(f.commit.write_note(f.memo_copy, f.memo));
        ASSERT_TRUE(f.commit.replace_memo(f.memo_copy, f.memo));
        {
            RenamesFail fail;
            EXPECT_FALSE(f.commit.replace_table());
        }
        EXPECT_TRUE(f.commit.has_note());
        EXPECT_EQ(f.commit.recover(), 0);
        EXPECT_EQ(f.state(), (std::vector<std::string>{"table copy", "memo copy", kNone, kNone, kNone, kNone}));
    }
}

}  // namespace
