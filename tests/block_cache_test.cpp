// The block cache under the file layer: reads through it always give the
// file's bytes as this process wrote them, through any File object, within
// its budget; files other processes write are kept out of it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "io/file.h"
#include "test_util.h"

using namespace zel;
using dbftest::Table;
using testutil::OpenTable;

namespace {

// Restores the default budget when a test changed it.
struct Budget {
    size_t before = io::block_cache_budget_bytes();
    explicit Budget(size_t bytes) { io::set_block_cache_budget_bytes(bytes); }
    ~Budget() { io::set_block_cache_budget_bytes(before); }
};

// A write that does not go through the layer: what another process does.
void write_outside(const std::string& path, off_t at, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::string read_via(const io::File& f, int64_t at, size_t n) {
    std::string out(n, '\0');
    ssize_t got = f.read_full(at, out.data(), n);
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return out;
}

// Random reads, writes and length changes through three File objects on one
// file, each read checked against a model of the file, with budgets small
// enough that blocks are pushed out all the time.
TEST(BlockCache, EveryReadGivesTheFileAsWritten) {
    for (size_t budget : {size_t{0}, size_t{20} * 1024, size_t{200} * 1024, size_t{8} << 20}) {
        Budget b(budget);
        dbftest::TempDir d;
        const std::string path = d.file("f.bin");
        std::string model(50000, 'x');
        for (size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>('a' + i % 23);
        dbftest::write_file(path, std::vector<unsigned char>(model.begin(), model.end()));
        io::File files[3];
        for (auto& f : files) ASSERT_TRUE(f.open_existing(path.c_str()));
        std::mt19937 rng(static_cast<unsigned>(budget) + 1);
        for (int step = 0; step < 20000; ++step) {
            io::File& f = files[rng() % 3];
            const int64_t at = rng() % (model.size() + 3000);
            const size_t n = rng() % 4 == 0 ? rng() % 20000 : rng() % 1500;
            const auto what = static_cast<unsigned>(rng() % 10);
            if (what < 6) {
                std::string got = read_via(f, at, n);
                std::string want = at < static_cast<int64_t>(model.size())
                                       ? model.substr(static_cast<size_t>(at), n) : std::string();
                ASSERT_EQ(got, want) << "step " << step << " read " << n << " at " << at;
            } else if (what < 9) {
                std::string bytes(n, static_cast<char>('A' + step % 26));
                ASSERT_TRUE(f.write_all(at, bytes.data(), bytes.size()));
                if (at + n > model.size() && n > 0) model.resize(static_cast<size_t>(at) + n, '\0');
                model.replace(static_cast<size_t>(at), n, bytes);
            } else {
                const int64_t length = rng() % 60000;
                ASSERT_TRUE(f.set_length(length));
                model.resize(static_cast<size_t>(length), '\0');
            }
        }
        const io::BlockCacheStats s = io::block_cache_stats();
        EXPECT_LE(s.blocks, s.capacity);
        if (budget == 0) {
            EXPECT_EQ(s.capacity, 0u);
        }
    }
}

// The pool never holds more than its budget, whatever is read.
TEST(BlockCache, StaysWithinItsBudget) {
    Budget b(64 * 1024);
    dbftest::TempDir d;
    const std::string path = d.file("big.bin");
    dbftest::write_file(path, std::vector<unsigned char>(2 << 20, 7));
    io::File f;
    ASSERT_TRUE(f.open_existing(path.c_str(), true));
    char buf[3000];
    for (int64_t at = 0; at < (2 << 20); at += 1000) ASSERT_GT(f.read_at(at, buf, sizeof buf), 0);
    const io::BlockCacheStats s = io::block_cache_stats();
    EXPECT_GT(s.blocks, 0u);
    EXPECT_LE(s.blocks, s.capacity);
    EXPECT_LE(s.capacity * (1024 + 64), 64u * 1024);
    // Reads that are hits make no system call.
    const uint64_t calls = io::syscall_count();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(f.read_at((2 << 20) - 3000, buf, sizeof buf), 3000);
    EXPECT_LE(io::syscall_count() - calls, 1u);
}

// The budget unless set: a sixteenth of the machine's memory, at least 8 MB
// and at most 64 MB.
TEST(BlockCache, DefaultBudgetFollowsTheMachinesMemory) {
    const uint64_t memory =
        static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_EQ(zel::block_cache_size(), std::clamp<uint64_t>(memory / 16, 8u << 20, 64u << 20));
}

// A file of 12 MB in a 32 MB pool: the pool's hash table grows several
// times as blocks come in, every block stays findable and current through
// writes of another object, and once every block was read the whole file is
// read again without a system call.
TEST(BlockCache, AFileThatFitsIsKeptWholeAsThePoolGrows) {
    Budget b(32u << 20);
    dbftest::TempDir d;
    const std::string path = d.file("whole.bin");
    std::string model(12u << 20, '\0');
    for (size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>('a' + (i * 7 + i / 1024) % 26);
    dbftest::write_file(path, std::vector<unsigned char>(model.begin(), model.end()));
    io::File reader;
    io::File writer;
    ASSERT_TRUE(reader.open_existing(path.c_str(), true));
    ASSERT_TRUE(writer.open_existing(path.c_str()));
    std::mt19937 rng(7);
    for (int step = 0; step < 40000; ++step) {
        const int64_t at = rng() % (model.size() - 100);
        const size_t n = 1 + rng() % 100;
        if (step % 5 == 0) {
            const std::string bytes(n, static_cast<char>('A' + step % 26));
            ASSERT_TRUE(writer.write_all(at, bytes.data(), n));
            model.replace(static_cast<size_t>(at), n, bytes);
        } else {
            ASSERT_EQ(read_via(reader, at, n), model.substr(static_cast<size_t>(at), n)) << "step " << step;
        }
    }
    for (size_t at = 0; at < model.size(); at += 1024)
        ASSERT_EQ(read_via(reader, static_cast<int64_t>(at), 8), model.substr(at, 8));
    EXPECT_GE(io::block_cache_stats().blocks, model.size() / 1024);
    const uint64_t calls = io::syscall_count();
    for (size_t at = 0; at + 1000 < model.size(); at += 997)
        ASSERT_EQ(read_via(reader, static_cast<int64_t>(at), 39), model.substr(at, 39)) << at;
    EXPECT_EQ(io::syscall_count(), calls);
}

// An Update of a record in the cache is one write, which the cached blocks
// take: the record read back after it, through this table or another
// object on the file, costs no call and gives the new bytes, which are in
// the file.
TEST(BlockCache, AnUpdateWritesThroughTheCachedRecord) {
    dbftest::TempDir d;
    Table src;
    src.fields = dbftest::schema("NAME C 10, AMOUNT N 6");
    constexpr int32_t kRecords = 20000;
    for (int i = 0; i < kRecords; ++i) src.records.push_back({"n" + std::to_string(i), std::to_string(i)});
    dbftest::write_table(d.file("u.dbf"), src);
    OpenTable t(d.file("u.dbf"));
    OpenTable other(d.file("u.dbf"));
    // Every record once, never the one after the last (which would be read
    // with the read-ahead window instead).
    for (int32_t k = 0; k < kRecords; ++k) {
        const int32_t r = static_cast<int32_t>((static_cast<int64_t>(k) * 7919) % kRecords + 1);
        ASSERT_EQ(t->GoTo(&t.ev, r), 0);
        ASSERT_EQ(other->GoTo(&other.ev, r), 0);
    }
    std::mt19937 rng(3);
    int32_t last = 0;
    for (int i = 0; i < 200; ++i) {
        int32_t r = static_cast<int32_t>(1 + rng() % kRecords);
        if (r == last + 1) r = last > 1 ? last - 1 : last;
        last = r;
        const std::string value = std::to_string(100000 + i);
        uint64_t calls = io::syscall_count();
        ASSERT_EQ(t->GoTo(&t.ev, r), 0);
        EXPECT_EQ(io::syscall_count(), calls) << r;
        t.f("AMOUNT")->put(&t.ev, value.c_str());
        ASSERT_EQ(t->Update(&t.ev), 0) << t.ev.error_message();
        EXPECT_EQ(io::syscall_count(), calls + 1) << r;
        ASSERT_EQ(t->GoTo(&t.ev, r), 0);
        ASSERT_EQ(other->GoTo(&other.ev, r), 0);
        EXPECT_EQ(io::syscall_count(), calls + 1) << r;
        EXPECT_EQ(t.get("AMOUNT"), value);
        EXPECT_EQ(other.get("AMOUNT"), value);
        const auto bytes = dbftest::read_file(d.file("u.dbf"));
        EXPECT_EQ(testutil::bytes_at(bytes, 32 + 2 * 32 + 1 + static_cast<size_t>(r - 1) * 17 + 11, 6), value);
    }
}

// A read made while the process holds a lock goes to the file, and keeps
// that file out of the cache from then on.
TEST(BlockCache, ReadsUnderALockSeeOtherProcessesWrites) {
    dbftest::TempDir d;
    const std::string path = d.file("l.bin");
    dbftest::write_file(path, std::vector<unsigned char>(4096, 'a'));
    io::File f;
    ASSERT_TRUE(f.open_existing(path.c_str()));
    EXPECT_EQ(read_via(f, 100, 4), "aaaa");
    write_outside(path, 100, "bbbb");
    EXPECT_EQ(read_via(f, 100, 4), "aaaa");  // cached: another process's write is not seen
    ASSERT_TRUE(f.lock_shared());
    EXPECT_EQ(read_via(f, 100, 4), "bbbb");
    ASSERT_TRUE(f.unlock());
    write_outside(path, 100, "cccc");
    EXPECT_EQ(read_via(f, 100, 4), "cccc");
    // A File kept out of the cache reads the file every time.
    const std::string other = d.file("o.bin");
    dbftest::write_file(other, std::vector<unsigned char>(4096, 'a'));
    io::File g;
    g.set_cached(false);
    ASSERT_TRUE(g.open_existing(other.c_str()));
    EXPECT_EQ(read_via(g, 0, 2), "aa");
    write_outside(other, 0, "zz");
    EXPECT_EQ(read_via(g, 0, 2), "zz");
}

// While one file is locked, reads of another go to the file too (the lock
// may cover it), but that file is not kept out of the cache for good.
TEST(BlockCache, ALockKeepsOnlyItsOwnFileOutOfTheCache) {
    dbftest::TempDir d;
    const std::string locked_path = d.file("x.bin");
    const std::string other_path = d.file("y.bin");
    dbftest::write_file(locked_path, std::vector<unsigned char>(4096, 'x'));
    dbftest::write_file(other_path, std::vector<unsigned char>(4096, 'y'));
    io::File x;
    io::File y;
    ASSERT_TRUE(x.open_existing(locked_path.c_str()));
    ASSERT_TRUE(y.open_existing(other_path.c_str()));
    EXPECT_EQ(read_via(y, 10, 4), "yyyy");
    uint64_t calls = io::syscall_count();
    EXPECT_EQ(read_via(y, 10, 4), "yyyy");
    EXPECT_EQ(io::syscall_count(), calls);  // from the cache
    ASSERT_TRUE(x.lock_shared());
    calls = io::syscall_count();
    EXPECT_EQ(read_via(y, 10, 4), "yyyy");
    EXPECT_GT(io::syscall_count(), calls);  // under a lock: from the file
    ASSERT_TRUE(x.unlock());
    calls = io::syscall_count();
    EXPECT_EQ(read_via(y, 10, 4), "yyyy");
    EXPECT_EQ(io::syscall_count(), calls);  // from the cache again
}

// A file that another object opens anew with its length cut to nothing
// holds none of its old bytes for the objects that read it before.
TEST(BlockCache, AFileCreatedAnewDropsItsCachedBlocks) {
    dbftest::TempDir d;
    const std::string path = d.file("t.bin");
    dbftest::write_file(path, std::vector<unsigned char>(4096, 'a'));
    io::File a;
    ASSERT_TRUE(a.open_existing(path.c_str()));
    EXPECT_EQ(read_via(a, 3000, 4), "aaaa");
    io::File b;
    ASSERT_TRUE(b.create_truncate(path.c_str()));
    ASSERT_TRUE(b.write_all(0, "bbbb", 4));
    EXPECT_EQ(read_via(a, 3000, 4), "");
    EXPECT_EQ(read_via(a, 0, 4), "bbbb");
    EXPECT_NE(a.foreign_writes(), 0u);
}

// A test hook still sees every read call, cached or not.
TEST(BlockCache, FaultHookSeesCachedReads) {
    dbftest::TempDir d;
    const std::string path = d.file("h.bin");
    dbftest::write_file(path, std::vector<unsigned char>(4096, 'a'));
    io::File f;
    ASSERT_TRUE(f.open_existing(path.c_str()));
    EXPECT_EQ(read_via(f, 0, 10), std::string(10, 'a'));
    io::set_fault_hook([](io::Op op, void*) { return op == io::Op::read ? io::Fault{EIO} : io::Fault{}; }, nullptr);
    char buf[10];
    errno = 0;
    EXPECT_EQ(f.read_at(0, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EIO);
    io::set_fault_hook([](io::Op, void*) { return io::Fault{0, 3}; }, nullptr);
    EXPECT_EQ(f.read_at(0, buf, sizeof buf), 3);
    io::set_fault_hook(nullptr, nullptr);
}

// Tables: another process's change of a record is seen by a table in shared
// mode and by one with read-ahead off; two objects of this process see each
// other's writes as before.
TEST(BlockCache, TablesOtherProcessesWriteAreReadFromTheFile) {
    dbftest::TempDir d;
    Table src;
    src.fields = dbftest::schema("NAME C 10");
    for (int i = 0; i < 50; ++i) src.records.push_back({"n" + std::to_string(i)});
    dbftest::write_table(d.file("t.dbf"), src);
    const off_t record_7 = 32 + 32 + 1 + 6 * 11 + 1;
    for (int mode = 0; mode < 2; ++mode) {
        OpenTable t(d.file("t.dbf"));
        if (mode == 0) t->set_shared(true);
        else t->set_read_ahead(false);
        ASSERT_EQ(t->GoTo(&t.ev, 7), 0);
        ASSERT_EQ(t.get("NAME"), "n6        ");
        write_outside(d.file("t.dbf"), record_7, mode == 0 ? "shared    " : "noahead   ");
        ASSERT_EQ(t->GoTo(&t.ev, 3), 0);
        ASSERT_EQ(t->GoTo(&t.ev, 7), 0);
        EXPECT_EQ(t.get("NAME"), mode == 0 ? "shared    " : "noahead   ");
        write_outside(d.file("t.dbf"), record_7, "n6        ");
    }
    OpenTable a(d.file("t.dbf"));
    OpenTable b(d.file("t.dbf"));
    ASSERT_EQ(a->GoTo(&a.ev, 9), 0);
    ASSERT_EQ(b->GoTo(&b.ev, 9), 0);
    b.f("NAME")->put(&b.ev, "changed");
    ASSERT_EQ(b->Update(&b.ev), 0);
    ASSERT_EQ(a->GoTo(&a.ev, 9), 0);
    EXPECT_EQ(a.get("NAME"), "changed   ");
}

}  // namespace
