// Index workloads, timed: createindex on a character and on a numeric key,
// append with one attached index (beside a plain append), find of random
// existing keys with a read of the record, Update changing the key field of
// random records (N/20 of them), and delete every tenth record then Pack
// with one index. The same workloads then run through one tag of a
// production index (MDX): add_tag on a table with records, append with the
// tag, find + read, Update of the key field, delete every tenth + Pack.
// Beside them, one tag of a FoxPro table's structural CDX: add_tag on the
// table with its records and append with the tag, each against its MDX
// figure.
//
//   zeldbf_index_bench [--cache BYTES] [N ...]
//       each workload for each N (default 100000 1000000), with the block
//       cache at its default budget or at BYTES
//
// Every workload runs in a child process of its own, so that its peak memory
// (VmHWM, reset when the workload starts) is its own. Printed per workload:
// records per second; system calls per record, from the kernel
// (/proc/self/io) and from the library's file layer; reads and writes of
// the file layer per record; and, where an index of this program's own
// counting kind is attached, node block reads and writes per record.
#include <zeldbf/zeldbf.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "dbf_builder.h"
#include "io/file.h"

namespace {

using Clock = std::chrono::steady_clock;

// What one workload measured; sent from the child to the parent as bytes.
struct Figures {
    long n = 0;                  // records the workload is about
    double seconds = 0;
    double kernel_calls = 0;     // read- and write-like system calls, from the kernel
    double layer_calls = 0;      // every call of the file layer
    double layer_reads = 0;
    double layer_writes = 0;
    double node_reads = 0;       // counting index only
    double node_file_reads = 0;  // of those, reads that reached the file (below the block cache)
    double node_writes = 0;
    double anchor_writes = 0;
    long peak_kb = 0;            // VmHWM during the workload
    long start_kb = 0;           // VmRSS when it started
    long failures = 0;           // operations that returned a code
    int16_t first_code = 0;
    long index_blocks = 0;       // node blocks of the index file afterwards
    int depth = 0;               // levels of the tree afterwards
    bool ok = false;
};

// ---- counters ---------------------------------------------------------------------------
struct LayerCounts {
    uint64_t reads = 0, writes = 0;
};
LayerCounts g_layer;

zel::io::Fault count_call(zel::io::Op op, void*) {
    if (op == zel::io::Op::read) ++g_layer.reads;
    if (op == zel::io::Op::write) ++g_layer.writes;
    return zel::io::Fault{};
}

struct NodeCounts {
    uint64_t reads = 0, writes = 0, anchors = 0, file_reads = 0;
};

NodeCounts g_nodes;

// One node read, counted; a read that made a system call reached the file.
template <class Read>
int16_t counted_read(Read read) {
    ++g_nodes.reads;
    const uint64_t calls = zel::io::syscall_count();
    int16_t rc = read();
    if (zel::io::syscall_count() != calls) ++g_nodes.file_reads;
    return rc;
}

// An NDX index that counts the node blocks it moves and its anchor writes;
// everything else is the library's.
class counting_ndx : public zel::ndx {
protected:
    int16_t read_node_block(zel::Environment* ev, zel::node* n) override {
        return counted_read([&] { return ndx::read_node_block(ev, n); });
    }
    int16_t write_node_block(zel::Environment* ev, zel::node* n) override {
        ++g_nodes.writes;
        return ndx::write_node_block(ev, n);
    }
    int16_t write_header(zel::Environment* ev) override {
        ++g_nodes.anchors;
        return ndx::write_header(ev);
    }
};

// A tag of a production index that counts the same way. The table that
// opened the file follows it like its own tags, as its file is the table's.
class counting_mdx : public zel::mdx {
protected:
    int16_t read_node_block(zel::Environment* ev, zel::node* n) override {
        return counted_read([&] { return mdx::read_node_block(ev, n); });
    }
    int16_t write_node_block(zel::Environment* ev, zel::node* n) override {
        ++g_nodes.writes;
        return mdx::write_node_block(ev, n);
    }
    int16_t write_header(zel::Environment* ev) override {
        ++g_nodes.anchors;
        return mdx::write_header(ev);
    }
};

uint64_t kernel_syscalls() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0, total = 0;
    while (in >> key >> value)
        if (key == "syscr:" || key == "syscw:") total += value;
    return total;
}

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t len = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, len, field) == 0) return std::atol(line.c_str() + len + 1);
    return -1;
}

// Makes VmHWM start again from the current resident size.
void reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

