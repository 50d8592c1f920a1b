// Killed processes: a child packs a table or appends to it and is killed at a
// random moment (SIGKILL) or made to die at a chosen file layer call; the next
// Open must find every live record exactly once with its own memo, appended
// records as a prefix of those written, and no temporary file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>
#include <zeldbf/zeldbf.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "dbf_builder.h"
#include "io/file.h"
#include "table_model.h"

namespace {

using tablemodel::Rec;

std::vector<Rec> records(int n, bool memo, bool with_deleted) {
    std::vector<Rec> recs;
    for (int id = 1; id <= n; ++id)
        recs.push_back(Rec{id, tablemodel::name_of(id), memo ? tablemodel::memo_of(id) : "",
                           with_deleted && id % 3 == 2});
    return recs;
}

struct Files {
    std::vector<unsigned char> dbf, dbt;
};

Files make_files(unsigned char version, const std::vector<Rec>& recs) {
    dbftest::TempDir d;
    tablemodel::write_tables(d.path(), version, recs);
    Files f;
    f.dbf = dbftest::read_file(d.file("t.dbf"));
    if (tablemodel::has_memo(version)) f.dbt = dbftest::read_file(d.file("t.dbt"));
    return f;
}

void put_files(const dbftest::TempDir& d, const Files& f) {
    ::unlink(d.file("t.dbf").c_str());
    ::unlink(d.file("t.dbt").c_str());
    for (const std::string& n : tablemodel::leftovers(d.path())) ::unlink(d.file(n).c_str());
    dbftest::write_file(d.file("t.dbf"), f.dbf);
    if (!f.dbt.empty()) dbftest::write_file(d.file("t.dbt"), f.dbt);
}

// Opens the table after a death and checks it; "" when all is well.
// `states`: the record lists the table may hold (prefix: the appended records
// may be any prefix of states[0] at least `min_prefix` long).
std::string check_after(const dbftest::TempDir& d, bool memo, const std::vector<std::vector<Rec>>& states,
                        bool prefix = false, size_t min_prefix = 0) {
    zel::Environment ev;
    zel::zeldbf t;
    std::string out;
    int16_t rc = t.Open(&ev, d.file("t.dbf").c_str());
    if (rc != 0) out += "Open = " + std::to_string(rc) + " " + t.message() + "; ";
    if (rc == 0 || (rc > 0 && rc < 1000)) {
        auto left = tablemodel::leftovers(d.path());
        if (!left.empty()) out += "left after Open: " + tablemodel::join(left) + "; ";
        std::vector<Rec> got;
        std::string why;
        if (!tablemodel::read_all(&ev, &t, memo, got, &why)) {
            out += why + "; ";
        } else {
            bool ok = false;
            for (const auto& s : states) {
                if (prefix) {
                    ok = got.size() >= min_prefix && got.size() <= s.size() &&
                         std::equal(got.begin(), got.end(), s.begin());
                } else {
                    ok = got == s;
                }
                if (ok) break;
            }
            if (!ok) {
                // Name the first record that differs from the closest state.
                const auto& s = states.back();
                size_t i = 0;
                while (i < got.size() && i < s.size() && got[i] == s[i]) ++i;
                out += "table holds " + std::to_string(got.size()) + " records; first difference at record " +
                       std::to_string(i + 1) + ": " +
                       (i < got.size() ? tablemodel::describe({got[i]}) : std::string("(none)")) +
                       " expected " + (i < s.size() ? tablemodel::describe({s[i]}) : std::string("(none)"));
            }
        }
    }
    t.Close(&ev);
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs `body` in a child that tells the parent when it starts and is killed
// `delay_us` later. True when the child was killed (rather than finishing).
template <class F>
bool run_and_kill(F body, long delay_us) {
    int p[2];
    if (::pipe(p) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        body([&] {
            char c = 'r';
            (void)!::write(p[1], &c, 1);
        });
        ::_exit(0);
    }
    ::close(p[1]);
    char c;
    (void)!::read(p[0], &c, 1);
    ::close(p[0]);
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status);
}

// Runs `body` to its end in a child (nothing killed) and returns how long
// it took, in microseconds scaled by `factor` plus a millisecond: the span
// random kills spread over. -1 when the child did not finish cleanly.
template <class F>
long clean_run_span_us(F body, double factor) {
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        body([] {});
        ::_exit(0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
    return static_cast<long>(seconds_since(t0) * factor * 1e6) + 1000;
}

class CrashPack : public ::testing::TestWithParam<unsigned char> {};

TEST_P(CrashPack, KilledDuringPack) {
    const unsigned char version = GetParam();
    const bool memo = tablemodel::has_memo(version);
    const std::vector<Rec> before = records(3000, memo, true);
    const std::vector<Rec> after = tablemodel::live_of(before);
    const Files files = make_files(version, before);
    dbftest::TempDir d;
    const std::string path = d.file("t.dbf");

    // How long a pack takes here: the kills spread over that time. The
    // shortest of three packs, so that one stalled sync does not spread the
    // kills past the end of every pack.
    double shortest = 0;
    for (int round = 0; round < 3; ++round) {
        put_files(d, files);
        auto t0 = std::chrono::steady_clock::now();
        {
            zel::Environment ev;
            zel::zeldbf t;
            ASSERT_EQ(t.Open(&ev, path.c_str()), 0);
            ASSERT_EQ(t.Pack(&ev), 0) << t.message();
            t.Close(&ev);
        }
        const double took = seconds_since(t0);
        if (round == 0 || took < shortest) shortest = took;
        ASSERT_EQ(check_after(d, memo, {after}), "");
    }
    const long span_us = static_cast<long>(shortest * 1.3e6) + 1000;

    std::mt19937 rng(1234 + version);
    int killed = 0, bad = 0;
    for (int trial = 0; trial < 40; ++trial) {
        put_files(d, files);
        long delay = static_cast<long>(rng() % static_cast<unsigned>(span_us));
        bool was_killed = run_and_kill(
            [&](auto ready) {
                zel::Environment ev;
                zel::zeldbf t;
                if (t.Open(&ev, path.c_str()) != 0) ::_exit(3);
                ready();
                t.Pack(&ev);
                t.Close(&ev);
            },
            delay);
        killed += was_killed;
        std::string p = was_killed ? check_after(d, memo, {before, after}) : check_after(d, memo, {after});
        if (!p.empty() && ++bad <= 3)
            ADD_FAILURE() << "trial " << trial << " (killed " << delay << " us into a pack of about " << span_us
                          << " us): " << p;
    }
    EXPECT_EQ(bad, 0) << "bad trials of 40";
    // At least some kills must land inside the pack for the test to mean anything.
    EXPECT_GT(killed, 5);
}

// The child dies at file layer call k of the pack, for every k.
zel::io::Fault die_at(zel::io::Op, void* context) {
    long* left = static_cast<long*>(context);
    if ((*left)-- == 0) ::_exit(9);
    return {};
}

zel::io::Fault count_calls(zel::io::Op, void* context) {
    ++*static_cast<long*>(context);
    return {};
}

// The file layer calls `work` makes, counted in a child: `work(start)`
// calls start() where the counting begins. -1 when the count does not
// reach the parent.
template <class F>
long calls_in_child(F work) {
    int pfd[2];
    if (::pipe(pfd) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pfd[0]);
        long n = 0;
        work([&] { zel::io::set_fault_hook(count_calls, &n); });
        zel::io::set_fault_hook(nullptr, nullptr);
        (void)!::write(pfd[1], &n, sizeof n);
        ::_exit(0);
    }
    ::close(pfd[1]);
    long calls = -1;
    if (::read(pfd[0], &calls, sizeof calls) != static_cast<ssize_t>(sizeof calls)) calls = -1;
    ::close(pfd[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return calls;
}

// Fails every remove: the pack then reports success with its commit note
// still beside the table.
zel::io::Fault fail_removes(zel::io::Op op, void*) {
    zel::io::Fault f;
    if (op == zel::io::Op::remove) f.error = EIO;
    return f;
}

TEST_P(CrashPack, DiesAtEveryCall) {
    const unsigned char version = GetParam();
    const bool memo = tablemodel::has_memo(version);
    std::vector<Rec> before = records(9, memo, true);
    const Files files = make_files(version, before);
    dbftest::TempDir d;
    const std::string path = d.file("t.dbf");

    // Two packs in one session, the second dying at each call; the first one
    // either clean or with every remove failing (which it may report as
    // success only if it leaves nothing behind that a later recovery acts on).
    for (bool first_removes_fail : {false, true}) {
        // After the first pack: its live records; then record 1 is deleted too.
        std::vector<Rec> mid = tablemodel::live_of(before);
        std::vector<Rec> mid_deleted = mid;
        mid_deleted[0].deleted = true;
        std::vector<Rec> end = tablemodel::live_of(mid_deleted);
        auto session = [&](zel::io::FaultHook second_hook, void* ctx) {
            zel::Environment ev;
            zel::zeldbf t;
            if (t.Open(&ev, path.c_str()) != 0) ::_exit(3);
            if (first_removes_fail) zel::io::set_fault_hook(fail_removes, nullptr);
            int16_t rc = t.Pack(&ev);
            zel::io::set_fault_hook(nullptr, nullptr);
            // 2530: packed, but the commit note could not be removed.
            if (rc != 0 && rc != 2530) ::_exit(4);
            t.GoTo(&ev, 1);
            t.Delete(&ev);
            zel::io::set_fault_hook(second_hook, ctx);
            t.Pack(&ev);
            zel::io::set_fault_hook(nullptr, nullptr);
            t.Close(&ev);
            ::_exit(0);
        };
        // Count the second pack's calls in a child that finishes.
        put_files(d, files);
        long calls = 0;
        {
            int pfd[2];
            ASSERT_EQ(::pipe(pfd), 0);
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(pfd[0]);
                struct Ctx {
                    long n = 0;
                    int fd;
                } ctx{0, pfd[1]};
                zel::Environment ev;
                zel::zeldbf t;
                if (t.Open(&ev, path.c_str()) != 0) ::_exit(3);
                if (first_removes_fail) zel::io::set_fault_hook(fail_removes, nullptr);
                int16_t first = t.Pack(&ev);
                if (first != 0 && first != 2530) ::_exit(4);
                zel::io::set_fault_hook(nullptr, nullptr);
                t.GoTo(&ev, 1);
                t.Delete(&ev);
                zel::io::set_fault_hook(count_calls, &ctx.n);
                t.Pack(&ev);
                zel::io::set_fault_hook(nullptr, nullptr);
                (void)!::write(pfd[1], &ctx.n, sizeof ctx.n);
                ::_exit(0);
            }
            ::close(pfd[1]);
            ASSERT_EQ(::read(pfd[0], &calls, sizeof calls), static_cast<ssize_t>(sizeof calls));
            ::close(pfd[0]);
            int st = 0;
            ::waitpid(pid, &st, 0);
        }
        ASSERT_GT(calls, 0);
        int bad = 0;
        for (long k = 0; k < calls; ++k) {
            put_files(d, files);
            pid_t pid = ::fork();
            if (pid == 0) {
                long left = k;
                session(die_at, &left);
            }
            int st = 0;
            ::waitpid(pid, &st, 0);
            ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 3 && WEXITSTATUS(st) != 4) << "child setup";
            // The first pack completed; the second may or may not have.
            std::string p = check_after(d, memo, {mid_deleted, end});
            if (!p.empty() && ++bad <= 3)
                ADD_FAILURE() << (first_removes_fail ? "first pack's removes failing, " : "")
                              << "died at call " << k << " of " << calls << " of the second pack: " << p;
        }
        EXPECT_EQ(bad, 0) << "bad runs of " << calls;
    }
}

// A pack dying at each of its calls, then a read-only open (which can
// complete nothing): it gives the records as before or after the pack, each
// with its own memo, or refuses with 1070; it never pairs the old table with
// the packed memo file.
TEST_P(CrashPack, ReadOnlyOpenAfterADeathNeverMixesMemos) {
    const unsigned char version = GetParam();
    const bool memo = tablemodel::has_memo(version);
    std::vector<Rec> before = records(9, memo, true);
    const Files files = make_files(version, before);
    dbftest::TempDir d;
    const std::string path = d.file("t.dbf");
    auto pack = [&](zel::io::FaultHook hook, void* ctx) {
        zel::Environment ev;
        zel::zeldbf t;
        if (t.Open(&ev, path.c_str()) != 0) ::_exit(3);
        zel::io::set_fault_hook(hook, ctx);
        t.Pack(&ev);
        zel::io::set_fault_hook(nullptr, nullptr);
        ::_exit(0);
    };
    put_files(d, files);
    const long calls = calls_in_child([&](auto start) {
        zel::Environment ev;
        zel::zeldbf t;
        if (t.Open(&ev, path.c_str()) != 0) ::_exit(3);
        start();
        t.Pack(&ev);
    });
    ASSERT_GT(calls, 0);
    int bad = 0, refused = 0;
    for (long k = 0; k < calls; ++k) {
        put_files(d, files);
        pid_t pid = ::fork();
        if (pid == 0) {
            long left = k;
            pack(die_at, &left);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 3) << "child setup";
        zel::Environment ev;
        zel::zeldbf t;
        t.set_read_only(true);
        const int16_t rc = t.Open(&ev, path.c_str());
        std::string problem;
        if (rc == zel::codes::kPackRecovery) {
            ++refused;
        } else if (rc != 0) {
            problem = "Open = " + std::to_string(rc);
        } else {
            std::vector<Rec> got;
            std::string why;
            if (!tablemodel::read_all(&ev, &t, memo, got, &why)) problem = why;
            else if (got != before && got != tablemodel::live_of(before))
                problem = "records read: " + tablemodel::describe(got);
        }
        t.Close(&ev);
        if (!problem.empty() && ++bad <= 3) ADD_FAILURE() << "died at call " << k << " of " << calls << ": " << problem;
    }
    EXPECT_EQ(bad, 0) << "bad runs of " << calls;
    // Only the moment between the two renames is refused.
    if (memo) {
        EXPECT_GE(refused, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, CrashPack, ::testing::Values(0x03, 0x83, 0x8B), [](const auto& param_info) {
    char b[8];
    std::snprintf(b, sizeof b, "v%02X", param_info.param);
    return std::string(b);
});

class CrashAppend : public ::testing::TestWithParam<unsigned char> {};

TEST_P(CrashAppend, KilledDuringAppends) {
    const unsigned char version = GetParam();
    const bool memo = tablemodel::has_memo(version);
    const int kStart = 10, kMax = 4000;
    const std::vector<Rec> all = records(kMax, memo, false);
    const Files files = make_files(version, std::vector<Rec>(all.begin(), all.begin() + kStart));
    dbftest::TempDir d;
    const std::string path = d.file("t.dbf");

    auto appender = [&](auto ready) {
        zel::Environment ev;
        zel::zeldbf t;
        if (t.Open(&ev, path.c_str()) != 0) ::_exit(3);
        ready();
        std::string text;
        for (int id = kStart + 1; id <= kMax; ++id) {
            static_cast<zel::zelnumeric*>(t.field_by_name(&ev, "ID"))->put_long(&ev, id);
            t.field_by_name(&ev, "NAME")->put(&ev, tablemodel::name_of(id).c_str());
            if (memo) {
                text = tablemodel::memo_of(id);
                static_cast<zel::zelmemo*>(t.field_by_name(&ev, "NOTE"))->set_buffer(&ev, text.data());
            }
            if (t.Write(&ev) != 0) ::_exit(5);
        }
        t.Close(&ev);
    };
    // Time for 300 appends: the kills spread over that.
    put_files(d, files);
    auto t0 = std::chrono::steady_clock::now();
    {
        zel::Environment ev;
        zel::zeldbf t;
        ASSERT_EQ(t.Open(&ev, path.c_str()), 0);
        for (int id = kStart + 1; id <= kStart + 300; ++id) {
            static_cast<zel::zelnumeric*>(t.field_by_name(&ev, "ID"))->put_long(&ev, id);
            ASSERT_EQ(t.Write(&ev), 0);
        }
        t.Close(&ev);
    }
    const long span_us = static_cast<long>(seconds_since(t0) * 1e6) + 1000;

    std::mt19937 rng(99 + version);
    int bad = 0;
    for (int trial = 0; trial < 40; ++trial) {
        put_files(d, files);
        long delay = static_cast<long>(rng() % static_cast<unsigned>(span_us));
        run_and_kill(appender, delay);
        std::string p = check_after(d, memo, {all}, true, kStart);
        if (!p.empty() && ++bad <= 3) ADD_FAILURE() << "trial " << trial << " (killed after " << delay << " us): " << p;
    }
    EXPECT_EQ(bad, 0) << "bad trials of 40";
}

// Bulk appends (append_batch) killed at a random moment: the records counted
// are a prefix of those written that ends where a piece of a run ends (a run
// goes out in pieces of whole records that fit 1 MB, each counted by its
// header write), never inside one.
TEST_P(CrashAppend, KilledDuringBulkAppends) {
    const unsigned char version = GetParam();
    const bool memo = tablemodel::has_memo(version);
    // Without memos, runs of several pieces; with memos, shorter runs.
    const int kStart = 10, kRun = memo ? 2000 : 120000, kRuns = memo ? 3 : 2;
    const int kMax = kStart + kRun * kRuns;
    const std::vector<Rec> all = records(kMax, memo, false);
    const Files files = make_files(version, std::vector<Rec>(all.begin(), all.begin() + kStart));
    const size_t record_length = memo ? 29 : 19;
    const int piece = static_cast<int>((size_t{1} << 20) / record_length);
    std::vector<int> ends = {kStart};
    for (int r = 0; r < kRuns; ++r)
        for (int k = piece; k - piece < kRun; k += piece) ends.push_back(kStart + r * kRun + std::min(k, kRun));
    dbftest::TempDir d;
    const std::string path = d.file("t.dbf");

    auto appender = [&](auto ready) {
        zel::Environment ev;
        zel::zeldbf t;
        if (t.Open(&ev, path.c_str()) != 0) ::_exit(3);
        ready();
        std::vector<char> run;
        for (int id = kStart + 1; id <= kMax; ++id) {
            static_cast<zel::zelnumeric*>(t.field_by_name(&ev, "ID"))->put_long(&ev, id);
            t.field_by_name(&ev, "NAME")->put(&ev, all[static_cast<size_t>(id - 1)].name.c_str());
            if (memo)
                static_cast<zel::zelmemo*>(t.field_by_name(&ev, "NOTE"))
                    ->set_buffer(&ev, const_cast<char*>(all[static_cast<size_t>(id - 1)].memo.c_str()));
            if (t.stage_record(&ev, run) != 0) ::_exit(5);
            if ((id - kStart) % kRun == 0) {
                if (t.append_batch(&ev, run.data(), static_cast<uint32_t>(kRun)) != 0) ::_exit(5);
                run.clear();
            }
        }
        t.Close(&ev);
    };
    // How long the appends take here, in a child left to finish: the kills
    // spread over that.
    put_files(d, files);
    const long span_us = clean_run_span_us(appender, 1.0);
    ASSERT_GT(span_us, 0) << "the appends fail without a kill";
    ASSERT_EQ(check_after(d, memo, {all}), "");

    std::mt19937 rng(7 + version);
    int bad = 0, inside = 0;
    for (int trial = 0; trial < 25; ++trial) {
        put_files(d, files);
        long delay = static_cast<long>(rng() % static_cast<unsigned>(span_us));
        inside += run_and_kill(appender, delay);
        std::string p = check_after(d, memo, {all}, true, kStart);
        zel::Environment ev;
        zel::zeldbf t;
        if (p.empty() && t.Open(&ev, path.c_str()) == 0) {
            const int count = t._get_record_count(&ev);
            if (std::find(ends.begin(), ends.end(), count) == ends.end())
                p = "the header counts " + std::to_string(count) + " records: not the end of a piece";
            t.Close(&ev);
        }
        if (!p.empty() && ++bad <= 3) ADD_FAILURE() << "trial " << trial << " (killed after " << delay << " us): " << p;
    }
    EXPECT_EQ(bad, 0) << "bad trials of 25";
    EXPECT_GT(inside, 3);
}

// A write of a bulk append cut short and then the process gone, at every
// call of the file layer in turn: the table holds the records before the
// run, or the whole run.
TEST_P(CrashAppend, BulkAppendCutShortAtEveryCall) {
    const unsigned char version = GetParam();
    const bool memo = tablemodel::has_memo(version);
    const int kStart = 4, kRun = 15, kRuns = 3, kMax = kStart + kRun * kRuns;
    const std::vector<Rec> all = records(kMax, memo, false);
    const Files files = make_files(version, std::vector<Rec>(all.begin(), all.begin() + kStart));
    dbftest::TempDir d;
    const std::string path = d.file("t.dbf");
    struct Ctx {
        long left = 0;
        long calls = 0;
    };
    // Counts the calls; at call `left` a transfer moves 7 bytes, and the
    // next call ends the process.
    auto hook = [](zel::io::Op, void* context) -> zel::io::Fault {
        auto* c = static_cast<Ctx*>(context);
        ++c->calls;
        zel::io::Fault f;
        if (c->left == 0) f.max_bytes = 7;
        if (c->left-- < 0) ::_exit(9);
        return f;
    };
    auto session = [&](Ctx* ctx) {
        zel::Environment ev;
        zel::zeldbf t;
        if (t.Open(&ev, path.c_str()) != 0) ::_exit(3);
        zel::io::set_fault_hook(hook, ctx);
        std::vector<char> run;
        for (int id = kStart + 1; id <= kMax; ++id) {
            static_cast<zel::zelnumeric*>(t.field_by_name(&ev, "ID"))->put_long(&ev, id);
            t.field_by_name(&ev, "NAME")->put(&ev, all[static_cast<size_t>(id - 1)].name.c_str());
            if (memo)
                static_cast<zel::zelmemo*>(t.field_by_name(&ev, "NOTE"))
                    ->set_buffer(&ev, const_cast<char*>(all[static_cast<size_t>(id - 1)].memo.c_str()));
            t.stage_record(&ev, run);
            if ((id - kStart) % kRun == 0) {
                t.append_batch(&ev, run.data(), static_cast<uint32_t>(kRun));
                run.clear();
            }
        }
        zel::io::set_fault_hook(nullptr, nullptr);
    };
    // The calls of a whole session, counted in a child that finishes.
    long calls = 0;
    {
        int pfd[2];
        ASSERT_EQ(::pipe(pfd), 0);
        put_files(d, files);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pfd[0]);
            Ctx ctx;
            ctx.left = LONG_MAX;
            session(&ctx);
            (void)!::write(pfd[1], &ctx.calls, sizeof ctx.calls);
            ::_exit(0);
        }
        ::close(pfd[1]);
        ASSERT_EQ(::read(pfd[0], &calls, sizeof calls), static_cast<ssize_t>(sizeof calls));
        ::close(pfd[0]);
        int st = 0;
        ::waitpid(pid, &st, 0);
    }
    ASSERT_GT(calls, 3);
    std::vector<std::vector<Rec>> states;
    for (int r = 0; r <= kRuns; ++r) states.emplace_back(all.begin(), all.begin() + kStart + r * kRun);
    int bad = 0;
    for (long k = 0; k < calls; ++k) {
        put_files(d, files);
        pid_t pid = ::fork();
        if (pid == 0) {
            Ctx ctx;
            ctx.left = k;
            session(&ctx);
            ::_exit(0);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 3) << "child setup";
        std::string p = check_after(d, memo, states);
        if (!p.empty() && ++bad <= 3) ADD_FAILURE() << "cut short at call " << k << " of " << calls << ": " << p;
    }
    EXPECT_EQ(bad, 0) << "bad runs of " << calls;
}

INSTANTIATE_TEST_SUITE_P(Versions, CrashAppend, ::testing::Values(0x03, 0x83, 0x8B), [](const auto& param_info) {
    char b[8];
    std::snprintf(b, sizeof b, "v%02X", param_info.param);
    return std::string(b);
});

// ---- indexes ----------------------------------------------------------------------------------------
// A table with two NDX files or an MDX of three tags; a child changes it and
// is killed at a random moment. The next Open (and attach) must give
// indexes that each hold every record once with its current key, in key
// order, or refuse them: never a wrong index used silently.
struct IndexFiles {
    std::vector<std::pair<std::string, std::vector<unsigned char>>> files;
};

IndexFiles make_index_files(bool with_mdx, int n) {
    dbftest::TempDir d;
    dbftest::Table t;
    t.fields = dbftest::schema("ID N 8, NAME C 10");
    t.production_flag = with_mdx ? 1 : 0;
    for (int id = 1; id <= n; ++id) t.records.push_back({std::to_string(id), "N" + std::to_string(id * 7919 % 1000)});
    dbftest::write_table(d.file("t.dbf"), t);
    tablemodel::make_scenario_indexes(d.file("t.dbf"), d.path(), with_mdx);
    IndexFiles f;
    for (const char* name : {"t.dbf", "t.mdx", "a.ndx", "b.ndx"})
        if (::access(d.file(name).c_str(), F_OK) == 0) f.files.push_back({name, dbftest::read_file(d.file(name))});
    return f;
}

void put_index_files(const dbftest::TempDir& d, const IndexFiles& f) {
    if (DIR* dir = ::opendir(d.path().c_str())) {
        while (dirent* e = ::readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ::unlink(d.file(e->d_name).c_str());
        ::closedir(dir);
    }
    for (const auto& [name, bytes] : f.files) dbftest::write_file(d.file(name), bytes);
}

// Opens the table, attaches the NDX files and checks every index it keeps;
// "" when all is well. `ndx_names` must attach; `maybe` may be refused.
std::string check_indexes_after(const dbftest::TempDir& d, const std::vector<std::string>& ndx_names,
                                const std::vector<std::string>& maybe, size_t min_indexes) {
    zel::Environment ev;
    zel::zeldbf t;
    std::string out;
    int16_t rc = t.Open(&ev, d.file("t.dbf").c_str());
    if (rc != 0) out += "Open = " + std::to_string(rc) + " " + t.message() + "; ";
    if (rc != 0 && rc >= 1000) return out;
    for (const std::string& n : ndx_names)
        if (int16_t a = t.attach_index(&ev, d.file(n).c_str()); a != 0)
            out += "attach " + n + " = " + std::to_string(a) + " " + t.message() + "; ";
    for (const std::string& n : maybe)
        if (::access(d.file(n).c_str(), F_OK) == 0) t.attach_index(&ev, d.file(n).c_str());
    if (static_cast<size_t>(t.index_count()) < min_indexes)
        out += "only " + std::to_string(t.index_count()) + " indexes kept; ";
    for (int i = 0; i < t.index_count(); ++i) {
        std::string report;
        if (!t.index_at(i)->check(&ev, &t, &report))
            out += std::string(t.index_at(i)->get_dosname(&ev)) + ": " + report.substr(0, 200) + "; ";
    }
    t.Close(&ev);
    return out;
}

struct IndexCrashCase {
    const char* name;
    bool with_mdx;
    int scenario;  // 0 appends, 1 key updates, 2 pack, 3 createindex / add_tag, 4 import
};

// The work of one scenario on t.dbf in `d` (a table of `records` records):
// `count` appends, key updates or lines to import. `ready` is called once
// the table is open. Exits 3 or 5 when the work fails without a kill.
template <class F>
void index_work(const IndexCrashCase& c, const dbftest::TempDir& d, int records, int count, const std::string& lines,
                F ready) {
    zel::Environment ev;
    zel::zeldbf t;
    if (t.Open(&ev, d.file("t.dbf").c_str()) != 0) ::_exit(3);
    if (!c.with_mdx)
        for (const char* n : {"a.ndx", "b.ndx"})
            if (t.attach_index(&ev, d.file(n).c_str()) != 0) ::_exit(3);
    ready();
    switch (c.scenario) {
    case 0:
        for (int id = records + 1; id <= records + count; ++id) {
            static_cast<zel::zelnumeric*>(t.field_by_name(&ev, "ID"))->put_long(&ev, id);
            t.field_by_name(&ev, "NAME")->put(&ev, ("A" + std::to_string(id % 991)).c_str());
            if (t.Write(&ev) != 0) ::_exit(5);
        }
        break;
    case 1:
        for (int id = 1; id <= count && id <= records; ++id) {
            const int r = id * 613 % records + 1;
            if (t.GoTo(&ev, r) != 0) ::_exit(5);
            t.field_by_name(&ev, "NAME")->put(&ev, ("U" + std::to_string(id % 997)).c_str());
            static_cast<zel::zelnumeric*>(t.field_by_name(&ev, "ID"))->put_long(&ev, 100000 + id);
            if (t.Update(&ev) != 0) ::_exit(5);
        }
        break;
    case 2:
        for (int r = 1; r <= records; r += 3) {
            t.GoTo(&ev, r);
            t.Delete(&ev);
        }
        if (t.Pack(&ev) != 0) ::_exit(5);
        break;
    case 3:
        if (c.with_mdx ? t.add_tag(&ev, "TNEW", "ID+NAME") : t.createindex(&ev, d.file("c.ndx").c_str(), "NAME+ID"))
            ::_exit(5);
        break;
    case 4:
        if (t.import(&ev, lines.c_str(), ',') != 0) ::_exit(5);
        break;
    }
    t.Close(&ev);
}

class CrashIndex : public ::testing::TestWithParam<IndexCrashCase> {};

TEST_P(CrashIndex, KilledThenEveryIndexAgrees) {
    const IndexCrashCase c = GetParam();
    const int kRecords = 1500;
    const IndexFiles files = make_index_files(c.with_mdx, kRecords);
    dbftest::TempDir d;
    const std::string path = d.file("t.dbf");
    const std::string lines = d.path() + "_import.txt";
    {
        std::string text;
        for (int id = kRecords + 1; id <= kRecords + 1500; ++id)
            text += std::to_string(id) + ",I" + std::to_string(id % 977) + "\r\n";
        dbftest::write_file(lines, std::vector<unsigned char>(text.begin(), text.end()));
    }
    const std::vector<std::string> ndx_names =
        c.with_mdx ? std::vector<std::string>{} : std::vector<std::string>{"a.ndx", "b.ndx"};
    auto body = [&](auto ready) { index_work(c, d, kRecords, 1500, lines, ready); };
    // How long the work takes here: the kills spread over that time.
    put_index_files(d, files);
    const long span_us = clean_run_span_us(body, 1.2);
    ASSERT_GT(span_us, 0) << "the work fails without a kill";
    const size_t min_indexes = c.with_mdx ? 3 : 2;
    const std::vector<std::string> maybe = {"c.ndx"};
    ASSERT_EQ(check_indexes_after(d, ndx_names, maybe, min_indexes), "");

    std::mt19937 rng(4321 + c.scenario + (c.with_mdx ? 100 : 0));
    int bad = 0;
    const int kTrials = 30;
    for (int trial = 0; trial < kTrials; ++trial) {
        put_index_files(d, files);
        long delay = static_cast<long>(rng() % static_cast<unsigned>(span_us));
        run_and_kill(body, delay);
        std::string p = check_indexes_after(d, ndx_names, maybe, min_indexes);
        if (!p.empty() && ++bad <= 3)
            ADD_FAILURE() << "trial " << trial << " (killed " << delay << " us into about " << span_us << " us): " << p;
    }
    ::unlink(lines.c_str());
    EXPECT_EQ(bad, 0) << "bad trials of " << kTrials;
}

// The same work on a small table, the child dying at each file layer call
// in turn.
TEST_P(CrashIndex, DiesAtEveryCallThenEveryIndexAgrees) {
    const IndexCrashCase c = GetParam();
    const int kRecords = 30;
    const IndexFiles files = make_index_files(c.with_mdx, kRecords);
    dbftest::TempDir d;
    const std::string lines = d.path() + "_import.txt";
    const std::string text = "31,I31\r\n32,I32\r\n33,A33\r\n";
    dbftest::write_file(lines, std::vector<unsigned char>(text.begin(), text.end()));
    const std::vector<std::string> ndx_names =
        c.with_mdx ? std::vector<std::string>{} : std::vector<std::string>{"a.ndx", "b.ndx"};
    const size_t min_indexes = c.with_mdx ? 3 : 2;
    // Count the calls of the work.
    put_index_files(d, files);
    const long calls = calls_in_child([&](auto start) { index_work(c, d, kRecords, 4, lines, start); });
    ASSERT_GT(calls, 0);
    int bad = 0;
    for (long k = 0; k < calls; ++k) {
        put_index_files(d, files);
        pid_t pid = ::fork();
        if (pid == 0) {
            long left = k;
            index_work(c, d, kRecords, 4, lines, [&] { zel::io::set_fault_hook(die_at, &left); });
            ::_exit(0);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 3) << "child setup";
        std::string p = check_indexes_after(d, ndx_names, {"c.ndx"}, min_indexes);
        if (!p.empty() && ++bad <= 3) ADD_FAILURE() << "died at call " << k << " of " << calls << ": " << p;
    }
    ::unlink(lines.c_str());
    EXPECT_EQ(bad, 0) << "bad runs of " << calls;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashIndex,
                         ::testing::Values(IndexCrashCase{"NdxAppend", false, 0}, IndexCrashCase{"MdxAppend", true, 0},
                                           IndexCrashCase{"NdxUpdate", false, 1}, IndexCrashCase{"MdxUpdate", true, 1},
                                           IndexCrashCase{"NdxPack", false, 2}, IndexCrashCase{"MdxPack", true, 2},
                                           IndexCrashCase{"NdxCreate", false, 3}, IndexCrashCase{"MdxAddTag", true, 3},
                                           IndexCrashCase{"NdxImport", false, 4}, IndexCrashCase{"MdxImport", true, 4}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
