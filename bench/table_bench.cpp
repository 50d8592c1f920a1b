// Table and memo workloads, timed, with Xbase64 (libxbase64-dev) and
// shapelib's DBF API (libshp-dev) side by side when they are installed.
// Prints records per second, system calls per record and the ratio of our
// rate to each peer's (a table line ends with its ratio to shapelib).
//
//   zeldbf_bench [N ...]          table workloads for each N (default 100000 1000000)
//   zeldbf_bench --memo [N ...]   memo workloads (default 20000 100000)
//   --json FILE (anywhere)        also writes every figure as JSON to FILE
#include <zeldbf/cxx.hpp>
#include <zeldbf/zeldbf.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dbf_builder.h"
#include "io/file.h"

#ifdef ZELDBF_HAVE_XBASE64
#include <xbase64/xbase64.h>
#endif
#ifdef ZELDBF_HAVE_SHAPELIB
#include <shapefil.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// read- and write-like system calls of this process, from the kernel.
uint64_t kernel_syscalls() {
    // Each line of this file is a name ending in a colon and a number, so whitespace extraction
    // yields pairs such as "syscr:" and 1234. If the file cannot be opened the loop does not run
    // and the total is 0, so the per-record call figures come out as 0 instead of failing.
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0, total = 0;
    while (in >> key >> value)
        if (key == "syscr:" || key == "syscw:") total += value;
    return total;
}

// One timed phase. The count is what the phase really handled, which for repeated reads is the
// table size times the passes, so a rate must be taken from this count and not from the N printed
// beside it.
struct Result {
    long count = 0;                // records the workload handled
    double seconds = 0;
    double per_record_calls = 0;   // read and write calls, from the kernel
    double per_record_layer = 0;   // every call of zeldbf's file layer
};

// Runs the work once and turns counter differences into per-record figures. n must be the number
// of records the work handles, repeats included, and must not be 0 because both differences are
// divided by it.
Result measure(long n, const std::function<void()>& work) {
    // The counters are sampled before the clock starts and again after it stops, so the time spent
    // reading them stays out of the seconds.
    uint64_t calls = kernel_syscalls();
    uint64_t layer = zel::io::syscall_count();
    auto start = Clock::now();
    work();
    Result r;
    r.count = n;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.per_record_calls = static_cast<double>(kernel_syscalls() - calls) / static_cast<double>(n);
    r.per_record_layer = static_cast<double>(zel::io::syscall_count() - layer) / static_cast<double>(n);
    return r;
}

// Every printed figure, for --json.
struct Figure {
    // One console line in the form needed for JSON. A peer's Result is meaningful only when its
    // flag is set; otherwise it is a default one with 0 seconds, which must not be divided by.
    std::string workload;
    long n;
    Result ours;
    bool has_theirs;
    Result theirs;
    bool has_shp;
    Result shp;
};
// Filled by print in the order of the console lines and read by write_json at the end of the run.
std::vector<Figure> g_figures;

// The high-water mark of the whole process, in kilobytes on Linux. It covers every workload run so
// far, the peers' included, and does not fall between sizes.
long peak_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Removes the blanks in front that indent sub-entries on the console, so "  read floor" is stored
// as "read floor". A text of blanks only is returned unchanged, as there is no first character to
// cut at.
std::string trimmed(const char* text) {
    std::string s(text);
    size_t b = s.find_first_not_of(' ');
    return b == std::string::npos ? s : s.substr(b);
}

// Writes all figures gathered so far, so it has to run after the last workload. Workload names go
// in without escaping, which holds as long as the labels passed to print have no quotes or
// backslashes.
void write_json(const std::string& path) {
    FILE* out = std::fopen(path.c_str(), "w");
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    std::fprintf(out, "{\n  \"peak_rss_kb\": %ld,\n  \"figures\": [\n", peak_rss_kb());
    for (size_t i = 0; i < g_figures.size(); ++i) {
        const Figure& f = g_figures[i];
        double rate = static_cast<double>(f.ours.count) / f.ours.seconds;
        std::fprintf(out,
                     "    {\"workload\": \"%s\", \"n\": %ld, \"seconds\": %.6f, \"records_per_second\": %.0f, "
                     "\"calls_per_record\": %.4f, \"layer_calls_per_record\": %.4f",
                     f.workload.c_str(), f.n, f.ours.seconds, rate, f.ours.per_record_calls,
                     f.ours.per_record_layer);
        // A peer's rate, calls and our ratio to it, under its own keys.
        auto peer = [&](const char* name, const char* ratio_key, const auto& theirs) {
            // The peer's rate uses its own count and seconds. The ratio is ours divided by theirs,
            // so 2.000 means zeldbf handled twice as many records per second.
            const double their_rate = static_cast<double>(theirs.count) / theirs.seconds;
            std::fprintf(out, ", \"%s_records_per_second\": %.0f, \"%s_calls_per_record\": %.4f, \"%s\": %.3f", name,
                         their_rate, name, theirs.per_record_calls, ratio_key, rate / their_rate);
        };
        if (f.has_theirs) peer("xbase64", "ratio", f.theirs);
        if (f.has_shp) peer("shapelib", "shapelib_ratio", f.shp);
        // The comma follows every object but the last, since JSON allows none before the closing
        // bracket.
        std::fprintf(out, "}%s\n", i + 1 < g_figures.size() ? "," : "");
    }
    std::fprintf(out, "  ]\n}\n");
    std::fclose(out);
}

