// Injected I/O failures: every file layer call of an operation fails in turn
// (once, from then on, cut short, cut short and failing from then on), and
// afterwards the table must hold exactly what was committed, with its memos,
// and the operation must have said whether it did what it was asked.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zeldbf/zeldbf.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dbf_builder.h"
#include "io/file.h"
#include "table_model.h"

namespace {

using tablemodel::Rec;
using zel::io::Fault;
using zel::io::Op;

// The table is indexed by the enum's integer value, so its ten strings must stand in the order in
// which io/file.h declares Op. A new Op needs its string at the same position, or the lookup gives
// a wrong name or reads past the array.
const char* op_name(Op op) {
    static const char* const names[] = {"open", "create", "read", "write", "truncate",
                                        "rename", "remove", "temp", "sync", "lock"};
    return names[static_cast<int>(op)];
}

// The four ways a run can go wrong at its target call. mode_name uses the value as an index, so
// the order here and the order of its strings must change together.
enum class Mode { once, persist, short_once, short_then_persist };
const char* mode_name(Mode m) {
    static const char* const names[] = {"error once", "errors from then on", "short transfer",
                                        "short transfer, then errors"};
    return names[static_cast<int>(m)];
}
constexpr size_t kShortBytes = 7;  // less than any record or header

// The plan and the log of one run. The plan is target and mode; the log is what hook writes while
// the operation runs. A run with target -1 injects nothing, and the length of its ops then tells
// the test which call numbers exist.
struct Injector {
    long calls = 0;
    long target = -1;  // -1: count only
    Mode mode = Mode::once;
    std::vector<Op> ops;
    bool error_injected = false;  // an error (not a short transfer) was injected
    // One entry for each injected error, in call order. A cut-short transfer is not entered,
    // because an operation may carry on after it and still succeed honestly.
    std::vector<Op> failed_ops;
};

// Decides the fate of one file layer call; a default Fault lets it through. Calls are numbered
// from 0. With target 2, calls 0 and 1 pass in every mode. Then once fails call 2 alone, persist
// fails call 2 and all later ones, short_once limits call 2 to 7 bytes, and short_then_persist
// does that and fails calls 3, 4 and so on.
Fault hook(Op op, void* context) {
    auto* in = static_cast<Injector*>(context);
    long k = in->calls++;
    in->ops.push_back(op);
    Fault f;
    // The call is already counted and logged here, so ops is complete even for calls that pass
    // untouched.
    if (in->target < 0 || k < in->target) return f;
    bool transfer = op == Op::read || op == Op::write;
    if (k == in->target) {
        if (in->mode == Mode::once || in->mode == Mode::persist) {
            f.error = EIO;
            in->error_injected = true;
            in->failed_ops.push_back(op);
        } else if (transfer) {
            // Only a read or write has a byte count to limit. In a short mode a target of another
            // sort passes unharmed, so short_once then injects nothing and short_then_persist acts
            // like persist from the next call on.
            f.max_bytes = kShortBytes;
        }
        return f;
    }
    // Calls after the target. From here on errors hit every sort of call, including the removes
    // and writes an operation would use to undo its work.
    if (in->mode == Mode::persist || in->mode == Mode::short_then_persist) {
        f.error = EIO;
        in->error_injected = true;
        in->failed_ops.push_back(op);
    }
    return f;
}

// Keeps the hook installed for exactly one scope, so that setup before it and checks after it run
// without faults, even when an assertion leaves the function early. The file layer is given a bare
// pointer, so the Injector must be declared before the guard and outlive it.
struct HookGuard {
    explicit HookGuard(Injector* in) { zel::io::set_fault_hook(hook, in); }
    ~HookGuard() { zel::io::set_fault_hook(nullptr, nullptr); }
};

// The table every run starts from: six records, two of them deleted, memos
// of one and several blocks and empty ones.
std::vector<Rec> base_records(bool memo) {
    std::vector<Rec> recs;
    for (int id = 1; id <= 6; ++id) {
        Rec r;
        r.id = id;
        r.name = tablemodel::name_of(id);
        // Without a memo field the expected memo stays at its default, so the same comparison of
        // records serves tables with and without memos.
        if (memo) r.memo = tablemodel::memo_of(id);
        // Records 2 and 5 are marked deleted, so 1, 3, 4 and 6 are the live ones a pack has to
        // keep.
        r.deleted = id == 2 || id == 5;
        recs.push_back(r);
    }
    return recs;
}

// What the steps of one scenario share. Members are destroyed in reverse order, so the table goes
// before the environment that its calls were given.
struct Run {
    zel::Environment ev;
    zel::zeldbf table;
    bool memo = false;
    std::string text;  // a memo value set by a scenario (kept alive here)
    Rec shown;         // what the fields showed after a navigation scenario
    zel::zelfield* f(const char* name) { return table.field_by_name(&ev, name); }
    // The cast is unchecked: it holds only for a name whose field really is numeric, as ID is
    // here. The same goes for note() and the NOTE field, which may be asked for only when memo is
    // true.
    zel::zelnumeric* num(const char* name) { return static_cast<zel::zelnumeric*>(f(name)); }
    zel::zelmemo* note() { return static_cast<zel::zelmemo*>(f("NOTE")); }
};

// Selects the checks in run_once. A pack may fail into either of two states, a navigation is
// judged by the fields it shows, and after a close the same object is not read again.
enum class Kind { write, update, del, pack, close, nav };

// One operation and what it should lead to. run_once calls prepare, then op with the hook
// installed, and compares the files with the result of after, which is computed from the starting
// records and never from the table itself.
struct Scenario {
    const char* name;
    Kind kind;
    std::function<void(Run&)> prepare;  // without faults
    std::function<int16_t(Run&)> op;    // under the hook
    // The records on disk after a successful operation.
    std::function<std::vector<Rec>(const std::vector<Rec>&, bool memo)> after;
    // For a navigation scenario: the record the fields must show.
    int shows = 0;
};

// Builds the list of operations under test. An entry gives name, kind, prepare, op and after in
// that order, and a navigation adds the record it must show. Operations that leave the records
// alone use same as their after function.
std::vector<Scenario> scenarios() {
    auto same = [](const std::vector<Rec>& b, bool) { return b; };
    return {
        {"Write", Kind::write, [](Run& r) { (void)r; },
         [](Run& r) {
             // Id 100 lies outside the starting ids 1 to 6, so the new record cannot be mistaken
             // for an old one when the states are compared.
             r.num("ID")->put_long(&r.ev, 100);
             r.f("NAME")->put(&r.ev, "NEW");
             if (r.memo) {
                 r.text = tablemodel::memo_of(103, "w");  // several blocks
                 r.note()->set_buffer(&r.ev, r.text.data());
             }
             return r.table.Write(&r.ev);
         },
         [](const std::vector<Rec>& b, bool memo) {
             auto a = b;
             a.push_back(Rec{100, "NEW", memo ? tablemodel::memo_of(103, "w") : "", false});
             return a;
         }},
        {"Update longer memo", Kind::update, [](Run& r) { r.table.GoTo(&r.ev, 3); },
         [](Run& r) {
             r.f("NAME")->put(&r.ev, "CHANGED");
             if (r.memo) {
                 r.text = tablemodel::memo_of(3, "u") + tablemodel::memo_of(3, "v");
                 r.note()->set_buffer(&r.ev, r.text.data());
             }
             return r.table.Update(&r.ev);
         },
         [](const std::vector<Rec>& b, bool memo) {
             // Record numbers start at 1 and the vector at 0, so the record prepare went to with
             // GoTo 3 is a[2]. The other scenarios count the same way.
             auto a = b;
             a[2].name = "CHANGED";
             if (memo) a[2].memo = tablemodel::memo_of(3, "u") + tablemodel::memo_of(3, "v");
             return a;
         }},
        {"Update shorter memo", Kind::update, [](Run& r) { r.table.GoTo(&r.ev, 1); },
         [](Run& r) {
             r.num("ID")->put_long(&r.ev, 11);
             if (r.memo) {
                 r.text = "short";
                 r.note()->set_buffer(&r.ev, r.text.data());
             }
             return r.table.Update(&r.ev);
         },
         [](const std::vector<Rec>& b, bool memo) {
             auto a = b;
             a[0].id = 11;
             if (memo) a[0].memo = "short";
             return a;
         }},
        {"Delete", Kind::del, [](Run& r) { r.table.GoTo(&r.ev, 4); },
         [](Run& r) { return r.table.Delete(&r.ev); },
         [](const std::vector<Rec>& b, bool) {
             // Deleting only marks the record: it keeps its place and its values, and the list
             // keeps its length of six.
             auto a = b;
             a[3].deleted = true;
             return a;
         }},
        {"Pack", Kind::pack, [](Run&) {}, [](Run& r) { return r.table.Pack(&r.ev); },
         [](const std::vector<Rec>& b, bool) { return tablemodel::live_of(b); }},
        {"Close", Kind::close, [](Run&) {}, [](Run& r) { return r.table.Close(&r.ev); }, same},
        {"GoTo", Kind::nav, [](Run& r) { r.table.GoTo(&r.ev, 1); },
         [](Run& r) {
             // The table stands on record 1 before this, so fields left over from there can be
             // told from those of record 3. They are captured while the hook is still installed,
             // so any file call made to fetch them is counted and can fail as well.
             int16_t rc = r.table.GoTo(&r.ev, 3);
             r.shown = tablemodel::current(&r.ev, &r.table, r.memo);
             return rc;
         },
         same, 3},
        {"Read", Kind::nav, [](Run& r) { r.table.GoTo(&r.ev, 5); },
         [](Run& r) {
             // Read moves one record on from where prepare left the table, from 5 to 6, hence the
             // 6 at the end of this entry.
             int16_t rc = r.table.Read(&r.ev);
             r.shown = tablemodel::current(&r.ev, &r.table, r.memo);
             return rc;
         },
         same, 6},
    };
}

// The parameter is the version byte the table is written with; has_memo derives from it whether
// the scenarios also set and compare memos.
class Faults : public ::testing::TestWithParam<unsigned char> {};

// Checks one run; returns the problems found ("" when none).
std::string run_once(const Scenario& s, unsigned char version, long target, Mode mode,
                     std::vector<Op>* ops_out) {
    const bool memo = tablemodel::has_memo(version);
    const std::vector<Rec> before = base_records(memo);
    const std::vector<Rec> after = s.after(before, memo);
    // A new directory and new tables for every run, so damage done by one injected fault cannot
    // reach the next run.
    dbftest::TempDir dir;
    tablemodel::write_tables(dir.path(), version, before);
    const std::string path = dir.file("t.dbf");
    std::string problems;
    // Collects findings instead of stopping at the first, so one run reports everything that went
    // wrong, separated by semicolons.
    auto problem = [&](const std::string& p) { problems += (problems.empty() ? "" : "; ") + p; };

    Run r;
    r.memo = memo;
    // A setup error is returned as text like any other problem, so the run counts as failing
    // rather than being passed over.
    if (r.table.Open(&r.ev, path.c_str()) != 0) return "setup: Open failed";
    s.prepare(r);
    Injector in;
    in.target = target;
    in.mode = mode;
    int16_t rc;
    {
        // Only the operation itself runs under the hook. Open and prepare came before it and all
        // checks come after, which is why call numbers count from the operation's first file call.
        HookGuard guard(&in);
        rc = s.op(r);
    }
    if (ops_out) *ops_out = in.ops;
    // Copied at once, because later calls on the same table may replace the message.
    std::string msg = r.table.message();
    // Describes the run for the report, in the form: rc 12 'text', call 3 (write) of 9. The call
    // part is added only when the target was reached, since a run without faults has no such call.
    std::string what = "rc " + std::to_string(rc) + (rc ? " '" + msg + "'" : "");
    if (target >= 0 && target < static_cast<long>(in.ops.size()))
        what += ", call " + std::to_string(target) + " (" + op_name(in.ops[target]) + ") of " +
                std::to_string(in.calls);

    // States the files may be in after this result.
    std::vector<std::vector<Rec>> allowed;
    if (rc == 0) {
        // Success leaves one permitted state. The loop below lists the sorts of call whose failure
        // rules out success. A failed open or read is not among them; there the comparison of
        // states decides whether ignoring it did harm.
        allowed = {after};
        if (in.error_injected) {
            // A failed write, sync or lock cannot be a success (renames and
            // removes of the commit step are tried again).
            for (Op op : in.failed_ops)
                if (op == Op::write || op == Op::sync || op == Op::lock ||
                    op == Op::create || op == Op::temp || op == Op::truncate) {
                    problem(std::string("an injected ") + op_name(op) + " failure was reported as success");
                    break;
                }
        }
    } else {
        // After a failure the old records must still be there unchanged. A pack that reports
        // failure may leave the old table or the packed one, but nothing in between.
        allowed = {before};
        if (s.kind == Kind::pack) allowed.push_back(after);
    }
    // Whole lists are compared, so a table that mixes old and new records, or has them in another
    // order, matches none of the permitted states.
    auto state_ok = [&](const std::vector<Rec>& got) {
        for (const auto& a : allowed)
            if (got == a) return true;
        return false;
    };

    if (s.kind == Kind::nav) {
        // shows is a record number counted from 1: for GoTo it is 3, so the fields are compared
        // with before[2].
        if (rc == 0 && !(r.shown == before[static_cast<size_t>(s.shows - 1)]))
            problem("returned 0 but the fields show " + tablemodel::describe({r.shown}) + " instead of " +
                    tablemodel::describe({before[static_cast<size_t>(s.shows - 1)]}));
        // After a failed move the fields may be blank (id 0) or carry the target's id. Another
        // record's id is a problem, as a caller could take those values for the record asked for.
        // In the GoTo scenario that would be id 1, where the table stood before.
        if (rc != 0)
            for (const Rec& other : before)
                if (other.id != before[static_cast<size_t>(s.shows - 1)].id && other.id == r.shown.id &&
                    other.id != 0)
                    problem("failed, and the fields show record " + std::to_string(other.id) + "'s values");
    }
    // An operation that changes the table must clear away its working files before it returns 0.
    // Navigation and close are exempt from this check; what remains after them is examined after
    // the reopen.
    if (rc == 0 && s.kind != Kind::nav && s.kind != Kind::close && !tablemodel::leftovers(dir.path()).empty())
        problem("returned 0 and left " + tablemodel::join(tablemodel::leftovers(dir.path())));
    // Demanded only when a single call was disturbed. When errors go on, the removes that would
    // tidy up fail as well, so the leftovers can go only at the next open.
    if (rc != 0 && s.kind == Kind::pack && (mode == Mode::once || mode == Mode::short_once) &&
        !tablemodel::leftovers(dir.path()).empty())
        problem("failed pack left " + tablemodel::join(tablemodel::leftovers(dir.path())));

    // What the same object shows now (no more faults).
    if (s.kind != Kind::close) {
        std::vector<Rec> seen;
        std::string why;
        if (!tablemodel::read_all(&r.ev, &r.table, memo, seen, &why))
            problem("same object: " + why);
        else if (!state_ok(seen))
            problem("same object shows " + tablemodel::describe(seen));
        // With the faults gone the close has to succeed, even after an operation that failed.
        int16_t crc = r.table.Close(&r.ev);
        if (crc != 0) problem("Close after the operation = " + std::to_string(crc) + " " + r.table.message());
    }

    // What a fresh open finds.
    std::vector<Rec> state;
    {
        // A second object with its own environment sees only what reached the files, not what the
        // first one kept in memory.
        zel::Environment ev;
        zel::zeldbf t;
        int16_t orc = t.Open(&ev, path.c_str());
        if (orc != 0) problem("reopen = " + std::to_string(orc) + " " + t.message());
        // Any nonzero result is already noted as a problem. Results from 1 to 999 still let the
        // checks go on, so the report also says what the table holds.
        if (orc >= 0 && orc < 1000) {
            std::string why;
            // Fills state with the records found. From here on state is the expectation for the
            // last check, and each later change to the table is repeated on it.
            if (!tablemodel::read_all(&ev, &t, memo, state, &why))
                problem("reopened: " + why);
            else if (!state_ok(state))
                problem("reopened table holds " + tablemodel::describe(state));
            if (!tablemodel::leftovers(dir.path()).empty())
                problem("after reopen: left " + tablemodel::join(tablemodel::leftovers(dir.path())));
            // The table still takes a record and a memo.
            static_cast<zel::zelnumeric*>(t.field_by_name(&ev, "ID"))->put_long(&ev, 900);
            t.field_by_name(&ev, "NAME")->put(&ev, "LATER");
            // Declared outside the writing steps because set_buffer is given a pointer to its
            // characters: the text has to stay alive through Write, and through the second attempt
            // after a pack.
            std::string later = tablemodel::memo_of(901, "z");
            if (memo) static_cast<zel::zelmemo*>(t.field_by_name(&ev, "NOTE"))->set_buffer(&ev, later.data());
            int16_t wrc = t.Write(&ev);
            // A dBASE IV memo append whose write and whose undo both failed
            // leaves the free chain at the torn memo: later appends are
            // refused (never placed over it) until a pack rebuilds the file.
            if (wrc == 5800 && (mode == Mode::persist || mode == Mode::short_then_persist)) {
                if (t.Pack(&ev) != 0) problem(std::string("the pack after a torn memo append failed: ") + t.message());
                // The pack removes the records marked deleted, so the expectation drops them too:
                // the six starting records become four.
                state = tablemodel::live_of(state);
                // All three fields are set again, so the second attempt does not depend on what
                // the pack left in them.
                if (memo) static_cast<zel::zelmemo*>(t.field_by_name(&ev, "NOTE"))->set_buffer(&ev, later.data());
                static_cast<zel::zelnumeric*>(t.field_by_name(&ev, "ID"))->put_long(&ev, 900);
                t.field_by_name(&ev, "NAME")->put(&ev, "LATER");
                wrc = t.Write(&ev);
            }
            // When the write succeeds, the new record is added to the expectation as well. In any
            // mode without lasting errors a result of 5800 also ends up here as a problem.
            if (wrc != 0) problem("a later Write = " + std::to_string(wrc) + " " + t.message());
            else state.push_back(Rec{900, "LATER", memo ? later : "", false});
        }
        t.Close(&ev);
    }
    // Looks at the file by its path, after the table object has been closed, and gives an empty
    // string when the header is in order.
    std::string hp = tablemodel::header_problem(path);
    if (!hp.empty()) problem(hp);
    {
        // A third open proves that the later record and its memo reached the disk and damaged none
        // of the earlier records.
        zel::Environment ev;
        zel::zeldbf t;
        if (t.Open(&ev, path.c_str()) == 0) {
            std::vector<Rec> last;
            std::string why;
            if (!tablemodel::read_all(&ev, &t, memo, last, &why))
                problem("after a later Write: " + why);
            else if (!(last == state))
                problem("after a later Write the table holds " + tablemodel::describe(last));
        }
        t.Close(&ev);
    }
    // The description is put in front only when there is something to report, because callers take
    // an empty result as a pass.
    if (!problems.empty()) problems = what + ": " + problems;
    return problems;
}

// For each operation a first run without faults counts its file calls, then every mode is run once
// for each call number. This relies on the operation making the same calls each time up to the
// target, so that number k means the same call in both runs.
TEST_P(Faults, EveryCallFailsInTurn) {
    const unsigned char version = GetParam();
    for (const Scenario& s : scenarios()) {
        std::vector<Op> ops;
        std::string base = run_once(s, version, -1, Mode::once, &ops);
        EXPECT_EQ(base, "") << s.name << " without faults";
        const long calls = static_cast<long>(ops.size());
        // With no calls counted the loops below would run nothing and the test would pass without
        // having tested anything.
        ASSERT_GT(calls, 0) << s.name;
        for (Mode mode : {Mode::once, Mode::persist, Mode::short_once, Mode::short_then_persist}) {
            int failures = 0;
            for (long k = 0; k < calls; ++k) {
                // Only reads and writes can be cut short.
                bool transfer = ops[static_cast<size_t>(k)] == Op::read || ops[static_cast<size_t>(k)] == Op::write;
                // For other sorts of call hook has nothing to cut short, so the run would only
                // repeat another one.
                if ((mode == Mode::short_once || mode == Mode::short_then_persist) && !transfer) continue;
                std::string p = run_once(s, version, k, mode, nullptr);
                if (p.empty()) continue;
                // The first few of each scenario and mode, the rest counted.
                if (++failures <= 3)
                    ADD_FAILURE() << s.name << ", " << mode_name(mode) << ": " << p;
            }
            // With ten failing runs, three are printed in full and this line reports 7 more.
            if (failures > 3)
                ADD_FAILURE() << s.name << ", " << mode_name(mode) << ": " << failures - 3 << " more failing runs";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, Faults, ::testing::Values(0x03, 0x83, 0x8B),
                         [](const auto& param_info) {
                             char b[8];
                             // Gives names such as v03, v83 and v8B, which are valid in gtest and
                             // differ for each version.
                             std::snprintf(b, sizeof b, "v%02X", param_info.param);
                             return std::string(b);
                         });

// ---- indexes --------------------------------------------------------------------------------------
// The same failures during the operations that change indexes, with two NDX
// files or an MDX of three tags. Afterwards every index a fresh Open (and
// attach) keeps must agree with its table, and no failed write may be
// reported as success.
struct IndexBase {
    // File names with their complete bytes. A run starts by writing these out again, which spares
    // it building the table and its indexes.
    std::vector<std::pair<std::string, std::vector<unsigned char>>> files;
};

// Builds the starting files on the first call for each kind and keeps them for the rest of the
// program; an empty list means not built yet. Callers use it before installing a hook, so that
// building never meets an injected fault.
const IndexBase& index_base(bool with_mdx) {
    static IndexBase bases[2];
    IndexBase& b = bases[with_mdx ? 1 : 0];
    if (!b.files.empty()) return b;
    dbftest::TempDir d;
    dbftest::Table t;
    t.fields = dbftest::schema("ID N 8, NAME C 10");
    // The table is flagged as having a production index only when there will be an MDX beside it.
    t.production_flag = with_mdx ? 1 : 0;
    // Names follow from id * 37 % 100, so id 1 gives N37, id 2 gives N74 and id 3 gives N11. The
    // thirty names all differ and are not in record order, so an index or sort by name has real
    // work to do.
    for (int id = 1; id <= 30; ++id) t.records.push_back({std::to_string(id), "N" + std::to_string(id * 37 % 100)});
    // Marks ids 4, 8 and so on up to 28, seven records, so operations also meet deleted records.
    for (int id = 1; id <= 30; ++id) t.deleted.push_back(id % 4 == 0);
    dbftest::write_table(d.file("t.dbf"), t);
    tablemodel::make_scenario_indexes(d.file("t.dbf"), d.path(), with_mdx);
    for (const char* name : {"t.dbf", "t.mdx", "a.ndx", "b.ndx"})
        if (zel::io::path_exists(d.file(name).c_str())) b.files.push_back({name, dbftest::read_file(d.file(name))});
    return b;
}

// index_run switches on these values, both to choose the call to make and to decide which results
// and leftovers it accepts.
enum class IndexOp { append, update, del, pack, create, drop, reindex, sort, import };

struct IndexScenario {
    const char* name;
    IndexOp op;
};

const IndexScenario kIndexScenarios[] = {
    {"Write", IndexOp::append},         {"Update key", IndexOp::update}, {"Delete", IndexOp::del},
    {"Pack", IndexOp::pack},            {"createindex / add_tag", IndexOp::create},
    {"drop_tag", IndexOp::drop},        {"reindex", IndexOp::reindex},   {"sort", IndexOp::sort},
    {"import", IndexOp::import},
};

// Runs one operation on a fresh copy of the starting files, then reopens the table and compares
// every index with it. Operations that produce a file of their own, createindex and sort, have
// that file examined too.
std::string index_run(const IndexScenario& s, bool with_mdx, long target, Mode mode, std::vector<Op>* ops_out) {
    dbftest::TempDir dir;
    for (const auto& [name, bytes] : index_base(with_mdx).files) dbftest::write_file(dir.file(name), bytes);
    // Input for the import scenario: three records, in the order of the table's fields ID and
    // NAME.
    const std::string lines = "1001,L1\r\n1002,L2\r\n1003,A3\r\n";
    dbftest::write_file(dir.file("in.txt"), std::vector<unsigned char>(lines.begin(), lines.end()));
    // NDX files have to be attached by name after every open. The MDX tags come with the table, so
    // that list stays empty for them.
    const std::vector<std::string> ndx_names =
        with_mdx ? std::vector<std::string>{} : std::vector<std::string>{"a.ndx", "b.ndx"};
    std::string problems;
    auto problem = [&](const std::string& p) { problems += (problems.empty() ? "" : "; ") + p; };

    int16_t rc = 0;
    Injector in;
    in.target = target;
    in.mode = mode;
    {
        zel::Environment ev;
        zel::zeldbf t;
        if (t.Open(&ev, dir.file("t.dbf").c_str()) != 0) return "setup: Open failed";
        for (const std::string& n : ndx_names)
            if (t.attach_index(&ev, dir.file(n).c_str()) != 0) return "setup: attach failed";
        // Record 3 is not marked deleted, so the update and the delete work on a live record.
        if (s.op == IndexOp::update || s.op == IndexOp::del) t.GoTo(&ev, 3);
        {
            HookGuard guard(&in);
            switch (s.op) {
            case IndexOp::append:
                static_cast<zel::zelnumeric*>(t.field_by_name(&ev, "ID"))->put_long(&ev, 500);
                t.field_by_name(&ev, "NAME")->put(&ev, "A500");
                rc = t.Write(&ev);
                break;
            case IndexOp::update:
                // Both fields change because the indexes are built on them: the old keys have to
                // go and the new ones have to come in.
                t.field_by_name(&ev, "NAME")->put(&ev, "ZZ");
                static_cast<zel::zelnumeric*>(t.field_by_name(&ev, "ID"))->put_long(&ev, 700);
                rc = t.Update(&ev);
                break;
            case IndexOp::del: rc = t.Delete(&ev); break;
            case IndexOp::pack: rc = t.Pack(&ev); break;
            case IndexOp::create:
                // The new index is keyed on both fields in either case: a fourth tag inside the
                // MDX, or a separate file c.ndx beside the two attached ones.
                rc = with_mdx ? t.add_tag(&ev, "TNEW", "ID+NAME") : t.createindex(&ev, dir.file("c.ndx").c_str(), "NAME+ID");
                break;
            case IndexOp::drop: rc = t.drop_tag(&ev, "TNAME"); break;
            case IndexOp::reindex: rc = t.reindex(&ev); break;
            case IndexOp::sort: rc = t.sort(&ev, dir.file("out.dbf").c_str(), "NAME"); break;
            case IndexOp::import: rc = t.import(&ev, dir.file("in.txt").c_str(), ','); break;
            }
        }
        if (ops_out) *ops_out = in.ops;
        std::string what = "rc " + std::to_string(rc) + (rc ? " '" + std::string(t.message()) + "'" : "");
        if (target >= 0 && target < static_cast<long>(in.ops.size()))
            what += ", call " + std::to_string(target) + " (" + op_name(in.ops[static_cast<size_t>(target)]) + ") of " +
                    std::to_string(in.calls);
        problems = what;
        if (rc == 0)
            for (Op op : in.failed_ops)
                if (op == Op::write || op == Op::sync || op == Op::lock || op == Op::create || op == Op::truncate ||
                    (op == Op::read && s.op == IndexOp::sort)) {
                    problem(std::string("an injected ") + op_name(op) + " failure was reported as success");
                    break;
                }
        t.Close(&ev);
    }
    const size_t header = problems.size();
    bool remove_failed = false;
    // If the injected error hit a remove, the operation had no way to delete its own file. The
    // checks for a leftover c.ndx or out.dbf are then waived.
    for (Op op : in.failed_ops) remove_failed = remove_failed || op == Op::remove;

    // Every index a fresh Open keeps agrees with the table.
    {
        zel::Environment ev;
        zel::zeldbf t;
        int16_t orc = t.Open(&ev, dir.file("t.dbf").c_str());
        if (orc != 0) problem("reopen = " + std::to_string(orc) + " " + t.message());
        // Attaching comes before the checks, so each NDX file is examined together with whatever
        // the open and attach did to bring it in line.
        for (const std::string& n : ndx_names)
            if (int16_t a = t.attach_index(&ev, dir.file(n).c_str()); a != 0)
                problem("attach " + n + " = " + std::to_string(a) + " " + t.message());
        const bool c_exists = zel::io::path_exists(dir.file("c.ndx").c_str());
        if (c_exists && rc != 0 && !remove_failed) problem("a failed createindex left c.ndx");
        // One it could not remove is rebuilt at attach or refused.
        if (c_exists && t.attach_index(&ev, dir.file("c.ndx").c_str()) != 0 && rc == 0) problem("c.ndx does not attach");
        bool has_new = false, has_dropped = false;
        for (int i = 0; i < t.index_count(); ++i) {
            std::string name = t.index_at(i)->get_dosname(&ev);
            has_new = has_new || name == "TNEW";
            has_dropped = has_dropped || name == "TNAME";
            std::string report;
            // Compares the index with the table's records. The report is cut to 160 characters to
            // keep the message of a run readable.
            if (!t.index_at(i)->check(&ev, &t, &report)) problem(name + ": " + report.substr(0, 160));
        }
        if (with_mdx) {
            // The number of tags to expect: three at the start, four after a successful add_tag,
            // two after a successful drop_tag.
            size_t want = 3;
            if (s.op == IndexOp::create && rc == 0) want = 4;
            if (s.op == IndexOp::drop && rc == 0) want = 2;
            // (Unless every write failed from then on: its undo could not be
            // written either, and the tag is rebuilt with the others.)
            if (s.op == IndexOp::create && rc != 0 && has_new && (mode == Mode::once || mode == Mode::short_once))
                problem("a failed add_tag left its tag");
            if (s.op == IndexOp::drop && rc == 0 && has_dropped) problem("drop_tag returned 0, the tag is still there");
            // This is a lower limit. A drop_tag that reported failure may still have taken effect,
            // so two tags are enough there instead of three; after any other failed operation all
            // three must remain.
            if (static_cast<size_t>(t.index_count()) < want - (s.op == IndexOp::drop && rc != 0 ? 1 : 0))
                problem(std::to_string(t.index_count()) + " tags kept");
        }
        t.Close(&ev);
    }
    if (s.op == IndexOp::sort) {
        const bool exists = zel::io::path_exists(dir.file("out.dbf").c_str());
        // A caller told that the sort failed must not find a partial file that looks like a
        // result.
        if (rc != 0 && exists && !remove_failed) problem("a failed sort left its output");
        if (rc == 0) {
            zel::Environment ev;
            zel::zeldbf o;
            std::string last;
            int n = 0;
            if (o.Open(&ev, dir.file("out.dbf").c_str()) != 0) problem("sorted output does not open");
            // A newly opened table is read from its first record until Read returns nonzero, and
            // each name is compared with the one before it.
            while (o.Read(&ev) == 0) {
                std::string name = o.field_by_name(&ev, "NAME")->get(&ev);
                if (name < last) problem("output not sorted at record " + std::to_string(n + 1));
                last = name;
                ++n;
            }
            // All thirty records are expected, so the seven marked deleted have to be in the
            // output too.
            if (n != 30) problem("sorted output holds " + std::to_string(n) + " records");
            o.Close(&ev);
        }
    }
    return problems.size() > header ? problems : "";
}

// The parameter chooses the kind of index: false for the two NDX files, true for the MDX.
class IndexFaults : public ::testing::TestWithParam<bool> {};

TEST_P(IndexFaults, EveryCallFailsInTurn) {
    const bool with_mdx = GetParam();
    for (const IndexScenario& s : kIndexScenarios) {
        // The scenario drops a tag by name, which exists only in the MDX.
        if (s.op == IndexOp::drop && !with_mdx) continue;
        std::vector<Op> ops;
        // Serves two ends: the operation must pass its own checks undisturbed, and ops receives
        // the list of calls that the loops below go through.
        EXPECT_EQ(index_run(s, with_mdx, -1, Mode::once, &ops), "") << s.name << " without faults";
        const long calls = static_cast<long>(ops.size());
        ASSERT_GT(calls, 0) << s.name;
        for (Mode mode : {Mode::once, Mode::persist, Mode::short_once, Mode::short_then_persist}) {
            int failures = 0;
            for (long k = 0; k < calls; ++k) {
                bool transfer = ops[static_cast<size_t>(k)] == Op::read || ops[static_cast<size_t>(k)] == Op::write;
                if ((mode == Mode::short_once || mode == Mode::short_then_persist) && !transfer) continue;
                std::string p = index_run(s, with_mdx, k, mode, nullptr);
                if (p.empty()) continue;
                if (++failures <= 3) ADD_FAILURE() << s.name << ", " << mode_name(mode) << ": " << p;
            }
            if (failures > 3)
                ADD_FAILURE() << s.name << ", " << mode_name(mode) << ": " << failures - 3 << " more failing runs";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Indexes, IndexFaults, ::testing::Values(false, true),
                         [](const auto& param_info) { return std::string(param_info.param ? "Mdx" : "Ndx"); });

// A drop_tag whose writes fail or are cut short at each call in turn: the
// next Open finds the old tag table or the new one, each tag with its own
// expression (a descriptor torn while it moved named one tag and pointed at
// another's header: TIDME over the ID tree).
TEST(IndexFaults, ATornDropTagLeavesTheOldOrTheNewTagTable) {
    // Maps each tag to its expression. Comparing whole maps catches a missing tag, an extra one,
    // and a tag that carries another tag's expression.
    const std::map<std::string, std::string> before = {{"TNAME", "NAME"}, {"TID", "ID"}, {"TBOTH", "NAME+ID"}};
    std::map<std::string, std::string> after = before;
    after.erase("TNAME");
    for (Mode mode : {Mode::once, Mode::persist, Mode::short_then_persist}) {
        // No counting run is needed here: k rises until a run ends before reaching call k. That
        // last run meets no fault and so checks the undisturbed drop as well.
        for (long k = 0;; ++k) {
            dbftest::TempDir dir;
            for (const auto& [name, bytes] : index_base(true).files) dbftest::write_file(dir.file(name), bytes);
            Injector in;
            in.target = k;
            in.mode = mode;
            {
                zel::Environment ev;
                zel::zeldbf t;
                // Opened before the guard exists, so call 0 is the first file call of drop_tag.
                ASSERT_EQ(t.Open(&ev, dir.file("t.dbf").c_str()), 0);
                // The guard lasts to the end of the block, so the calls of Close are counted and
                // can fail too. The results of both are ignored, since only what the next open
                // finds matters here.
                HookGuard guard(&in);
                t.drop_tag(&ev, "TNAME");
                t.Close(&ev);
            }
            zel::Environment ev;
            zel::zeldbf t;
            ASSERT_EQ(t.Open(&ev, dir.file("t.dbf").c_str()), 0) << t.message();
            std::map<std::string, std::string> tags;
            for (int i = 0; i < t.index_count(); ++i)
                if (auto* tag = dynamic_cast<zel::mdx*>(t.index_at(i)))
                    tags[tag->get_dosname(&ev)] = tag->tag_expression();
            t.Close(&ev);
            EXPECT_TRUE(tags == before || tags == after) << mode_name(mode) << ", call " << k << ": "
                                                         << ::testing::PrintToString(tags);
            // A run that reached call k has logged at least k + 1 calls, so this ends the loop
            // only when call k never came. With 12 calls, k goes from 0 to 12.
            if (k >= static_cast<long>(in.ops.size())) break;
        }
    }
}

// A shared-mode writer killed inside drop_tag while another writer holds
// the marker: the next writer, which opened after the death and read the
// half-moved tag table, puts the logged table back in its repair, and the
// last Close leaves no log behind; a later Open finds the old tag table or
// the new one with every tag sound, and nothing beside the table's files.
TEST(IndexFaults, ADropTagKilledBesideALiveWriterIsPutBack) {
    const std::map<std::string, std::string> before = {{"TNAME", "NAME"}, {"TID", "ID"}, {"TBOTH", "NAME+ID"}};
    std::map<std::string, std::string> after = before;
    after.erase("TNAME");
    // Adds one record from blank fields and returns the result of Write, so the live writer and
    // the child processes do the same work.
    auto append = [](zel::zeldbf& t, zel::Environment& ev, const char* name) {
        t.blank_record(&ev);
        t.field_by_name(&ev, "NAME")->put(&ev, name);
        t.field_by_name(&ev, "ID")->put(&ev, "99");
        return t.Write(&ev);
    };
    // Static, so that die_at can use it without a capture; only a lambda without captures converts
    // to the plain function pointer the hook takes.
    static long calls_left = 0;
    // Ends the process at the chosen call. With calls_left at 3, three calls pass and the fourth
    // does not return. _exit runs no destructors and no exit handlers, so nothing gets closed or
    // tidied, as when a process is killed.
    auto die_at = [](Op, void*) -> Fault {
        if (calls_left-- == 0) ::_exit(9);
        return {};
    };
    for (long k = 0;; ++k) {
        dbftest::TempDir dir;
        for (const auto& [name, bytes] : index_base(true).files) dbftest::write_file(dir.file(name), bytes);
        const std::string path = dir.file("t.dbf");
        bool died = false;
        int16_t last = 0;
        {
            zel::Environment ev;
            zel::zeldbf live;
            live.set_shared(true);
            ASSERT_EQ(live.Open(&ev, path.c_str()), 0);
            // The first write happens before the fork, so this writer is already at work on the
            // table when the other process dies.
            ASSERT_EQ(append(live, ev, "LIVE"), 0) << live.message();
            int status = 0;
            const pid_t dropper = fork();
            ASSERT_GE(dropper, 0);
            // The child inherits copies of the live table and of the test's state. It leaves by
            // _exit on every path, so it neither destroys those copies nor goes on running tests.
            if (dropper == 0) {
                zel::Environment cev;
                zel::zeldbf t;
                t.set_shared(true);
                if (t.Open(&cev, path.c_str()) != 0) ::_exit(2);
                // Set after the open, so only the calls of drop_tag are counted. The child has its
                // own copy of the variable, and the parent's is not changed.
                calls_left = k;
                zel::io::set_fault_hook(die_at, nullptr);
                const int16_t rc = t.drop_tag(&cev, "TNAME");
                // Removed before Close, so a death always falls inside drop_tag and never in the
                // closing that follows.
                zel::io::set_fault_hook(nullptr, nullptr);
                t.Close(&cev);
                ::_exit(rc == 0 ? 0 : 1);
            }
            // Waiting here fixes the order: the dropper is gone before the next writer opens the
            // table.
            ASSERT_EQ(waitpid(dropper, &status, 0), dropper);
            ASSERT_TRUE(WIFEXITED(status));
            died = WEXITSTATUS(status) == 9;
            // Status 9 is the planned death and 0 a completed drop. A failed open (2) or a failed
            // drop (1) would mean the scenario did not take place.
            ASSERT_TRUE(died || WEXITSTATUS(status) == 0) << "call " << k << ": " << WEXITSTATUS(status);
            const pid_t next = fork();
            ASSERT_GE(next, 0);
            if (next == 0) {
                zel::Environment cev;
                zel::zeldbf t;
                t.set_shared(true);
                if (t.Open(&cev, path.c_str()) != 0) ::_exit(2);
                const int16_t rc = append(t, cev, "NEXT");
                t.Close(&cev);
                ::_exit(rc == 0 ? 0 : 3);
            }
            ASSERT_EQ(waitpid(next, &status, 0), next);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "call " << k;
            // Once the drop has taken effect, the live writer's tags refuse
            // writes until it opens the table again (as after any drop by
            // another writer).
            last = append(live, ev, "LAST");
            // The live writer still holds the tag table it read before the drop. Either the drop
            // was undone and its write goes through, or the drop stands and the write is refused
            // with 5070.
            EXPECT_TRUE(last == 0 || last == 5070) << "call " << k << ": " << last << " " << ev.error_message();
            live.Close(&ev);
        }
        zel::Environment ev;
        zel::zeldbf t;
        ASSERT_EQ(t.Open(&ev, path.c_str()), 0) << "call " << k << ": " << t.message();
        std::map<std::string, std::string> tags;
        for (int i = 0; i < t.index_count(); ++i) {
            auto* tag = dynamic_cast<zel::mdx*>(t.index_at(i));
            if (!tag) continue;
            tags[tag->get_dosname(&ev)] = tag->tag_expression();
            std::string report;
            EXPECT_TRUE(tag->check(&ev, &t, &report)) << "call " << k << ", " << tag->get_dosname(&ev) << ": " << report;
        }
        t.Close(&ev);
        EXPECT_TRUE(tags == before || tags == after) << "call " << k << ": " << ::testing::PrintToString(tags);
        // A refusal is acceptable only if the tag is really gone, so the old tag table together
        // with a refused write is an error.
        if (last != 0) {
            EXPECT_EQ(tags, after) << "call " << k;
        }
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            // The starting files are allowed by name; anything else in the directory, such as a
            // log, counts as left behind.
            if (name != "t.dbf" && name != "t.mdx" && name != "a.ndx" && name != "b.ndx") left.push_back(name);
        }
        EXPECT_TRUE(left.empty()) << "call " << k << ": " << ::testing::PrintToString(left);
        // The dropper lived through all its calls, so higher values of k would only repeat this
        // run.
        if (!died) break;
    }
}

// A drop_tag that fails at one call (or from one call on), and then a
// drop_tag of another tag in the same session: the next Open finds the
// second change made on the table the failed one left (its log put back at
// once), never the table from before both (a log left behind by the
// failure and written back over the good table). When the failed drop could
// not even put its table back, the second drop and a Write are refused with
// 5070 and the next Open finds the failed drop's old table or its new one.
TEST(IndexFaults, AFailedDropTagThenAGoodOneKeepsTheGoodTagTable) {
    const std::map<std::string, std::string> before = {{"TNAME", "NAME"}, {"TID", "ID"}, {"TBOTH", "NAME+ID"}};
    // The four tag tables that may result. first_failed stands for a failed drop of TNAME followed
    // by a good drop of TID, so TNAME is still in it and TID is not.
    const std::map<std::string, std::string> first_failed = {{"TNAME", "NAME"}, {"TBOTH", "NAME+ID"}};
    const std::map<std::string, std::string> first_done = {{"TID", "ID"}, {"TBOTH", "NAME+ID"}};
    const std::map<std::string, std::string> both_dropped = {{"TBOTH", "NAME+ID"}};
    for (Mode mode : {Mode::once, Mode::short_once, Mode::persist}) {
        for (long k = 0;; ++k) {
            // Declared outside the block that holds the table, because the end of the loop still
            // needs the number of calls.
            Injector in;
            in.target = k;
            in.mode = mode;
            int16_t first = 0, second = 0, write = 0;
            dbftest::TempDir dir;
            for (const auto& [name, bytes] : index_base(true).files) dbftest::write_file(dir.file(name), bytes);
            {
                zel::Environment ev;
                zel::zeldbf t;
                ASSERT_EQ(t.Open(&ev, dir.file("t.dbf").c_str()), 0);
                {
                    // Covers the first drop alone. The second drop, the write and the close work
                    // without faults, in the same session and on whatever state the first one left
                    // in memory.
                    HookGuard guard(&in);
                    first = t.drop_tag(&ev, "TNAME");
                }
                second = t.drop_tag(&ev, "TID");
                // Tried only after a refused drop, to see that the table turns down ordinary
                // writes as well. Otherwise write keeps its 0 and is not looked at.
                if (second != 0) write = t.Write(&ev);
                t.Close(&ev);
            }
            zel::Environment ev;
            zel::zeldbf t;
            ASSERT_EQ(t.Open(&ev, dir.file("t.dbf").c_str()), 0) << t.message();
            std::map<std::string, std::string> tags;
            std::string unsound;
            for (int i = 0; i < t.index_count(); ++i) {
                auto* tag = dynamic_cast<zel::mdx*>(t.index_at(i));
                if (!tag) continue;
                tags[tag->get_dosname(&ev)] = tag->tag_expression();
                std::string report;
                if (!tag->check(&ev, &t, &report)) unsound += std::string(tag->get_dosname(&ev)) + ": " + report;
            }
            t.Close(&ev);
            const std::string where = std::string(mode_name(mode)) + ", call " + std::to_string(k);
            // Only lasting errors may keep the first drop from putting its table back. After a
            // single fault a refused second drop is an error, which the other branch reports.
            if (mode == Mode::persist && second != 0) {
                EXPECT_EQ(second, 5070) << where;
                EXPECT_EQ(write, 5070) << where;
                EXPECT_TRUE(tags == before || tags == first_done) << where << ": " << ::testing::PrintToString(tags);
            } else {
                EXPECT_EQ(second, 0) << where;
                // The result of the first drop must be truthful: 0 means TNAME is gone along with
                // TID, anything else means TNAME is still there with its own expression.
                EXPECT_EQ(tags, first == 0 ? both_dropped : first_failed)
                    << where << ", first drop_tag " << first << ": " << ::testing::PrintToString(tags);
            }
            // Checked in both outcomes: whichever tags remain, each has to agree with the records
            // of the table.
            EXPECT_EQ(unsound, "") << where;
            if (k >= static_cast<long>(in.ops.size())) break;
        }
    }
}

}  // namespace