// Times `work` and fills the counters of `f` per record.
void measure(Figures& f, const std::function<void()>& work) {
    reset_peak();
    f.start_kb = status_kb("VmRSS:");
    g_layer = {};
    g_nodes = {};
    zel::io::set_fault_hook(count_call, nullptr);
    const uint64_t calls = kernel_syscalls();
    const uint64_t layer = zel::io::syscall_count();
    auto start = Clock::now();
    work();
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double n = static_cast<double>(f.n);
    f.kernel_calls = static_cast<double>(kernel_syscalls() - calls) / n;
    f.layer_calls = static_cast<double>(zel::io::syscall_count() - layer) / n;
    zel::io::set_fault_hook(nullptr, nullptr);
    f.layer_reads = static_cast<double>(g_layer.reads) / n;
    f.layer_writes = static_cast<double>(g_layer.writes) / n;
    f.node_reads = static_cast<double>(g_nodes.reads) / n;
    f.node_file_reads = static_cast<double>(g_nodes.file_reads) / n;
    f.node_writes = static_cast<double>(g_nodes.writes) / n;
    f.anchor_writes = static_cast<double>(g_nodes.anchors) / n;
    f.peak_kb = status_kb("VmHWM:");
}

// Runs `body` in a child process and returns what it measured.
Figures in_child(const std::function<Figures()>& body) {
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Figures f = body();
        f.ok = true;
        ssize_t w = write(fds[1], &f, sizeof f);
        _exit(w == static_cast<ssize_t>(sizeof f) ? 0 : 1);
    }
    close(fds[1]);
    Figures f;
    if (read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f.ok = false;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return f;
}

// ---- the table ------------------------------------------------------------------------------
// NAME C 20, AMOUNT N 10.2, WHEN D: names in append order and in key order
// ("name 000000000000000", "name 000000000000001", ...), amounts scattered.
// (A C 20 index built by insertions in random key order leaves its nodes
// about two thirds full and reaches NDX's 65535-block limit near 700,000
// keys; appended in key order its nodes stay full.)
void name_of(long i, char* out, size_t size) { std::snprintf(out, size, "name %015ld", i); }
void amount_of(long i, char* out, size_t size) {
    // Scattered over 0 to 99999.99 alike at every size, so that the rebuild's
    // sort meets the same kind of input at 100,000 and at 1,000,000 records.
    const uint64_t h = (static_cast<uint64_t>(i) * 2654435761u) % 10000000u;
    std::snprintf(out, size, "%.2f", static_cast<double>(h) / 100.0);
}

void make_table(const std::string& path) {
    dbftest::Table t;
    t.fields = dbftest::schema("NAME C 20, AMOUNT N 10.2, WHEN D");
    dbftest::write_table(path, t);
}

// Appends records first..first+count-1; counts the failed Writes.
void append(zel::Environment* ev, zel::zeldbf& table, long first, long count, Figures& f) {
    zel::zelfield* name = table.field(ev, 0);
    zel::zelfield* amount = table.field(ev, 1);
    zel::zelfield* when = table.field(ev, 2);
    char text[32];
    for (long i = first; i < first + count; ++i) {
        name_of(i, text, sizeof text);
        name->put(ev, text);
        amount_of(i, text, sizeof text);
        amount->put(ev, text);
        when->put(ev, "20261222");
        if (int16_t rc = table.Write(ev); rc != 0) {
            if (f.failures++ == 0) f.first_code = rc;
        }
    }
}

// Attaches an existing NDX file through a counting index the caller frees.
counting_ndx* attach_counting(zel::Environment* ev, zel::zeldbf& table, const std::string& path) {
    auto* file = zel::som_new<zel::ndxfile>();
    if (file->mopen(ev, path.c_str()) != 0) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    auto* x = new counting_ndx();
    x->adopt_nfile(true);
    if (x->set(ev, file, &table) != 0) {
        std::fprintf(stderr, "cannot attach %s\n", path.c_str());
        std::exit(1);
    }
    table.set_index_list(ev, x);
    return x;
}

long file_blocks(const std::string& path) {
    auto bytes = dbftest::read_file(path);
    return static_cast<long>(bytes.size() / 512) - 1;
}

// Levels of the tree in an NDX file, down its leftmost edge.
int tree_depth(const std::string& path) {
    auto bytes = dbftest::read_file(path);
    if (bytes.size() < 512) return 0;
    uint32_t block = dbftest::le16(bytes, 0);
    int depth = 0;
    while (block != 0 && (block + 1) * 512 <= bytes.size() && depth < 64) {
        ++depth;
        block = dbftest::le32(bytes, block * 512 + 4);
    }
    return depth;
}

std::vector<long> random_records(long count, long n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<long> pick(1, n);
    std::vector<long> out(static_cast<size_t>(count));
    for (long& r : out) r = pick(rng);
    return out;
}

// ---- the workloads ---------------------------------------------------------------------------
struct Paths {
    std::string dir, table, name_index, amount_index;
};

Figures plain_append(const Paths& p, long n) {
    return in_child([&] {
        Figures f;
        f.n = n;
        make_table(p.table);
        zel::Environment ev;
        zel::zeldbf table;
        table.Open(&ev, p.table.c_str());
        measure(f, [&] { append(&ev, table, 0, n, f); });
        table.Close(&ev);
        return f;
    });
}

Figures create_index_once(const Paths& p, long n, const std::string& index, const char* expression);

// The fastest of three builds, each in a process of its own: the ratio of
// the two sizes' times is a bound, and one build of 100,000 keys is short.
template <class Once>
Figures fastest_of_three(Once once) {
    Figures best;
    for (int round = 0; round < 3; ++round) {
        Figures f = once();
        if (round == 0 || (f.ok && f.seconds < best.seconds)) best = f;
    }
    return best;
}