// Records the figure and prints its line. A null peer pointer leaves that peer's columns out. The
// results are copied into the Figure because the pointers lead to locals of the caller, which are
// gone by the time the JSON is written.
void print(const char* workload, long n, const Result& ours, const Result* theirs, const Result* shp = nullptr) {
    g_figures.push_back(Figure{trimmed(workload), n, ours, theirs != nullptr, theirs ? *theirs : Result{},
                               shp != nullptr, shp ? *shp : Result{}});
    double rate = static_cast<double>(ours.count) / ours.seconds;
    std::printf("%-22s N=%-8ld %8.3f s zeldbf %11.0f rec/s %5.2f calls/rec (%5.2f all)", workload,
                n, ours.seconds, rate, ours.per_record_calls, ours.per_record_layer);
    if (theirs) {
        double their_rate = static_cast<double>(theirs->count) / theirs->seconds;
        std::printf(" | xbase64 %11.0f rec/s %5.2f calls/rec | ratio %5.2fx", their_rate,
                    theirs->per_record_calls, rate / their_rate);
    }
    if (shp) {
        double shp_rate = static_cast<double>(shp->count) / shp->seconds;
        std::printf(" | shapelib %11.0f rec/s %5.2f calls/rec | ratio %5.2fx shapelib", shp_rate,
                    shp->per_record_calls, rate / shp_rate);
    }
    std::printf("\n");
    // Flushed line by line, so that finished figures show up before the next size starts even when
    // the output goes to a pipe.
    std::fflush(stdout);
}

// Picks the repeats that bring a small table close to a million record reads: 100000 gives 10
// passes, 300000 gives 3 (900000 reads), and from 1000000 on it is 1. The result is at least 1 for
// every n.
long read_passes(long n) { return n > 0 && n < 1000000 ? 1000000 / n : 1; }

// Gives n record numbers from 1 to count, both ends included. The fixed seed makes every library
// visit the same records in the same order. Numbers can repeat, so some records are hit more than
// once and others not at all.
std::vector<int32_t> random_records(long n, long count) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int32_t> pick(1, static_cast<int32_t>(count));
    std::vector<int32_t> out(static_cast<size_t>(n));
    for (auto& r : out) r = pick(rng);
    return out;
}

// Sets only the version and the fields and adds no records; the append phases fill the table.
void make_table(const std::string& path, unsigned char version, const char* fields) {
    dbftest::Table t;
    t.version = version;
    t.fields = dbftest::schema(fields);
    dbftest::write_table(path, t);
}

// The phases of one library's run. The peers leave bulk_append, read_floor and the scan members at
// their defaults, so table_workloads must not print those for a peer.
struct TableTimes {
    Result append, bulk_append, read, read_floor, scan, scan_views, scan_batches, scan_floor, go_to, update, pack;
};

