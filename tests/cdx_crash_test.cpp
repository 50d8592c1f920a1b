// A FoxPro table's structural CDX through tag changes, packs and rebuilds
// (each writes the file anew) that die or fail at each file layer call in
// turn: the next writable Open finds the old CDX or the new one whole
// (every tag checks against the table as it is then, the tag set is the
// one from before or after), a failed change leaves the old one, and no
// file stays beside the table. A writer in shared mode beside one that dies inside add_tag
// goes on with a whole file.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "index_checks.h"
#include "io/file.h"
#include "test_util.h"

namespace {

using Names = std::set<std::string>;

struct Fixture {
    std::vector<std::pair<std::string, std::vector<unsigned char>>> files;
};

// fox.dbf (40 records) with tags NAME and AMT in fox.cdx, or (`with_cdx`
// false) the table alone, as bytes to put back before each run.
Fixture make_fixture(bool with_cdx) {
    dbftest::TempDir d;
    dbftest::Table t;
    t.version = 0xF5;
    t.fields = dbftest::schema("NAME C 12, AMT N 8.2");
    for (int i = 0; i < 40; ++i) {
        t.records.push_back({"N" + std::to_string(i * 17 % 40), std::to_string(i % 9) + ".5"});
        t.deleted.push_back(i % 7 == 3);
    }
    dbftest::write_table(d.file("fox.dbf"), t);
    if (with_cdx) {
        zel::Environment ev;
        zel::zeldbf table;
        EXPECT_EQ(table.Open(&ev, d.file("fox.dbf").c_str()), 0);
        EXPECT_EQ(table.add_tag(&ev, "NAME", "NAME"), 0);
        EXPECT_EQ(table.add_tag(&ev, "AMT", "AMT"), 0);
        table.Close(&ev);
    }
    Fixture f;
    for (const char* name : {"fox.dbf", "fox.cdx"})
        if (zel::io::path_exists(d.file(name).c_str())) f.files.push_back({name, dbftest::read_file(d.file(name))});
    return f;
}

Names files_in(const std::string& dir) {
    Names out;
    DIR* dp = ::opendir(dir.c_str());
    if (!dp) return out;
    while (dirent* e = ::readdir(dp))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    ::closedir(dp);
    return out;
}

void put_fixture(const dbftest::TempDir& d, const Fixture& f) {
    for (const std::string& name : files_in(d.path())) ::unlink(d.file(name).c_str());
    for (const auto& [name, bytes] : f.files) dbftest::write_file(d.file(name), bytes);
}

// Opens the table for writing and checks every tag: "" when it opens, each
// tag checks and the tag set is one of `allowed`; *tags gets the set.
std::string check_after(const dbftest::TempDir& d, const std::vector<Names>& allowed, Names* tags = nullptr) {
    std::string out;
    Names seen;
    {
        zel::Environment ev;
        zel::zeldbf t;
        const int16_t rc = t.Open(&ev, d.file("fox.dbf").c_str());
        if (rc != 0) out += "Open = " + std::to_string(rc) + " " + t.message() + "; ";
        for (int i = 0; rc < 1000 && i < t.index_count(); ++i)
            if (auto* tag = dynamic_cast<zel::cdx*>(t.index_at(i))) seen.insert(tag->tag_name());
        if (rc < 1000) out += testutil::check_all(&ev, t);
        t.Close(&ev);
    }
    bool known = false;
    for (const Names& a : allowed) known = known || a == seen;
    if (!known) out += "tags " + ::testing::PrintToString(seen) + "; ";
    Names want = {"fox.dbf"};
    if (!seen.empty()) want.insert("fox.cdx");
    if (Names present = files_in(d.path()); present != want)
        out += "files beside the table: " + ::testing::PrintToString(present) + "; ";
    if (tags) *tags = seen;
    return out;
}

enum class Op { add, drop, pack, reindex };

struct Change {
    const char* name;
    bool with_cdx;
    Op op;  // add_tag NEW, drop_tag AMT, Pack, reindex
    Names before, after;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

const Change kChanges[] = {
    {"AddTag", true, Op::add, {"NAME", "AMT"}, {"NAME", "AMT", "NEW"}},
    {"DropTag", true, Op::drop, {"NAME", "AMT"}, {"NAME"}},
    {"FirstTag", false, Op::add, {}, {"NEW"}},
    {"Pack", true, Op::pack, {"NAME", "AMT"}, {"NAME", "AMT"}},
    {"Reindex", true, Op::reindex, {"NAME", "AMT"}, {"NAME", "AMT"}},
};

int16_t change(const Change& c, zel::zeldbf& t, zel::Environment& ev) {
    switch (c.op) {
    case Op::add: return t.add_tag(&ev, "NEW", "UPPER(NAME)");
    case Op::drop: return t.drop_tag(&ev, "AMT");
    case Op::pack: return t.Pack(&ev);
    case Op::reindex: return t.reindex(&ev);
    }
    return -1;
}

zel::io::Fault count_calls(zel::io::Op, void* context) {
    ++*static_cast<long*>(context);
    return {};
}

zel::io::Fault die_at(zel::io::Op, void* context) {
    long* left = static_cast<long*>(context);
    if ((*left)-- == 0) ::_exit(9);
    return {};
}

// Runs the change in a child process that dies at call `die_at_call` of
// the file layer, or (-1) counts the calls: their number (-1 when it died,
// -2 when the change failed without a kill).
long run_child(const dbftest::TempDir& d, const Change& c, bool shared, long die_at_call) {
    int pfd[2];
    if (::pipe(pfd) != 0) return -2;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pfd[0]);
        zel::Environment ev;
        zel::zeldbf t;
        t.set_shared(shared);
        if (t.Open(&ev, d.file("fox.dbf").c_str()) != 0) ::_exit(3);
        long left = die_at_call < 0 ? -1 : die_at_call;
        long counted = 0;
        if (die_at_call < 0) zel::io::set_fault_hook(count_calls, &counted);
        else zel::io::set_fault_hook(die_at, &left);
        const int16_t rc = change(c, t, ev);
        zel::io::set_fault_hook(nullptr, nullptr);
        (void)!::write(pfd[1], &counted, sizeof counted);
        t.Close(&ev);
        ::_exit(rc == 0 ? 0 : 5);
    }
    ::close(pfd[1]);
    long calls = -1;
    if (::read(pfd[0], &calls, sizeof calls) != static_cast<ssize_t>(sizeof calls)) calls = -1;
    ::close(pfd[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (die_at_call < 0 && !(WIFEXITED(st) && WEXITSTATUS(st) == 0)) return -2;
    return calls;
}

class CdxRewrite : public ::testing::TestWithParam<Change> {};

// The child dies at each file layer call of the change in turn.
TEST_P(CdxRewrite, DiesAtEveryCall) {
    const Change c = GetParam();
    const Fixture fixture = make_fixture(c.with_cdx);
    dbftest::TempDir d;
    put_fixture(d, fixture);
    const long calls = run_child(d, c, false, -1);
    ASSERT_GT(calls, 0) << "the change fails without a kill";
    ASSERT_EQ(check_after(d, {c.after}), "");
    int bad = 0;
    Names seen_after;
    for (long k = 0; k < calls; ++k) {
        put_fixture(d, fixture);
        run_child(d, c, false, k);
        Names tags;
        const std::string p = check_after(d, {c.before, c.after}, &tags);
        if (tags == c.after) seen_after = tags;
        if (!p.empty() && ++bad <= 3) ADD_FAILURE() << "died at call " << k << " of " << calls << ": " << p;
    }
    EXPECT_EQ(bad, 0) << "bad runs of " << calls;
    EXPECT_EQ(seen_after, c.after) << "no death late enough to leave the new tags";
}

// A fault hook failing call `target` (persist: and every call after it)
// with EIO.
struct FailFrom {
    long target = 0;
    bool persist = false;
    long calls = 0;
    static zel::io::Fault hook(zel::io::Op, void* context) {
        auto* self = static_cast<FailFrom*>(context);
        zel::io::Fault f;
        const long n = self->calls++;
        if (n == self->target || (self->persist && n > self->target)) f.error = EIO;
        return f;
    }
};

// Each call of the change fails in turn (once, or from there on): a change
// that returns a failure leaves the old tags (a single fault), one that
// returns 0 the new; either way every tag checks and nothing stays beside.
TEST_P(CdxRewrite, FailsAtEveryCall) {
    const Change c = GetParam();
    const Fixture fixture = make_fixture(c.with_cdx);
    dbftest::TempDir d;
    for (bool persist : {false, true}) {
        int bad = 0;
        for (long k = 0;; ++k) {
            put_fixture(d, fixture);
            FailFrom in;
            in.target = k;
            in.persist = persist;
            int16_t rc = 0;
            {
                zel::Environment ev;
                zel::zeldbf t;
                ASSERT_EQ(t.Open(&ev, d.file("fox.dbf").c_str()), 0);
                zel::io::set_fault_hook(FailFrom::hook, &in);
                rc = change(c, t, ev);
                zel::io::set_fault_hook(nullptr, nullptr);
                // The same object goes on after a failed change: its next
                // append is written with its keys or refused (5070), never
                // written into a file its tags no longer match.
                if (rc != 0) {
                    t.blank_record(&ev);
                    const int16_t w = t.Write(&ev);
                    EXPECT_TRUE(w == 0 || w == 5070) << "call " << k << ": " << w << " " << ev.error_message();
                }
                t.Close(&ev);
            }
            // Faults that go on past the failure may keep its undo from
            // being written too: then either whole file may be found.
            std::vector<Names> allowed = {rc == 0 ? c.after : c.before};
            if (persist && rc != 0) allowed.push_back(c.after);
            const std::string p = check_after(d, allowed);
            if (!p.empty() && ++bad <= 3)
                ADD_FAILURE() << (persist ? "from" : "at") << " call " << k << ", rc " << rc << ": " << p;
            if (k >= in.calls) break;
        }
        EXPECT_EQ(bad, 0) << (persist ? "persisting" : "single") << " faults";
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, CdxRewrite, ::testing::ValuesIn(kChanges),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Shared mode: a writer stays open while another dies at each call of its
// add_tag. The survivor's next append, search and check work on a whole
// file (the old one, or the new one it takes up), and after its Close a
// fresh Open finds every tag sound and nothing beside the table.
TEST(CdxRewriteShared, AWriterKilledInsideAddTagBesideALiveOne) {
    const Change c = kChanges[0];
    const Fixture fixture = make_fixture(true);
    dbftest::TempDir d;
    put_fixture(d, fixture);
    const long calls = run_child(d, c, true, -1);
    ASSERT_GT(calls, 0);
    int bad = 0;
    for (long k = 0; k < calls; ++k) {
        put_fixture(d, fixture);
        std::string p;
        {
            zel::Environment ev;
            zel::zeldbf live;
            live.set_shared(true);
            ASSERT_EQ(live.Open(&ev, d.file("fox.dbf").c_str()), 0);
            run_child(d, c, true, k);
            live.blank_record(&ev);
            live.field_by_name(&ev, "NAME")->put(&ev, "SURVIVOR");
            live.field_by_name(&ev, "AMT")->put(&ev, "4.5");
            if (int16_t rc = live.Write(&ev); rc != 0) p += "Write = " + std::to_string(rc) + " " + live.message() + "; ";
            if (live.use_index(&ev, "NAME") <= 0 || live.find(&ev, "SURVIVOR") != 0 ||
                live._get_current_record(&ev) != 41)
                p += "find SURVIVOR: " + std::string(live.message()) + "; ";
            p += testutil::check_all(&ev, live);
            live.Close(&ev);
        }
        p += check_after(d, {c.before, c.after});
        if (!p.empty() && ++bad <= 3) ADD_FAILURE() << "died at call " << k << " of " << calls << ": " << p;
    }
    EXPECT_EQ(bad, 0) << "bad runs of " << calls;
}

}  // namespace
