// Bulk operations: sort on one C 20 key and on -N+C keys, export and import
// (delimited and CSV), for N = 100,000 and 1,000,000 records, beside
// python3-dbf's own CSV export of the same table, the delimited exports of
// pgdbf and dbview, and the PostgreSQL script beside pgdbf's (when
// installed).
//   zeldbf_bulk_bench [--sizes 100000,1000000] [--no-peer] [--dir DIR]
// Prints seconds, records per second and file-layer calls per record.
#include <zeldbf/sql.h>
#include <zeldbf/zeldbf.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbf_builder.h"
#include "io/file.h"

namespace {

// For each record count, the program writes a table, then sorts and exports it through one
// read-only handle, and imports the two exported files into empty tables of the same layout. The
// imports therefore depend on the exports having run first. Single library calls are timed by a
// Timer, while the delimited and SQL comparisons with other programs take the fastest of three
// runs. Those programs run through the shell on the same table, and their output goes to files
// beside it. Every clock reading is used only as a difference from another.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// NAME C 20, AMOUNT N 10.2, CITY C 15, WHEN D, OK L; written directly.
void write_table(const std::string& path, long n) {
    dbftest::Table t;
    t.fields = dbftest::schema("NAME C 20, AMOUNT N 10.2, CITY C 15, WHEN D, OK L");
    std::vector<unsigned char> head = dbftest::build(t);
    head.pop_back();  // the end mark goes after the records
    // One delete flag byte plus the five field widths: 55 bytes a record.
    const size_t rec = 1 + 20 + 10 + 15 + 8 + 1;
    // The header was built for a table with no records, so the count is patched into bytes 4 to 7,
    // low byte first: 100,000 is stored as A0 86 01 00.
    head[4] = static_cast<unsigned char>(n), head[5] = static_cast<unsigned char>(n >> 8);
    head[6] = static_cast<unsigned char>(n >> 16), head[7] = static_cast<unsigned char>(n >> 24);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(head.data(), 1, head.size(), f);
    // The extra byte takes snprintf's terminating null, which is never written to the file.
    std::vector<char> r(rec + 1);
    // The fixed start value gives the same records on every run. It must not be zero, because the
    // shifts and xors below would then yield zero forever.
    uint64_t x = 88172645463325252ull;
    for (long i = 0; i < n; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // The widths must add up to rec exactly: a blank flag, "name" plus 16, 10, 15, 8 for the
        // date and 1. The amount is at most 99999.99, which fits its 10 columns, and days stop at
        // 28 so that the date exists in every month.
        std::snprintf(r.data(), r.size(), " name%-16lu%10.2f%-15s%04d%02d%02d%c", static_cast<unsigned long>(x % 1000003),
                      static_cast<double>(x % 10000000) / 100.0, (x % 7) ? "springfield" : "shelbyville",
                      1950 + static_cast<int>(x % 70), 1 + static_cast<int>(x % 12), 1 + static_cast<int>(x % 28),
                      (x & 1) ? 'T' : 'F');
        std::fwrite(r.data(), 1, rec, f);
    }
    std::fputc(0x1A, f);
    std::fclose(f);
}

// Starts measuring when it is constructed, so declare it directly before the call to be timed.
// That call is written as the argument of stop(), which means it has finished before stop() reads
// the clock.
struct Timer {
    const char* what;
    long n;
    double start = now();
    uint64_t calls = zel::io::syscall_count();
    double stop(int16_t rc) const {
        // The clock is read before the printing, which stays out of the measured time.
        double s = now() - start;
        double per = static_cast<double>(zel::io::syscall_count() - calls) / static_cast<double>(n);
        // A nonzero code only marks the line as FAILED; the benchmark goes on.
        std::printf("  %-28s %8.3f s  %10.0f rec/s  %6.2f calls/rec%s\n", what, s, n / s, per,
                    rc == 0 ? "" : "  FAILED");
        return s;
    }
};

// Best of three runs of `work`, in seconds.
template <class Work>
double best_of_three(Work work) {
    double best = 0;
    for (int i = 0; i < 3; ++i) {
        double start = now();
        work();
        double s = now() - start;
        // The first run always sets best, since no time could be below its initial 0.
        if (i == 0 || s < best) best = s;
    }
    return best;
}

// Delimited export of `table` beside pgdbf and dbview (Debian packages
// pgdbf and dbview), best of three runs each, printed as the peer's time
// over ours. A peer that is not installed is named and skipped.
void delimited_export_peers(const std::string& table, const std::string& out, long n) {
    zel::Environment ev;
    zel::zeldbf t;
    t.set_read_only(true);
    if (t.Open(&ev, table.c_str()) != 0) return;
    const double ours = best_of_three([&] { t.export_(&ev, out.c_str(), ','); });
    t.Close(&ev);
    std::printf("  %-28s %8.3f s  %10.0f rec/s  (best of 3)\n", "export (delimiter ,)", ours, n / ours);
    struct Peer {
        const char* name;
        const char* program;
        std::string command;
    };
    // The shell's start and its redirection of the output count towards the peer's time.
    const Peer peers[] = {{"pgdbf", "/usr/bin/pgdbf", "/usr/bin/pgdbf " + table + " > " + out},
                          {"dbview -b -d ,", "/usr/bin/dbview", "/usr/bin/dbview -b -d , " + table + " > " + out}};
    for (const Peer& p : peers) {
        if (access(p.program, X_OK) != 0) {
            // Dropping the 9 characters of "/usr/bin/" leaves the package name, such as "pgdbf".
            std::printf("  %-28s not installed (apt-get install %s): skipped\n", p.name,
                        std::string(p.program).substr(9).c_str());
            continue;
        }
        int rc = 0;
        // The codes are ORed together, so one failed run of the three is enough to mark the line.
        const double theirs = best_of_three([&] { rc |= std::system(p.command.c_str()); });
        std::printf("  %-28s %8.3f s  %10.0f rec/s  (best of 3)%s | export %.2fx its speed (goal 2x)\n", p.name,
                    theirs, n / theirs, rc == 0 ? "" : "  FAILED", theirs / ours);
    }
    // This is the text file that main's import reads, so this function may only run after that
    // import.
    std::remove(out.c_str());
}

// The PostgreSQL script (export --sql: CREATE TABLE and COPY) beside
// pgdbf's, which is the same pair of statements: best of three runs each,
// ending with the ratio of pgdbf's time to ours.
void sql_export_peer(const std::string& table, const std::string& out, long n) {
    zel::Environment ev;
    zel::zeldbf t;
    t.set_read_only(true);
    if (t.Open(&ev, table.c_str()) != 0) return;
    int16_t rc = 0;
    const double ours = best_of_three([&] {
        // Each round starts without an output file; the removal is part of the measured time.
        std::remove(out.c_str());
        rc |= zel::export_sql(&ev, t, out.c_str(), zel::SqlExportOptions{}, nullptr);
    });
    t.Close(&ev);
    // The line is left open here, and both paths below finish it.
    std::printf("  %-28s %8.3f s  %10.0f rec/s  (best of 3)%s", "export --sql", ours, n / ours, rc == 0 ? "" : "  FAILED");
    if (access("/usr/bin/pgdbf", X_OK) != 0) {
        std::printf(" | pgdbf not installed (apt-get install pgdbf): skipped\n");
        std::remove(out.c_str());
        return;
    }
    int prc = 0;
    const std::string command = "/usr/bin/pgdbf " + table + " > " + out;
    const double theirs = best_of_three([&] { prc |= std::system(command.c_str()); });
    std::printf(" | pgdbf %8.3f s%s | ratio %.2fx pgdbf\n", theirs, prc == 0 ? "" : "  FAILED", theirs / ours);
    std::remove(out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes = {100000, 1000000};
    bool peer = true;
    std::string dir = "/tmp";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-peer") peer = false;
        else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            // strtol moves p past the digits and the comma is then skipped, so "1000,20000" gives
            // 1000 and then 20000.
            for (char* p = argv[++i]; *p;) {
                sizes.push_back(std::strtol(p, &p, 10));
                if (*p == ',') ++p;
            }
        } else {
            std::fprintf(stderr, "usage: zeldbf_bulk_bench [--sizes N,N] [--no-peer] [--dir DIR]\n");
            return 2;
        }
    }
    // The process id keeps the files of runs going on at the same time apart.
    std::string base = dir + "/zeldbf-bulk-" + std::to_string(getpid());
    std::vector<double> sort_times;
    for (long n : sizes) {
        std::printf("N = %ld\n", n);
        std::string table = base + ".dbf", sorted = base + ".s.dbf", text = base + ".txt",
                    csv = base + ".csv", target = base + ".t.dbf", peer_csv = base + ".peer.csv";
        write_table(table, n);
        zel::Environment ev;
        double export_rate = 0;
        {
            zel::zeldbf t;
            t.set_read_only(true);
            if (t.Open(&ev, table.c_str()) != 0) return 1;
            Timer s1{"sort NAME (C 20)", n};
            // One time per size is kept for the growth ratio printed at the end.
            sort_times.push_back(s1.stop(t.sort(&ev, sorted.c_str(), "NAME")));
            Timer s2{"sort -AMOUNT+NAME", n};
            s2.stop(t.sort(&ev, sorted.c_str(), "-AMOUNT+NAME"));
            Timer e1{"export (delimiter ,)", n};
            export_rate = n / e1.stop(t.export_(&ev, text.c_str(), ','));
            Timer e2{"export_csv", n};
            e2.stop(t.export_csv(&ev, csv.c_str()));
            t.Close(&ev);
        }
        double import_rate = 0, import_csv_rate = 0;
        for (bool as_csv : {false, true}) {
            dbftest::Table empty;
            empty.fields = dbftest::schema("NAME C 20, AMOUNT N 10.2, CITY C 15, WHEN D, OK L");
            // Both passes use the same target path, so an empty table is written there before each
            // one.
            dbftest::write_table(target, empty);
            zel::zeldbf t;
            if (t.Open(&ev, target.c_str()) != 0) return 1;
            Timer im{as_csv ? "import_csv" : "import (delimiter ,)", n};
            double s = im.stop(as_csv ? t.import_csv(&ev, csv.c_str()) : t.import(&ev, text.c_str(), ','));
            if (!as_csv) import_rate = n / s;
            else import_csv_rate = n / s;
            t.Close(&ev);
        }
        // Both rates cover the same n, so the inverted quotient is a ratio of times: 50,000 rec/s
        // for import_csv against 40,000 for import prints 1.25x.
        std::printf("  import takes %.2fx the time of import_csv (goal 1.1x at most)\n", import_csv_rate / import_rate);
        if (peer) delimited_export_peers(table, text, n);
        if (peer) sql_export_peer(table, base + ".sql", n);
        if (peer) {
            // With -c, sys.argv[0] is "-c" itself, so the table is argv[1] and the output file
            // argv[2].
            std::string cmd = "/usr/bin/python3 -c \"import dbf,sys; t=dbf.Table(sys.argv[1]); t.open(dbf.READ_ONLY); "
                              "dbf.export(t, filename=sys.argv[2], format='csv'); t.close()\" " +
                              table + " " + peer_csv;
            // A single run, which includes starting the interpreter and loading the module.
            double start = now();
            int rc = std::system(cmd.c_str());
            double s = now() - start;
            std::printf("  %-28s %8.3f s  %10.0f rec/s%s\n", "python3-dbf CSV export", s, n / s, rc == 0 ? "" : "  FAILED");
            std::printf("  export / python3-dbf: %.1fx, import / python3-dbf: %.1fx\n", export_rate / (n / s),
                        import_rate / (n / s));
        }
        for (const std::string& f : {table, sorted, text, csv, target, peer_csv}) std::remove(f.c_str());
    }
    // Compares the last size given with the first: 0.2 s and then 2.4 s print 12.0x.
    if (sort_times.size() >= 2)
        std::printf("sort NAME, N = %ld over N = %ld: %.1fx the time\n", sizes.back(), sizes.front(),
                    sort_times.back() / sort_times.front());
    return 0;
}