// The floor under a sequential read of all values: the record area read
// 1 MB at a time with pread, and the three fields of each record copied
// out of that buffer, nothing else. Returns a checksum of the copies.
long read_floor(const std::string& path, long passes) {
    // A file that cannot be opened or whose header is short yields 0, which the caller notices
    // when it compares this checksum with that of the normal read.
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    unsigned char h[32] = {};
    if (::pread(fd, h, sizeof(h), 0) != static_cast<ssize_t>(sizeof(h))) {
        ::close(fd);
        return 0;
    }
    // The header stores its numbers with the low byte first. The bytes A0 86 01 00 give 160 + 134
    // * 256 + 1 * 65536 = 100000 records. The casts and shifts do not depend on the byte order of
    // the machine.
    const long count = h[4] | (h[5] << 8) | (h[6] << 16) | (static_cast<long>(h[7]) << 24);
    const long header = h[8] | (h[9] << 8);
    // The record length includes the deletion flag in front: 1 + 20 + 10 + 8 = 39 bytes for the
    // schema used here.
    const long length = h[10] | (h[11] << 8);
    constexpr size_t kBuffer = 1 << 20;
    std::vector<char> buf(kBuffer);
    char name[21], amount[11], when[9];
    long checksum = 0;
    // Only whole records go into a buffer, so none is split between two reads: 1048576 / 39 gives
    // 26886 records a read.
    const long per_buffer = static_cast<long>(kBuffer) / length;
    for (long p = 0; p < passes; ++p)
        for (long r = 0; r < count; r += per_buffer) {
            // The last read of a pass is cut to what is left. For 100000 records, three full reads
            // cover 80658 and the fourth asks for 19342.
            const long want = std::min(per_buffer, count - r);
            ssize_t got = ::pread(fd, buf.data(), static_cast<size_t>(want * length), header + r * length);
            if (got < want * length) break;
            for (long i = 0; i < want; ++i) {
                const char* rec = buf.data() + i * length;
                // The offsets are fixed to the schema NAME C 20, AMOUNT N 10.2, WHEN D: byte 0 is
                // the deletion flag, then the fields start at 1, 21 and 31. A change of the schema
                // in zeldbf_table has to be made here too.
                std::memcpy(name, rec + 1, 20);
                std::memcpy(amount, rec + 21, 10);
                std::memcpy(when, rec + 31, 8);
                // Sums the first byte of each field, as the read through the table does, so that
                // the two totals can be compared.
                checksum += name[0] + amount[0] + when[0];
            }
        }
    ::close(fd);
    return checksum;
}