Figures create_index(const Paths& p, long n, const std::string& index, const char* expression) {
    return fastest_of_three([&] { return create_index_once(p, n, index, expression); });
}

Figures create_index_once(const Paths& p, long n, const std::string& index, const char* expression) {
    return in_child([&] {
        Figures f;
        f.n = n;
        zel::Environment ev;
        zel::zeldbf table;
        table.Open(&ev, p.table.c_str());
        measure(f, [&] {
            if (int16_t rc = table.createindex(&ev, index.c_str(), expression); rc != 0) {
                f.failures = 1;
                f.first_code = rc;
            }
        });
        table.Close(&ev);
        f.index_blocks = file_blocks(index);
        f.depth = tree_depth(index);
        return f;
    });
}

Figures indexed_append(const Paths& p, long n, const char* expression) {
    return in_child([&] {
        Figures f;
        f.n = n;
        const std::string table_path = p.dir + "/append.dbf";
        const std::string index_path = p.dir + "/append.ndx";
        make_table(table_path);
        zel::Environment ev;
        {
            zel::zeldbf table;
            table.Open(&ev, table_path.c_str());
            table.createindex(&ev, index_path.c_str(), expression);
            table.Close(&ev);
        }
        zel::zeldbf table;
        table.Open(&ev, table_path.c_str());
        counting_ndx* x = attach_counting(&ev, table, index_path);
        measure(f, [&] { append(&ev, table, 0, n, f); });
        table.Close(&ev);
        delete x;
        f.index_blocks = file_blocks(index_path);
        f.depth = tree_depth(index_path);
        return f;
    });
}

Figures find_and_read(const Paths& p, long n) {
    return in_child([&] {
        Figures f;
        f.n = n;
        zel::Environment ev;
        zel::zeldbf table;
        table.Open(&ev, p.table.c_str());
        counting_ndx* x = attach_counting(&ev, table, p.name_index);
        table.use_index(&ev, p.name_index.c_str());
        zel::zelfield* name = table.field(&ev, 0);
        zel::zelfield* amount = table.field(&ev, 1);
        auto picks = random_records(n, n, 777);
        long checksum = 0;
        measure(f, [&] {
            char text[32];
            for (long r : picks) {
                name_of(r - 1, text, sizeof text);
                int16_t rc = table.find(&ev, text);
                if (rc == 0 && table._get_current_record(&ev) != r) rc = -1;
                if (rc != 0) {
                    if (f.failures++ == 0) f.first_code = rc;
                    continue;
                }
                checksum += name->get(&ev)[5] + amount->get(&ev)[0];
            }
        });
        table.Close(&ev);
        delete x;
        f.depth = tree_depth(p.name_index);
        if (checksum == 42) std::printf(" ");
        return f;
    });
}

// Key changes of `count` random records: new names or amounts that land all
// over the key order.
Figures update_key(const Paths& p, long n, long count, bool numeric) {
    return in_child([&] {
        Figures f;
        f.n = count;
        const std::string& index = numeric ? p.amount_index : p.name_index;
        zel::Environment ev;
        zel::zeldbf table;
        table.Open(&ev, p.table.c_str());
        counting_ndx* x = attach_counting(&ev, table, index);
        zel::zelfield* key = table.field(&ev, numeric ? 1 : 0);
        auto picks = random_records(count, n, 4242);
        measure(f, [&] {
            char text[48];
            long i = 0;
            for (long r : picks) {
                if (numeric)
                    std::snprintf(text, sizeof text, "%.2f", static_cast<double>((r * 7919 + i++) % 10000000) / 100.0);
                else
                    std::snprintf(text, sizeof text, "name %ld u%ld", (r * 7919) % n, i++ % 1000000);
                int16_t rc = table.GoTo(&ev, static_cast<int32_t>(r));
                if (rc == 0) {
                    key->put(&ev, text);
                    rc = table.Update(&ev);
                }
                if (rc != 0 && f.failures++ == 0) f.first_code = rc;
            }
        });
        table.Close(&ev);
        delete x;
        f.depth = tree_depth(index);
        f.index_blocks = file_blocks(index);
        return f;
    });
}

Figures delete_and_pack(const Paths& p, long n) {
    return in_child([&] {
        Figures f;
        f.n = n;
        zel::Environment ev;
        zel::zeldbf table;
        table.Open(&ev, p.table.c_str());
        counting_ndx* x = attach_counting(&ev, table, p.name_index);
        measure(f, [&] {
            for (long r = 10; r <= n; r += 10) {
                table.GoTo(&ev, static_cast<int32_t>(r));
                table.Delete(&ev);
            }
            if (int16_t rc = table.Pack(&ev); rc != 0) {
                f.failures = 1;
                f.first_code = rc;
            }
        });
        std::string report;
        if (!x->check(&ev, &table, &report)) {
            std::fprintf(stderr, "index after pack:\n%s", report.c_str());
            if (f.failures++ == 0) f.first_code = -2;
        }
        table.Close(&ev);
        delete x;
        return f;
    });
}