// Runs the phases in an order they depend on: append creates the n records that the reads, jumps
// and updates need, and pack comes last because it removes records. Only the work inside measure
// is timed; making, opening and closing the tables is not.
TableTimes zeldbf_table(const std::string& path, long n) {
    TableTimes t;
    make_table(path, 0x03, "NAME C 20, AMOUNT N 10.2, WHEN D");
    zel::Environment ev;
    zel::zeldbf table;
    table.Open(&ev, path.c_str());
    auto* name = table.field(&ev, 0);
    // The cast relies on field 1 being the N field of the schema above; only the numeric type is
    // used for put_float.
    auto* amount = static_cast<zel::zelnumeric*>(table.field(&ev, 1));
    auto* when = table.field(&ev, 2);
    t.append = measure(n, [&] {
        char text[32];
        for (long i = 0; i < n; ++i) {
            std::snprintf(text, sizeof(text), "name %ld", i);
            name->put(&ev, text);
            // Amounts are quarters from 0 to 24999.75, so they are exact in a float, need just two
            // decimals and fit the ten characters of the field: record 7 gets 1.75.
            amount->put_float(&ev, static_cast<float>(i % 100000) / 4.0f);
            when->put(&ev, "20261222");
            table.Write(&ev);
        }
    });
    // Closed before the comparison with the bulk file below, which reads this file from disk.
    table.Close(&ev);
    // The same records through the bulk append, in runs of 10,000, into a
    // table of their own.
    {
        const std::string bulk_path = path + ".bulk.dbf";
        make_table(bulk_path, 0x03, "NAME C 20, AMOUNT N 10.2, WHEN D");
        zel::zeldbf bulk;
        bulk.Open(&ev, bulk_path.c_str());
        auto* b_name = bulk.field(&ev, 0);
        auto* b_amount = static_cast<zel::zelnumeric*>(bulk.field(&ev, 1));
        auto* b_when = bulk.field(&ev, 2);
        std::vector<char> run;
        t.bulk_append = measure(n, [&] {
            char text[32];
            uint32_t staged = 0;
            for (long i = 0; i < n; ++i) {
                std::snprintf(text, sizeof(text), "name %ld", i);
                b_name->put(&ev, text);
                b_amount->put_float(&ev, static_cast<float>(i % 100000) / 4.0f);
                b_when->put(&ev, "20261222");
                // Adds the record held by the fields to the end of the run; nothing is appended to
                // the table until append_batch.
                bulk.stage_record(&ev, run);
                // The second condition sends the incomplete last run: 25000 records go out as
                // 10000, 10000 and 5000. The count and the buffer are reset together, since
                // append_batch is told how many records the buffer holds.
                if (++staged == 10000 || i + 1 == n) {
                    bulk.append_batch(&ev, run.data(), staged);
                    run.clear();
                    staged = 0;
                }
            }
        });
        bulk.Close(&ev);
        // Both ways of appending must leave the same bytes on disk. Both tables are closed by now,
        // and the bulk file is removed only after the comparison.
        if (dbftest::read_file(bulk_path) != dbftest::read_file(path))
            std::fprintf(stderr, "bulk append check failed: the files differ\n");
        std::remove(bulk_path.c_str());
    }
    table.Open(&ev, path.c_str());
    // The fields of the table opened again (the old ones went with the close).
    amount = static_cast<zel::zelnumeric*>(table.field(&ev, 1));
    long checksum = 0;
    // Small tables are scanned several times, so that the scan lasts long
    // enough to be timed.
    const long passes = read_passes(n);
    t.read = measure(n * passes, [&] {
        for (long p = 0; p < passes; ++p) {
            // GoTo loads record 1, so the loop body comes before the first Read, which moves on to
            // record 2. With Read first, record 1 would be missing from the checksum.
            table.GoTo(&ev, 1);
            do {
                for (int32_t f = 0; f < 3; ++f) checksum += table.field(&ev, f)->get(&ev)[0];
            } while (table.Read(&ev) == 0);
        }
    });
    long floor_checksum = 0;
    t.read_floor = measure(n * passes, [&] { floor_checksum = read_floor(path, passes); });
    // Both sums cover the same records for the same number of passes, so a difference means that
    // one side read other bytes or stopped early.
    if (floor_checksum != checksum) std::fprintf(stderr, "read floor check failed\n");
    // The same values through zel::cxx's bulk scan, straight from its read
    // buffer: each row's three columns as they are stored (what the floor
    // copies), and as the trimmed views get<std::string_view> gives. A scan
    // and a floor read last a few milliseconds each, so they are run in turn
    // five times and the fastest run of each is compared.
    {
        zel::cxx::Options read_only;
        read_only.read_only = true;
        zel::cxx::Table cxx = zel::cxx::Table::open(path, read_only);
        long scan_checksum = 0;
        // All four variants run in every round, so that a slow spell of the machine does not fall
        // on one of them alone.
        for (int round = 0; round < 5; ++round) {
            Result stored = measure(n * passes, [&] {
                for (long p = 0; p < passes; ++p)
                    cxx.scan({"NAME", "AMOUNT", "WHEN"}, [&](const zel::cxx::Row& row) {
                        scan_checksum += row.stored(0)[0] + row.stored(1)[0] + row.stored(2)[0];
                    });
            });
            Result views = measure(n * passes, [&] {
                for (long p = 0; p < passes; ++p)
                    cxx.scan({"NAME", "AMOUNT", "WHEN"}, [&](const zel::cxx::Row& row) {
                        for (size_t f = 0; f < 3; ++f) {
                            // A blank field gives an empty view, which has no first character to
                            // read; a space is counted for it instead.
                            std::string_view v = row.get<std::string_view>(f);
                            scan_checksum += v.empty() ? ' ' : v[0];
                        }
                    });
            });
            // The same views made column by column, a batch of rows at a time.
            Result batches = measure(n * passes, [&] {
                for (long p = 0; p < passes; ++p)
                    cxx.scan_batches({"NAME", "AMOUNT", "WHEN"}, [&](const zel::cxx::Batch& batch) {
                        for (size_t f = 0; f < 3; ++f)
                            for (std::string_view v : batch.views(f)) scan_checksum += v.empty() ? ' ' : v[0];
                    });
            });
            Result floor = measure(n * passes, [&] { floor_checksum = read_floor(path, passes); });
            // The first round is taken as it is, because a default Result has 0 seconds and no
            // measured time would be below that.
            if (round == 0 || stored.seconds < t.scan.seconds) t.scan = stored;
            if (round == 0 || views.seconds < t.scan_views.seconds) t.scan_views = views;
            if (round == 0 || batches.seconds < t.scan_batches.seconds) t.scan_batches = batches;
            if (round == 0 || floor.seconds < t.scan_floor.seconds) t.scan_floor = floor;
        }
        // Using the sum in a test keeps the compiler from dropping the scans as work without
        // effect. The value 42 has no meaning, and the printed space is harmless.
        if (scan_checksum == 42) std::printf(" ");
    }
    // The jumps and the updates share this list, so both touch the same records in the same order.
    auto picks = random_records(n, n);
    // As many jumps as the scan reads records, for the same reason.
    t.go_to = measure(n * passes, [&] {
        for (long p = 0; p < passes; ++p)
            for (int32_t r : picks) {
                table.GoTo(&ev, r);
                checksum += table.field(&ev, 0)->get(&ev)[0];
            }
    });
    t.update = measure(n, [&] {
        for (int32_t r : picks) {
            table.GoTo(&ev, r);
            amount->put_float(&ev, 1.5f);
            table.Update(&ev);
        }
    });
    // Marks every tenth record, then packs, all in one timing. For 100000 records, 10000 are
    // deleted and 90000 stay, yet the rate is counted over the full n.
    t.pack = measure(n, [&] {
        for (long r = 10; r <= n; r += 10) {
            table.GoTo(&ev, static_cast<int32_t>(r));
            table.Delete(&ev);
        }
        table.Pack(&ev);
    });
    table.Close(&ev);
    if (checksum == 42) std::printf(" ");
    return t;
}

#ifdef ZELDBF_HAVE_XBASE64
// The same phases, values and record order as zeldbf_table, without the bulk append, the scans and
// the floor. Keep the two in step, or the ratios compare different work.
TableTimes xbase_table(const std::string& path, long n) {
    TableTimes t;
    make_table(path, 0x03, "NAME C 20, AMOUNT N 10.2, WHEN D");
    xbXBase x;
    xbDbf dbf(&x);
    dbf.OpenDatabase(path.c_str());
    dbf.AutoLockOff();
    t.append = measure(n, [&] {
        char text[32];
        for (long i = 0; i < n; ++i) {
            dbf.BlankRecord();
            std::snprintf(text, sizeof(text), "name %ld", i);
            dbf.PutField(static_cast<xbShort>(0), text);
            dbf.PutFloatField(static_cast<xbShort>(1), static_cast<float>(i % 100000) / 4.0f);
            dbf.PutField(static_cast<xbShort>(2), "20261222");
            dbf.AppendRecord();
        }
    });
    dbf.CloseDatabase();
    dbf.OpenDatabase(path.c_str());
    // Locking is switched off again after the second open, as it was after the first, so that the
    // read phase runs under the same setting as the append.
    dbf.AutoLockOff();
    long checksum = 0;
    // Large enough for the widest field of the schema, 20 characters and a terminator.
    char buf[64];
    const long passes = read_passes(n);
    t.read = measure(n * passes, [&] {
        for (long p = 0; p < passes; ++p)
            for (xbShort rc = dbf.GetFirstRecord(); rc == XB_NO_ERROR; rc = dbf.GetNextRecord())
                for (xbShort f = 0; f < 3; ++f) {
                    dbf.GetField(f, buf);
                    checksum += buf[0];
                }
    });
    auto picks = random_records(n, n);
    t.go_to = measure(n * passes, [&] {
        for (long p = 0; p < passes; ++p)
            for (int32_t r : picks) {
                dbf.GetRecord(static_cast<xbULong>(r));
                dbf.GetField(static_cast<xbShort>(0), buf);
                checksum += buf[0];
            }
    });
    t.update = measure(n, [&] {
        for (int32_t r : picks) {
            dbf.GetRecord(static_cast<xbULong>(r));
            dbf.PutFloatField(static_cast<xbShort>(1), 1.5f);
            dbf.PutRecord(static_cast<xbULong>(r));
        }
    });
    t.pack = measure(n, [&] {
        for (long r = 10; r <= n; r += 10) {
            dbf.GetRecord(static_cast<xbULong>(r));
            dbf.DeleteRecord();
        }
        dbf.PackDatabase(0);
    });
    dbf.CloseDatabase();
    if (checksum == 42) std::printf(" ");
    return t;
}
#endif