void print(const char* workload, const Figures& f, bool counting) {
    if (!f.ok) {
        std::printf("%-24s N=%-8ld the workload's process failed\n", workload, f.n);
        return;
    }
    std::printf("%-24s N=%-8ld %8.3f s %10.0f rec/s | calls/rec kernel %5.2f layer %5.2f (r %5.2f w %5.2f)",
                workload, f.n, f.seconds, static_cast<double>(f.n) / f.seconds, f.kernel_calls, f.layer_calls,
                f.layer_reads, f.layer_writes);
    if (counting)
        std::printf(" | nodes/rec r %5.3f (file %5.3f) w %5.3f anchor %5.3f", f.node_reads, f.node_file_reads,
                    f.node_writes, f.anchor_writes);
    std::printf(" | peak %7ld KB (+%ld)", f.peak_kb, f.peak_kb - f.start_kb);
    if (f.depth) std::printf(" | depth %d", f.depth);
    if (f.index_blocks) std::printf(" | %ld node blocks", f.index_blocks);
    if (f.failures) std::printf(" | %ld FAILED, first code %d", f.failures, f.first_code);
    std::printf("\n");
    std::fflush(stdout);
}

// The table of one size as plain_append wrote it, with its production index
// flag set, before the NDX workloads change its records.
std::string mdx_base(const std::string& dir, long n) { return dir + "/mdx_base_" + std::to_string(n) + ".dbf"; }