#ifdef ZELDBF_HAVE_SHAPELIB
// shapelib's DBF API (the library behind most shapefile tools): records are
// numbered from 0, written by attribute and flushed when another record is
// loaded or the file is closed. It has no pack: the live records are copied
// into an empty clone of the table (what shapefile tools do), which then
// replaces it.
TableTimes shapelib_table(const std::string& path, long n) {
    TableTimes t;
    make_table(path, 0x03, "NAME C 20, AMOUNT N 10.2, WHEN D");
    DBFHandle h = DBFOpen(path.c_str(), "r+b");
    if (!h) {
        std::fprintf(stderr, "shapelib cannot open %s\n", path.c_str());
        return t;
    }
    t.append = measure(n, [&] {
        char text[32];
        for (long i = 0; i < n; ++i) {
            // Record numbers start at 0, so the current count is the number of the next new
            // record, and writing to it extends the table by one.
            const int rec = DBFGetRecordCount(h);
            std::snprintf(text, sizeof(text), "name %ld", i);
            DBFWriteStringAttribute(h, rec, 0, text);
            // Goes through float first so that the stored amount is the one the other libraries
            // write.
            DBFWriteDoubleAttribute(h, rec, 1, static_cast<double>(static_cast<float>(i % 100000) / 4.0f));
            DBFWriteStringAttribute(h, rec, 2, "20261222");
        }
    });
    DBFClose(h);
    h = DBFOpen(path.c_str(), "r+b");
    long checksum = 0;
    const long passes = read_passes(n);
    t.read = measure(n * passes, [&] {
        for (long p = 0; p < passes; ++p) {
            const int count = DBFGetRecordCount(h);
            for (int r = 0; r < count; ++r)
                for (int f = 0; f < 3; ++f) checksum += DBFReadStringAttribute(h, r, f)[0];
        }
    });
    // The list counts from 1 as for the other libraries; the calls below subtract 1 to reach the
    // same records.
    auto picks = random_records(n, n);
    t.go_to = measure(n * passes, [&] {
        for (long p = 0; p < passes; ++p)
            for (int32_t r : picks) checksum += DBFReadStringAttribute(h, r - 1, 0)[0];
    });
    t.update = measure(n, [&] {
        for (int32_t r : picks) DBFWriteDoubleAttribute(h, r - 1, 1, 1.5);
        // The last record's change reaches the file.
        DBFUpdateHeader(h);
    });
    const std::string packed = path + ".packed.dbf";
    t.pack = measure(n, [&] {
        for (long r = 10; r <= n; r += 10) DBFMarkRecordDeleted(h, static_cast<int>(r - 1), 1);
        DBFHandle out = DBFCloneEmpty(h, packed.c_str());
        const int count = DBFGetRecordCount(h);
        // Numbers the copies without gaps: records 0 to 8 keep their numbers, record 9 is deleted,
        // and record 10 is written as 9.
        int kept = 0;
        for (int r = 0; r < count; ++r)
            if (!DBFIsRecordDeleted(h, r)) DBFWriteTuple(out, kept++, const_cast<char*>(DBFReadTuple(h, r)));
        // Both files are closed before the rename, so the copy is complete on disk when it takes
        // the table's place. The reopening is part of the timed pack, and h must be set again
        // because the old handle is gone.
        DBFClose(out);
        DBFClose(h);
        std::rename(packed.c_str(), path.c_str());
        h = DBFOpen(path.c_str(), "r+b");
    });
    if (h) DBFClose(h);
    if (checksum == 42) std::printf(" ");
    return t;
}
#endif

// Runs each library on a file of its own, one after another, then prints all lines together.
// Returns the seconds of our pack phase, from which main works out how pack time grows with the
// table.
double table_workloads(long n, const std::string& dir) {
    TableTimes ours = zeldbf_table(dir + "/ours.dbf", n);
    // Stays null when the library is not built in, which makes print leave its columns out. When
    // set, it points to a local of this function that lives until the last print.
    const TableTimes* theirs = nullptr;
#ifdef ZELDBF_HAVE_XBASE64
    TableTimes xb = xbase_table(dir + "/xbase.dbf", n);
    theirs = &xb;
#endif
    const TableTimes* shp = nullptr;
#ifdef ZELDBF_HAVE_SHAPELIB
    TableTimes sh = shapelib_table(dir + "/shapelib.dbf", n);
    shp = &sh;
#endif
    print("append", n, ours.append, theirs ? &theirs->append : nullptr, shp ? &shp->append : nullptr);
    // shapelib has no bulk append: the ratio is to its append.
    print("bulk append", n, ours.bulk_append, nullptr, shp ? &shp->append : nullptr);
    print("read all values", n, ours.read, theirs ? &theirs->read : nullptr, shp ? &shp->read : nullptr);
    print("  read floor", n, ours.read_floor, nullptr);
    // The floor's time divided by ours: 1.00 would mean as fast as the bare reads, 0.25 four times
    // as slow.
    std::printf("  read / floor          N=%-8ld %8.2f\n", n, ours.read_floor.seconds / ours.read.seconds);
    print("  scan (zel::cxx)", n, ours.scan, nullptr);
    print("  scan, trimmed views", n, ours.scan_views, nullptr);
    print("  scan, view batches", n, ours.scan_batches, nullptr);
    std::printf("scan (zel::cxx): %.0f records/s, %.2f of the floor\n",
                static_cast<double>(ours.scan.count) / ours.scan.seconds, ours.scan_floor.seconds / ours.scan.seconds);
    std::printf("scan (zel::cxx) with trimmed views: %.0f records/s, %.2f of the floor\n",
                static_cast<double>(ours.scan_views.count) / ours.scan_views.seconds,
                ours.scan_floor.seconds / ours.scan_views.seconds);
    std::printf("scan (zel::cxx) in batches of trimmed views: %.0f records/s, %.2f of the floor\n",
                static_cast<double>(ours.scan_batches.count) / ours.scan_batches.seconds,
                ours.scan_floor.seconds / ours.scan_batches.seconds);
    print("goto random", n, ours.go_to, theirs ? &theirs->go_to : nullptr, shp ? &shp->go_to : nullptr);
    print("update random", n, ours.update, theirs ? &theirs->update : nullptr, shp ? &shp->update : nullptr);
    print("delete 1/10 + pack", n, ours.pack, theirs ? &theirs->pack : nullptr, shp ? &shp->pack : nullptr);
    return ours.pack.seconds;
}

// ---- memo workloads -------------------------------------------------------------------
struct MemoTimes {
    Result append, read, update, pack;
};

// Builds a text of exactly 1024 characters: a numbered start and then one repeated letter. For i =
// 3 it is "memo 00000003", a space and then d to the end.
std::string memo_text(long i) {
    std::string s(1024, 'a' + static_cast<char>(i % 26));
    std::snprintf(s.data(), 16, "memo %08ld", i);
    // The number takes 13 characters, so snprintf puts its terminating zero at index 13. Without
    // this overwrite, the text would end there for strlen and the memo read check would fail.
    s[13] = ' ';
    return s;
}

void make_memo_table(const std::string& dbf_path, bool dbase_iv) {
    make_table(dbf_path, dbase_iv ? 0x8B : 0x83, "NAME C 20, NOTE M");
    // Swaps the last letter of the path for a t: memo3.dbf gets memo3.dbt. The memo file has to
    // exist before the table is opened.
    std::string memo_path = dbf_path.substr(0, dbf_path.size() - 1) + "t";
    if (dbase_iv)
        dbftest::write_dbt4(memo_path, {});
    else
        dbftest::write_dbt3(memo_path, {});
}

MemoTimes zeldbf_memo(const std::string& path, long n, bool dbase_iv) {
    MemoTimes t;
    make_memo_table(path, dbase_iv);
    zel::Environment ev;
    zel::zeldbf table;
    table.Open(&ev, path.c_str());
    auto* name = table.field(&ev, 0);
    auto* note = table.field(&ev, 1);
    std::vector<std::string> texts;
    // The texts are built before any timing and live to the end of the function, so the pointers
    // given to set_buffer stay valid throughout.
    for (long i = 0; i < 26; ++i) texts.push_back(memo_text(i));
    t.append = measure(n, [&] {
        for (long i = 0; i < n; ++i) {
            name->put(&ev, "memo record");
            note->set_buffer(&ev, texts[static_cast<size_t>(i % 26)].data());
            table.Write(&ev);
        }
    });
    table.Close(&ev);
    table.Open(&ev, path.c_str());
    note = table.field(&ev, 1);
    long total = 0;
    // Relies on the table having just been opened: the first Read then delivers record 1. The
    // lengths are added up for the check at the end.
    t.read = measure(n, [&] {
        while (table.Read(&ev) == 0) total += static_cast<long>(std::strlen(note->get_buffer(&ev)));
    });
    // Record r was appended with text (r - 1) % 26 and now gets (r + 1) % 26, so record 1 goes
    // from text 0 to text 2. The content changes in every record while the length stays 1024.
    t.update = measure(n, [&] {
        for (long r = 1; r <= n; ++r) {
            table.GoTo(&ev, static_cast<int32_t>(r));
            note->set_buffer(&ev, texts[static_cast<size_t>((r + 1) % 26)].data());
            table.Update(&ev);
        }
    });
    // No record was marked deleted, so this times a pack that keeps all n records, after every
    // memo has been rewritten.
    t.pack = measure(n, [&] { table.Pack(&ev); });
    table.Close(&ev);
    if (total != n * 1024) std::fprintf(stderr, "memo read check failed: %ld\n", total);
    return t;
}