// Copied, not read into memory: the workloads' processes start from the
// parent's resident size.
void save_mdx_base(const Paths& p, long n) {
    const std::string base = mdx_base(p.dir, n);
    std::filesystem::copy_file(p.table, base, std::filesystem::copy_options::overwrite_existing);
    std::fstream out(base, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(28);
    out.put(1);
}

// The same table as a FoxPro 2 table without a CDX yet (add_tag makes it).
std::string cdx_base(const std::string& dir, long n) { return dir + "/cdx_base_" + std::to_string(n) + ".dbf"; }

void save_cdx_base(const Paths& p, long n) {
    const std::string base = cdx_base(p.dir, n);
    std::filesystem::copy_file(p.table, base, std::filesystem::copy_options::overwrite_existing);
    std::fstream out(base, std::ios::in | std::ios::out | std::ios::binary);
    out.put(static_cast<char>(0xF5));
    out.seekp(28);
    out.put(0);
}

struct SizeFigures {
    long n;
    Figures plain, create_c, create_n, append_c, append_n, find, update_c, update_n, pack;
};

SizeFigures run(long n, const std::string& dir) {
    Paths p{dir, dir + "/bench.dbf", dir + "/name.ndx", dir + "/amount.ndx"};
    SizeFigures s;
    s.n = n;
    s.plain = plain_append(p, n);
    print("append, no index", s.plain, false);
    save_mdx_base(p, n);
    save_cdx_base(p, n);
    s.create_c = create_index(p, n, p.name_index, "NAME");
    print("createindex C 20", s.create_c, false);
    s.create_n = create_index(p, n, p.amount_index, "AMOUNT");
    print("createindex N 10.2", s.create_n, false);
    s.append_c = indexed_append(p, n, "NAME");
    print("append, index C 20", s.append_c, true);
    s.append_n = indexed_append(p, n, "AMOUNT");
    print("append, index N 10.2", s.append_n, true);
    s.find = find_and_read(p, n);
    print("find + read (C 20)", s.find, true);
    s.update_c = update_key(p, n, n / 20, false);
    print("update key C 20, N/20", s.update_c, true);
    s.update_n = update_key(p, n, n / 20, true);
    print("update key N 10.2, N/20", s.update_n, true);
    s.pack = delete_and_pack(p, n);
    print("delete 1/10 + pack", s.pack, true);
    return s;
}

// The bounds, figure by figure.
void bounds(const SizeFigures& s) {
    std::printf("bounds at N=%ld:\n", s.n);
    for (auto [name, f, key] : {std::tuple{"C 20", &s.create_c, 20}, std::tuple{"N 10.2", &s.create_n, 8}}) {
        // Each node block once, plus the anchor (written at creation and after the build).
        double writes = f->layer_writes * static_cast<double>(f->n);
        double limit_kb = static_cast<double>(f->n) * (key + 4) / 1024.0;
        std::printf("  createindex %-6s node block writes %.0f for %ld node blocks (+ anchor writes); "
                    "memory growth %ld KB, n x (key + 4) = %.0f KB\n",
                    name, writes, f->index_blocks, f->peak_kb - f->start_kb, limit_kb);
    }
    for (auto [name, f] : {std::pair{"C 20", &s.append_c}, std::pair{"N 10.2", &s.append_n}}) {
        // Splits: node writes beyond one a record, and the anchor writes that follow them.
        double split_calls = (f->node_writes - 1.0) + f->anchor_writes;
        std::printf("  append with index %-6s %+.2f calls/rec over the plain append (kernel), "
                    "%.2f of them split writes: %+.2f without splits (bound 2)\n",
                    name, f->kernel_calls - s.plain.kernel_calls, split_calls,
                    f->kernel_calls - s.plain.kernel_calls - split_calls);
    }
    std::printf("  find + read: %.2f node reads + %.2f other reads per find, tree depth %d "
                "(bound: depth - 1 = %d node reads below the root, + the record); %.2f node reads and "
                "%.2f reads in all per find reach the file below the block cache (goal 1.3 node reads)\n",
                s.find.node_reads, s.find.layer_reads - s.find.node_reads, s.find.depth, s.find.depth - 1,
                s.find.node_file_reads, s.find.kernel_calls);
    // An insertion into a full node writes the anchor once and splits: two
    // more node writes (the new half and the parent) than an insertion that fits.
    for (auto [name, f] : {std::pair{"C 20", &s.update_c}, std::pair{"N 10.2", &s.update_n}})
        std::printf("  update key %-6s %.2f node writes per record, %.2f splits per record: %.2f without "
                    "splits (bound 3)\n",
                    name, f->node_writes, f->anchor_writes, f->node_writes - 2 * f->anchor_writes);
}

// ---- the workloads through one MDX tag -------------------------------------------------------
struct MdxPaths {
    std::string table, mdx;
};

// A fresh copy of the base table (or an empty table with the flag) and a new,
// empty production index beside it.
MdxPaths fresh_mdx_table(const std::string& dir, long n, bool empty) {
    MdxPaths m{dir + "/mdxwork.dbf", dir + "/mdxwork.mdx"};
    if (empty) {
        dbftest::Table t;
        t.fields = dbftest::schema("NAME C 20, AMOUNT N 10.2, WHEN D");
        t.production_flag = 1;
        dbftest::write_table(m.table, t);
    } else {
        std::filesystem::copy_file(mdx_base(dir, n), m.table, std::filesystem::copy_options::overwrite_existing);
    }
    std::remove(m.mdx.c_str());
    zel::Environment ev;
    zel::mdx maker;
    maker.create(&ev, m.table.c_str());
    if (!maker.get_nfile(&ev)) {
        std::fprintf(stderr, "cannot create %s\n", m.mdx.c_str());
        std::exit(1);
    }
    return m;
}

// Defines a counting tag over `expression` in the table's production index
// (filled from the records). The caller frees it after Close.
counting_mdx* add_counting_tag(zel::Environment* ev, zel::zeldbf& table, const char* name, const char* expression) {
    auto* x = new counting_mdx();
    table.set_index_list(ev, x);
    if (x->mdx_add_tag(ev, name, expression, &table, table.production_index()) != 0) {
        std::fprintf(stderr, "cannot add tag %s: %d %s\n", name, ev->error_code(), ev->error_message());
        std::exit(1);
    }
    return x;
}

void open_mdx_table(zel::Environment* ev, zel::zeldbf& table, const std::string& path) {
    if (table.Open(ev, path.c_str()) != 0 || !table.production_index()) {
        std::fprintf(stderr, "cannot open %s with its production index\n", path.c_str());
        std::exit(1);
    }
}

// Node blocks of a file of one tag (units 0 to 3 are the header and the tag
// table; every block, the tag header included, takes block_units units).
long mdx_node_blocks(const std::string& path) {
    auto bytes = dbftest::read_file(path);
    if (bytes.size() < 2048) return 0;
    const long units = dbftest::le16(bytes, 20) ? dbftest::le16(bytes, 20) : 1;
    return (static_cast<long>(bytes.size() / 512) - 4) / units - 1;
}

// Levels of the first tag's tree, down its leftmost edge.
int mdx_tree_depth(const std::string& path) {
    auto bytes = dbftest::read_file(path);
    if (bytes.size() < 2048) return 0;
    const uint32_t header = dbftest::le32(bytes, 544);
    if ((static_cast<size_t>(header) + 1) * 512 > bytes.size()) return 0;
    uint32_t block = dbftest::le32(bytes, header * 512);
    int depth = 0;
    while (block != 0 && (static_cast<size_t>(block) + 1) * 512 <= bytes.size() && depth < 64) {
        ++depth;
        block = dbftest::le32(bytes, block * 512 + 4);
    }
    return depth;
}

Figures add_tag_once(const std::string& dir, long n, const char* expression) {
    return in_child([&] {
        Figures f;
        f.n = n;
        MdxPaths m = fresh_mdx_table(dir, n, false);
        zel::Environment ev;
        zel::zeldbf table;
        open_mdx_table(&ev, table, m.table);
        measure(f, [&] {
            if (int16_t rc = table.add_tag(&ev, "KEY", expression); rc != 0) {
                f.failures = 1;
                f.first_code = rc;
            }
        });
        table.Close(&ev);
        f.index_blocks = mdx_node_blocks(m.mdx);
        f.depth = mdx_tree_depth(m.mdx);
        return f;
    });
}

// The fastest of three, as for createindex.
Figures add_tag(const std::string& dir, long n, const char* expression) {
    return fastest_of_three([&] { return add_tag_once(dir, n, expression); });
}

Figures tag_append(const std::string& dir, long n, const char* expression) {
    return in_child([&] {
        Figures f;
        f.n = n;
        MdxPaths m = fresh_mdx_table(dir, n, true);
        zel::Environment ev;
        zel::zeldbf table;
        open_mdx_table(&ev, table, m.table);
        counting_mdx* x = add_counting_tag(&ev, table, "KEY", expression);
        measure(f, [&] { append(&ev, table, 0, n, f); });
        table.Close(&ev);
        delete x;
        f.index_blocks = mdx_node_blocks(m.mdx);
        f.depth = mdx_tree_depth(m.mdx);
        return f;
    });
}

Figures tag_find_and_read(const std::string& dir, long n) {
    return in_child([&] {
        Figures f;
        f.n = n;
        MdxPaths m = fresh_mdx_table(dir, n, false);
        zel::Environment ev;
        zel::zeldbf table;
        open_mdx_table(&ev, table, m.table);
        counting_mdx* x = add_counting_tag(&ev, table, "KEY", "NAME");
        table.use_index(&ev, "KEY");
        zel::zelfield* name = table.field(&ev, 0);
        zel::zelfield* amount = table.field(&ev, 1);
        auto picks = random_records(n, n, 777);
        long checksum = 0;
        measure(f, [&] {
            char text[32];
            for (long r : picks) {
                name_of(r - 1, text, sizeof text);
                int16_t rc = table.find(&ev, text);
                if (rc == 0 && table._get_current_record(&ev) != r) rc = -1;
                if (rc != 0) {
                    if (f.failures++ == 0) f.first_code = rc;
                    continue;
                }
                checksum += name->get(&ev)[5] + amount->get(&ev)[0];
            }
        });
        table.Close(&ev);
        delete x;
        f.depth = mdx_tree_depth(m.mdx);
        if (checksum == 42) std::printf(" ");
        return f;
    });
}

Figures tag_update_key(const std::string& dir, long n, long count, bool numeric) {
    return in_child([&] {
        Figures f;
        f.n = count;
        MdxPaths m = fresh_mdx_table(dir, n, false);
        zel::Environment ev;
        zel::zeldbf table;
        open_mdx_table(&ev, table, m.table);
        counting_mdx* x = add_counting_tag(&ev, table, "KEY", numeric ? "AMOUNT" : "NAME");
        zel::zelfield* key = table.field(&ev, numeric ? 1 : 0);
        auto picks = random_records(count, n, 4242);
        measure(f, [&] {
            char text[48];
            long i = 0;
            for (long r : picks) {
                if (numeric)
                    std::snprintf(text, sizeof text, "%.2f", static_cast<double>((r * 7919 + i++) % 10000000) / 100.0);
                else
                    std::snprintf(text, sizeof text, "name %ld u%ld", (r * 7919) % n, i++ % 1000000);
                int16_t rc = table.GoTo(&ev, static_cast<int32_t>(r));
                if (rc == 0) {
                    key->put(&ev, text);
                    rc = table.Update(&ev);
                }
                if (rc != 0 && f.failures++ == 0) f.first_code = rc;
            }
        });
        table.Close(&ev);
        delete x;
        f.depth = mdx_tree_depth(m.mdx);
        f.index_blocks = mdx_node_blocks(m.mdx);
        return f;
    });
}

// The pack's full rebuild counts the file's blocks from 4 again: the file
// afterwards holds the tag header and the new tree only.
Figures tag_delete_and_pack(const std::string& dir, long n) {
    return in_child([&] {
        Figures f;
        f.n = n;
        MdxPaths m = fresh_mdx_table(dir, n, false);
        zel::Environment ev;
        zel::zeldbf table;
        open_mdx_table(&ev, table, m.table);
        counting_mdx* x = add_counting_tag(&ev, table, "KEY", "NAME");
        measure(f, [&] {
            for (long r = 10; r <= n; r += 10) {
                table.GoTo(&ev, static_cast<int32_t>(r));
                table.Delete(&ev);
            }
            if (int16_t rc = table.Pack(&ev); rc != 0) {
                f.failures = 1;
                f.first_code = rc;
            }
        });
        std::string report;
        if (!x->check(&ev, &table, &report)) {
            std::fprintf(stderr, "tag after pack:\n%s", report.c_str());
            if (f.failures++ == 0) f.first_code = -2;
        }
        table.Close(&ev);
        delete x;
        f.index_blocks = mdx_node_blocks(m.mdx);
        f.depth = mdx_tree_depth(m.mdx);
        return f;
    });
}

struct MdxFigures {
    long n;
    Figures add_c, add_n, append_c, append_n, find, update_c, update_n, pack;
};

MdxFigures run_mdx(long n, const std::string& dir) {
    MdxFigures s;
    s.n = n;
    s.add_c = add_tag(dir, n, "NAME");
    print("add_tag C 20", s.add_c, false);
    s.add_n = add_tag(dir, n, "AMOUNT");
    print("add_tag N 10.2", s.add_n, false);
    s.append_c = tag_append(dir, n, "NAME");
    print("append, tag C 20", s.append_c, true);
    s.append_n = tag_append(dir, n, "AMOUNT");
    print("append, tag N 10.2", s.append_n, true);
    s.find = tag_find_and_read(dir, n);
    print("find + read, tag C 20", s.find, true);
    s.update_c = tag_update_key(dir, n, n / 20, false);
    print("update tag C 20, N/20", s.update_c, true);
    s.update_n = tag_update_key(dir, n, n / 20, true);
    print("update tag N 10.2, N/20", s.update_n, true);
    s.pack = tag_delete_and_pack(dir, n);
    print("delete 1/10 + pack, tag", s.pack, true);
    return s;
}

// The NDX bounds for one tag; `plain` is the append without an index.
void mdx_bounds(const MdxFigures& s, const Figures& plain) {
    std::printf("MDX tag bounds at N=%ld:\n", s.n);
    for (auto [name, f, key] : {std::tuple{"C 20", &s.add_c, 20}, std::tuple{"N 10.2", &s.add_n, 8}}) {
        // Each node block once, plus the tag header, descriptor and file header.
        double writes = f->layer_writes * static_cast<double>(f->n);
        double limit_kb = static_cast<double>(f->n) * (key + 4) / 1024.0;
        std::printf("  add_tag %-6s writes %.0f for %ld node blocks (+ header writes); "
                    "memory growth %ld KB, n x (key + 4) = %.0f KB\n",
                    name, writes, f->index_blocks, f->peak_kb - f->start_kb, limit_kb);
    }
    for (auto [name, f] : {std::pair{"C 20", &s.append_c}, std::pair{"N 10.2", &s.append_n}}) {
        double split_calls = (f->node_writes - 1.0) + f->anchor_writes;
        std::printf("  append with tag %-6s %+.2f calls/rec over the plain append (kernel), "
                    "%.2f of them split writes: %+.2f without splits (bound 2)\n",
                    name, f->kernel_calls - plain.kernel_calls, split_calls,
                    f->kernel_calls - plain.kernel_calls - split_calls);
    }
    std::printf("  find + read: %.2f node reads + %.2f other reads per find, tree depth %d "
                "(bound: depth - 1 = %d node reads below the root, + the record); %.2f node reads and "
                "%.2f reads in all per find reach the file below the block cache (goal 1.3 node reads)\n",
                s.find.node_reads, s.find.layer_reads - s.find.node_reads, s.find.depth, s.find.depth - 1,
                s.find.node_file_reads, s.find.kernel_calls);
    for (auto [name, f] : {std::pair{"C 20", &s.update_c}, std::pair{"N 10.2", &s.update_n}})
        std::printf("  update tag %-6s %.2f node writes per record, %.2f splits per record: %.2f without "
                    "splits (bound 3)\n",
                    name, f->node_writes, f->anchor_writes, f->node_writes - 2 * f->anchor_writes);
    std::printf("  delete 1/10 + pack: %.3f node writes per record for %ld node blocks afterwards "
                "(each once: %.3f)\n",
                s.pack.node_writes, s.pack.index_blocks,
                static_cast<double>(s.pack.index_blocks) / static_cast<double>(s.pack.n));
}

double ratio(const Figures& a, const Figures& b) { return a.seconds / b.seconds; }

// ---- one tag of a structural CDX -----------------------------------------------------------
// A fresh copy of the FoxPro base table (or an empty FoxPro table), no CDX.
std::string fresh_cdx_table(const std::string& dir, long n, bool empty) {
    const std::string table = dir + "/cdxwork.dbf";
    if (empty) {
        dbftest::Table t;
        t.version = 0xF5;
        t.fields = dbftest::schema("NAME C 20, AMOUNT N 10.2, WHEN D");
        dbftest::write_table(table, t);
    } else {
        std::filesystem::copy_file(cdx_base(dir, n), table, std::filesystem::copy_options::overwrite_existing);
    }
    std::remove((dir + "/cdxwork.cdx").c_str());
    return table;
}

long cdx_blocks(const std::string& dir) {
    return static_cast<long>(dbftest::read_file(dir + "/cdxwork.cdx").size() / 512);
}

Figures cdx_add_tag_once(const std::string& dir, long n, const char* expression) {
    return in_child([&] {
        Figures f;
        f.n = n;
        const std::string path = fresh_cdx_table(dir, n, false);
        zel::Environment ev;
        zel::zeldbf table;
        if (table.Open(&ev, path.c_str()) != 0) std::exit(1);
        measure(f, [&] {
            if (int16_t rc = table.add_tag(&ev, "KEY", expression); rc != 0) {
                f.failures = 1;
                f.first_code = rc;
            }
        });
        table.Close(&ev);
        f.index_blocks = cdx_blocks(dir);
        return f;
    });
}

Figures cdx_add_tag(const std::string& dir, long n, const char* expression) {
    return fastest_of_three([&] { return cdx_add_tag_once(dir, n, expression); });
}

Figures cdx_append(const std::string& dir, long n, const char* expression) {
    return in_child([&] {
        Figures f;
        f.n = n;
        const std::string path = fresh_cdx_table(dir, n, true);
        zel::Environment ev;
        zel::zeldbf table;
        if (table.Open(&ev, path.c_str()) != 0 || table.add_tag(&ev, "KEY", expression) != 0) std::exit(1);
        measure(f, [&] { append(&ev, table, 0, n, f); });
        std::string report;
        if (!table.index_at(0)->check(&ev, &table, &report)) {
            std::fprintf(stderr, "CDX tag after the appends:\n%s", report.c_str());
            if (f.failures++ == 0) f.first_code = -2;
        }
        table.Close(&ev);
        f.index_blocks = cdx_blocks(dir);
        return f;
    });
}

struct CdxFigures {
    long n;
    Figures add_c, add_n, append_c, append_n;
};

CdxFigures run_cdx(long n, const std::string& dir) {
    CdxFigures s;
    s.n = n;
    s.add_c = cdx_add_tag(dir, n, "NAME");
    print("add_tag CDX C 20", s.add_c, false);
    s.add_n = cdx_add_tag(dir, n, "AMOUNT");
    print("add_tag CDX N 10.2", s.add_n, false);
    s.append_c = cdx_append(dir, n, "NAME");
    print("append, CDX tag C 20", s.append_c, false);
    s.append_n = cdx_append(dir, n, "AMOUNT");
    print("append, CDX tag N 10.2", s.append_n, false);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cache") == 0 && i + 1 < argc) {
            zel::set_block_cache_size(static_cast<size_t>(std::atol(argv[++i])));
            continue;
        }
        sizes.push_back(std::atol(argv[i]));
    }
    std::printf("block cache budget %zu bytes\n", zel::block_cache_size());
    if (sizes.empty()) sizes = {100000, 1000000};
    dbftest::TempDir dir;
    std::vector<SizeFigures> all;
    for (long n : sizes) all.push_back(run(n, dir.path()));
    for (const SizeFigures& s : all) bounds(s);
    for (size_t i = 1; i < all.size(); ++i) {
        const double records = static_cast<double>(all[i].n) / static_cast<double>(all[0].n);
        std::printf("N=%ld / N=%ld (%.0fx the records): createindex C 20 %.2fx, N 10.2 %.2fx the time "
                    "(bound 12x); delete 1/10 + pack %.2fx the time (linear: %.0fx)\n",
                    all[i].n, all[0].n, records, all[i].create_c.seconds / all[0].create_c.seconds,
                    all[i].create_n.seconds / all[0].create_n.seconds, all[i].pack.seconds / all[0].pack.seconds,
                    records);
        std::printf("N=%ld / N=%ld: find + read %.2fx, update key C 20 %.2fx, N 10.2 %.2fx the time "
                    "(goal 11x)\n",
                    all[i].n, all[0].n, ratio(all[i].find, all[0].find),
                    ratio(all[i].update_c, all[0].update_c), ratio(all[i].update_n, all[0].update_n));
    }
    std::vector<MdxFigures> tags;
    for (long n : sizes) tags.push_back(run_mdx(n, dir.path()));
    for (size_t i = 0; i < tags.size(); ++i) mdx_bounds(tags[i], all[i].plain);
    for (size_t i = 1; i < tags.size(); ++i) {
        const double records = static_cast<double>(tags[i].n) / static_cast<double>(tags[0].n);
        std::printf("MDX N=%ld / N=%ld (%.0fx the records): add_tag C 20 %.2fx, N 10.2 %.2fx the time "
                    "(bound 12x); delete 1/10 + pack %.2fx the time (linear: %.0fx)\n",
                    tags[i].n, tags[0].n, records, tags[i].add_c.seconds / tags[0].add_c.seconds,
                    tags[i].add_n.seconds / tags[0].add_n.seconds, tags[i].pack.seconds / tags[0].pack.seconds,
                    records);
        std::printf("MDX N=%ld / N=%ld: find + read %.2fx, update tag C 20 %.2fx, N 10.2 %.2fx the time "
                    "(goal 11x)\n",
                    tags[i].n, tags[0].n, ratio(tags[i].find, tags[0].find),
                    ratio(tags[i].update_c, tags[0].update_c), ratio(tags[i].update_n, tags[0].update_n));
    }
    std::vector<CdxFigures> cdx_tags;
    for (long n : sizes) cdx_tags.push_back(run_cdx(n, dir.path()));
    for (size_t i = 0; i < cdx_tags.size(); ++i)
        std::printf("CDX / MDX time at N=%ld (goal at most 1.5x): add_tag C 20 %.2fx, N 10.2 %.2fx; "
                    "append with the tag C 20 %.2fx, N 10.2 %.2fx\n",
                    cdx_tags[i].n, ratio(cdx_tags[i].add_c, tags[i].add_c), ratio(cdx_tags[i].add_n, tags[i].add_n),
                    ratio(cdx_tags[i].append_c, tags[i].append_c), ratio(cdx_tags[i].append_n, tags[i].append_n));
    return 0;
}