#ifdef ZELDBF_HAVE_XBASE64
MemoTimes xbase_memo(const std::string& path, long n, bool dbase_iv) {
    MemoTimes t;
    make_memo_table(path, dbase_iv);
    xbXBase x;
    xbDbf dbf(&x);
    dbf.OpenDatabase(path.c_str());
    dbf.AutoLockOff();
    std::vector<std::string> texts;
    for (long i = 0; i < 26; ++i) texts.push_back(memo_text(i));
    t.append = measure(n, [&] {
        for (long i = 0; i < n; ++i) {
            dbf.BlankRecord();
            dbf.PutField(static_cast<xbShort>(0), "memo record");
            const std::string& s = texts[static_cast<size_t>(i % 26)];
            dbf.UpdateMemoData(1, static_cast<xbLong>(s.size()), s.data(), 0);
            dbf.AppendRecord();
        }
    });
    dbf.CloseDatabase();
    dbf.OpenDatabase(path.c_str());
    dbf.AutoLockOff();
    // Holds the 1024-byte memos with room to spare. A memo that is empty or would not fit is
    // skipped and then shows as missing bytes in the check at the end.
    std::vector<char> buf(8192);
    long total = 0;
    t.read = measure(n, [&] {
        for (xbShort rc = dbf.GetFirstRecord(); rc == XB_NO_ERROR; rc = dbf.GetNextRecord()) {
            xbLong len = dbf.GetMemoFieldLen(1);
            if (len > 0 && static_cast<size_t>(len) < buf.size()) {
                dbf.GetMemoField(1, len, buf.data(), 0);
                total += len;
            }
        }
    });
    t.update = measure(n, [&] {
        for (long r = 1; r <= n; ++r) {
            dbf.GetRecord(static_cast<xbULong>(r));
            const std::string& s = texts[static_cast<size_t>((r + 1) % 26)];
            dbf.UpdateMemoData(1, static_cast<xbLong>(s.size()), s.data(), 0);
            dbf.PutRecord(static_cast<xbULong>(r));
        }
    });
    t.pack = measure(n, [&] { dbf.PackDatabase(0); });
    dbf.CloseDatabase();
    if (total != n * 1024) std::fprintf(stderr, "xbase64 memo read check: %ld of %ld bytes\n", total, n * 1024);
    return t;
}
#endif

// Runs both memo layouts for one size. The layout is printed on the console only; in the JSON the
// four figures of dBASE III come before the four of dBASE IV under the same names.
void memo_workloads(long n, const std::string& dir) {
    for (bool iv : {false, true}) {
        const char* layout = iv ? "dBASE IV" : "dBASE III";
        MemoTimes ours = zeldbf_memo(dir + (iv ? "/memo4.dbf" : "/memo3.dbf"), n, iv);
        const MemoTimes* theirs = nullptr;
#ifdef ZELDBF_HAVE_XBASE64
        MemoTimes xb = xbase_memo(dir + (iv ? "/xmemo4.dbf" : "/xmemo3.dbf"), n, iv);
        theirs = &xb;
#endif
        std::printf("memo layout %s, 1 KB texts\n", layout);
        print("  memo append", n, ours.append, theirs ? &theirs->append : nullptr);
        print("  memo read", n, ours.read, theirs ? &theirs->read : nullptr);
        print("  memo update all", n, ours.update, theirs ? &theirs->update : nullptr);
        print("  memo pack", n, ours.pack, theirs ? &theirs->pack : nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool memo = false;
    std::string json;
    std::vector<long> sizes;
    // An argument counts as a size only if all of it is a number above 0, so 0, -5 and 100k end in
    // the usage message. This keeps the divisions by n valid. A --json with no file name after it
    // ends there too.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--memo") == 0)
            memo = true;
        else if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc)
            json = argv[++i];
        else if (char* end = nullptr; std::strtol(argv[i], &end, 10) > 0 && *end == '\0')
            sizes.push_back(std::strtol(argv[i], nullptr, 10));
        else {
            std::fprintf(stderr, "usage: zeldbf_bench [--memo] [--json FILE] [RECORDS...]\n");
            return 2;
        }
    }
    // Chosen after all arguments are read, because --memo may come after other options and decides
    // which defaults apply.
    if (sizes.empty()) sizes = memo ? std::vector<long>{20000, 100000} : std::vector<long>{100000, 1000000};
    dbftest::TempDir dir;
#ifndef ZELDBF_HAVE_XBASE64
    std::printf("(libxbase64-dev not found: no Xbase64 figures)\n");
#endif
#ifndef ZELDBF_HAVE_SHAPELIB
    std::printf("(libshp-dev not found: no shapelib figures)\n");
#endif
    // Stays empty in a memo run, so the comparison of pack times below prints nothing then.
    std::vector<std::pair<long, double>> packs;
    for (long n : sizes) {
        if (memo)
            memo_workloads(n, dir.path());
        else
            packs.emplace_back(n, table_workloads(n, dir.path()));
    }
    // Compares each further size with the first. With the default sizes it reports the growth for
    // 10x the records, where a factor near 10 means that pack time grows in line with the table.
    for (size_t i = 1; i < packs.size(); ++i)
        std::printf("pack time N=%ld / N=%ld: %.2fx for %.0fx the records\n", packs[i].first,
                    packs[0].first, packs[i].second / packs[0].second,
                    static_cast<double>(packs[i].first) / static_cast<double>(packs[0].first));
    std::printf("peak memory of the process: %ld KB\n", peak_rss_kb());
    // Written last, when the figures of all sizes are in the list and the peak covers the whole
    // run.
    if (!json.empty()) write_json(json);
    return 0;
}
