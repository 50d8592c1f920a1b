#include "io/block_cache.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zel {

namespace io::cache {
namespace {

constexpr int32_t kNone = -1;
// The budget unless set: enough for a table of 1,000,000 short records or an
// index of a few hundred thousand keys to stay whole in memory, but never
// more than a sixteenth of the machine's memory (and never less than 8 MB).
// Blocks take memory only as they are read, so a process that reads little
// uses little of it.
constexpr size_t kLargestDefaultBudget = 64u << 20;
constexpr size_t kSmallestDefaultBudget = 8u << 20;
// Hash buckets the pool starts with; the table doubles as slots are added.
constexpr size_t kFirstBuckets = 16384;
// Blocks read ahead of a miss that follows the previous fill of its file.
constexpr int64_t kReadAhead = 64;
// Blocks read at any miss while the file has few blocks in the pool, so that
// a small file comes in by a few large reads.
constexpr int64_t kWarmUp = 16;
// Of the blocks of large files read at random and asked for lately, one in
// this many comes into a full pool.
constexpr uint32_t kAdmitEvery = 8;
// Blocks of scans kept before a scan takes its own oldest ones again.
constexpr size_t kScanBlocks = 4 * kReadAhead;

struct Slot {
    FileState* file = nullptr;  // its file (which forgets its blocks before it goes); null when not cached
    int64_t block = -1;
    unsigned char* data = nullptr;
    uint32_t valid = 0;         // bytes of the block that are the file's
    uint32_t born = 0;          // the pool's miss count when it came in
};

// What one cached block costs besides its bytes: its slot, its reference
// byte, up to four hash entries (the table has a power of two of at least
// two per slot), its place on the free list, a remembered miss and the
// allocator's header of its data.
constexpr size_t kSlotCost = kBlockSize + sizeof(Slot) + 1 + 5 * sizeof(int32_t) + 16 + 16;
// What the pool keeps besides its slots: the list of blocks scans brought in.
constexpr size_t kScanListCost = (kScanBlocks + kReadAhead + kLargestCachedRead / kBlockSize + 1) * 32;

// The pool: slots in one array, an open-addressing hash of (file, block) to
// slot, and CLOCK replacement (a block read again after other blocks came in
// gets its reference byte set; the hand clears it once before the block can
// go), so a scan, which reads each block a few times in a row, does not push
// out what is read over and over.
class Pool {
public:
    std::mutex mutex;
    uint64_t hits = 0, misses = 0;
    int in_flight = 0;  // fills reading into taken slots with the mutex released

    ~Pool() { release_all(); }

    void set_budget(size_t bytes) {
        release_all();
        budget_ = bytes;
        capacity_ = bytes > kScanListCost ? (bytes - kScanListCost) / kSlotCost : 0;
        // The hash table has a power of two of at least two buckets per slot:
        // as many as the budget allows in the end, fewer while few slots are
        // in use (it grows with them, see grow_table).
        size_t buckets = 1;
        while (buckets < 2 * capacity_) buckets <<= 1;
        most_buckets_ = buckets;
        table_.assign(capacity_ > 0 ? std::min(buckets, kFirstBuckets) : 0, kNone);
        mask_ = table_.empty() ? 0 : table_.size() - 1;
        // The table of recent misses is needed once the pool is full.
        ghost_count_ = capacity_ > 0 ? 1 : 0;
        while (ghost_count_ > 0 && ghost_count_ * 2 <= capacity_) ghost_count_ <<= 1;
        std::vector<Ghost>().swap(ghosts_);
        slots_.reserve(capacity_);
        ref_.reserve(capacity_);
        free_.reserve(capacity_);
    }
    size_t budget() const { return budget_; }
    size_t capacity() const { return capacity_; }
    size_t in_use() const { return cached_; }

    int32_t find(const FileState* file, int64_t block) const {
        if (capacity_ == 0) return kNone;
        for (size_t pos = bucket(file, block);; pos = (pos + 1) & mask_) {
            int32_t i = table_[pos];
            if (i == kNone) return kNone;
            const Slot& s = slots_[static_cast<size_t>(i)];
            if (s.file == file && s.block == block) return i;
        }
    }

    Slot& at(int32_t i) { return slots_[static_cast<size_t>(i)]; }

    // True when `block` of `file` was asked for and not taken in lately (a
    // small table of recent misses remembers it); else it is remembered now.
    bool seen_before(const FileState* file, int64_t block) {
        if (ghost_count_ == 0) return true;
        if (ghosts_.empty()) ghosts_.assign(ghost_count_, Ghost{});
        Ghost& g = ghosts_[bucket(file, block) & (ghosts_.size() - 1)];
        if (g.file == file && g.block == block) return true;
        g.file = file;
        g.block = block;
        return false;
    }

    bool has_room() const { return !free_.empty() || slots_.size() < capacity_; }
    bool admit(const FileState* file, int64_t block) {
        return seen_before(file, block) && ++admit_tick_ % kAdmitEvery == 0;
    }

    void touch(int32_t i) {
        if (static_cast<uint32_t>(misses) != at(i).born) ref_[static_cast<size_t>(i)] = 1;
    }

    // A slot with its data, in no table: a free one, a new one while the
    // pool is below its capacity, or the one the clock hand picks.
    // A fill of a scan (`scan`) takes the oldest block an earlier fill of a
    // scan brought in, when that was not read again since: a scan then works
    // in a few recent blocks (which stay in the processor's cache) and leaves
    // the rest of the pool alone.
    int32_t take(bool scan) {
        int32_t i = kNone;
        if (capacity_ == 0) return kNone;
        while (scan && scan_.size() > kScanBlocks) {
            const ScanEntry e = scan_.front();
            scan_.pop_front();
            Slot& old = at(e.slot);
            if (old.file == e.file && old.block == e.block && !ref_[static_cast<size_t>(e.slot)]) {
                remove(e.slot);
                i = free_.back();
                free_.pop_back();
                break;
            }
        }
        if (i != kNone) {
        } else if (!free_.empty()) {
            i = free_.back();
            free_.pop_back();
        } else if (slots_.size() < capacity_) {
            if (2 * (slots_.size() + 1) > table_.size()) grow_table();
            slots_.emplace_back();
            ref_.push_back(0);
            i = static_cast<int32_t>(slots_.size() - 1);
        } else {
            for (size_t steps = 0; steps < 2 * slots_.size() + 1; ++steps) {
                size_t h = hand_;
                hand_ = hand_ + 1 < slots_.size() ? hand_ + 1 : 0;
                if (!slots_[h].file) continue;  // being filled
                if (ref_[h]) {
                    ref_[h] = 0;
                    continue;
                }
                i = static_cast<int32_t>(h);
                remove(i);
                free_.pop_back();
                break;
            }
            if (i == kNone) return kNone;
        }
        Slot& s = at(i);
        if (!s.data) s.data = new (std::nothrow) unsigned char[kBlockSize];
        if (!s.data) {
            give_back(i);
            return kNone;
        }
        return i;
    }

    void give_back(int32_t i) {
        Slot& s = at(i);
        s.file = nullptr;
        s.block = -1;
        ref_[static_cast<size_t>(i)] = 0;
        free_.push_back(i);
    }

    // Enters a slot taken with take() as block `block` of `file` (read by a scan).
    void insert(int32_t i, FileState* file, int64_t block, uint32_t valid, bool scan) {
        if (int32_t old = find(file, block); old != kNone) remove(old);
        Slot& s = at(i);
        s.file = file;
        s.block = block;
        s.valid = valid;
        s.born = static_cast<uint32_t>(misses);
        ref_[static_cast<size_t>(i)] = 0;
        size_t pos = bucket(file, block);
        while (table_[pos] != kNone) pos = (pos + 1) & mask_;
        table_[pos] = i;
        ++cached_;
        file->cached_blocks.fetch_add(1);
        if (scan) scan_.push_back(ScanEntry{i, file, block});
    }

    // Takes a cached block out of the pool (its slot goes to the free list).
    void remove(int32_t i) {
        Slot& s = at(i);
        size_t hole = bucket(s.file, s.block);
        while (table_[hole] != i) hole = (hole + 1) & mask_;
        // Entries after the hole that may not sit before their home move up.
        for (size_t j = (hole + 1) & mask_; table_[j] != kNone; j = (j + 1) & mask_) {
            const Slot& o = slots_[static_cast<size_t>(table_[j])];
            const size_t home = bucket(o.file, o.block);
            const bool between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
            if (!between) {
                table_[hole] = table_[j];
                hole = j;
            }
        }
        table_[hole] = kNone;
        --cached_;
        s.file->cached_blocks.fetch_sub(1);
        give_back(i);
    }

    // Every cached block of `file`, each passed to `visit` (which may remove it).
    template <class Visit>
    void each_block_of(const FileState* file, Visit visit) {
        for (size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].file == file) visit(static_cast<int32_t>(i));
    }

private:
    size_t bucket(const FileState* file, int64_t block) const {
        uint64_t h = (reinterpret_cast<uintptr_t>(file) * 0x9E3779B97F4A7C15ull) ^
                     (static_cast<uint64_t>(block) * 0xC2B2AE3D27D4EB4Full);
        return static_cast<size_t>(h ^ (h >> 29)) & mask_;
    }
    // Doubles the hash table (up to the size the budget gives it) and enters
    // every cached block again; slots being filled are in no table yet.
    void grow_table() {
        if (table_.size() >= most_buckets_) return;
        table_.assign(table_.size() * 2, kNone);
        mask_ = table_.size() - 1;
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (!slots_[i].file) continue;
            size_t pos = bucket(slots_[i].file, slots_[i].block);
            while (table_[pos] != kNone) pos = (pos + 1) & mask_;
            table_[pos] = static_cast<int32_t>(i);
        }
    }
    void release_all() {
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].file) remove(static_cast<int32_t>(i));
            delete[] slots_[i].data;
        }
        std::vector<Slot>().swap(slots_);
        std::vector<uint8_t>().swap(ref_);
        std::vector<int32_t>().swap(free_);
        scan_.clear();
        std::fill(table_.begin(), table_.end(), kNone);
        hand_ = 0;
        cached_ = 0;
    }

    size_t budget_ = 0;
    size_t capacity_ = 0;
    size_t most_buckets_ = 0;
    size_t ghost_count_ = 0;
    std::vector<Slot> slots_;
    std::vector<uint8_t> ref_;
    std::vector<int32_t> table_;
    std::vector<int32_t> free_;
    struct Ghost {
        const FileState* file = nullptr;
        int64_t block = -1;
    };
    std::vector<Ghost> ghosts_;  // recent misses not taken in
    struct ScanEntry {
        int32_t slot;
        const FileState* file;
        int64_t block;
    };
    std::deque<ScanEntry> scan_;  // blocks scans brought in, oldest first
    size_t mask_ = 0;
    size_t hand_ = 0;
    size_t cached_ = 0;
    uint32_t admit_tick_ = 0;
};

size_t default_budget() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return kSmallestDefaultBudget;
    const uint64_t sixteenth = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 16;
    return static_cast<size_t>(std::clamp<uint64_t>(sixteenth, kSmallestDefaultBudget, kLargestDefaultBudget));
}

Pool& pool() {
    static Pool* p = [] {
        auto* made = new Pool;
        made->set_budget(default_budget());
        return made;
    }();
    return *p;
}

// A file that fits in 3/4 of the pool: its misses read ahead, so that it
// comes in by a few large reads. The length is asked once and then follows
// the process's own writes.
bool small_file(FileState& state, int fd, size_t capacity, void (*count)()) {
    if (state.length_hint < 0) {
        struct stat st;
        count();
        state.length_hint = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : INT64_MAX;
    }
    return state.length_hint / static_cast<int64_t>(kBlockSize) < static_cast<int64_t>(capacity - capacity / 4);
}

}  // namespace

ssize_t read(FileState& state, int fd, int64_t offset, void* buf, size_t n, void (*count)()) {
    auto* out = static_cast<unsigned char*>(buf);
    Pool& p = pool();
    std::unique_lock<std::mutex> guard(p.mutex);
    size_t done = 0;
    while (done < n) {
        const int64_t at = offset + static_cast<int64_t>(done);
        const int64_t block = at / static_cast<int64_t>(kBlockSize);
        const size_t within = static_cast<size_t>(at % static_cast<int64_t>(kBlockSize));
        int32_t i = p.find(&state, block);
        if (i != kNone && p.at(i).valid > within) {
            Slot& s = p.at(i);
            const size_t m = std::min(n - done, static_cast<size_t>(s.valid) - within);
            std::memcpy(out + done, s.data + within, m);
            done += m;
            ++p.hits;
            p.touch(i);
            continue;
        }
        // A block cut short by the end of the file is read again: the file
        // may have grown.
        if (i != kNone) p.remove(i);
        ++p.misses;
        // The blocks the rest of the read needs that are not cached, and
        // more when the read follows the previous fill of the file.
        const int64_t last_needed = (offset + static_cast<int64_t>(n) - 1) / static_cast<int64_t>(kBlockSize);
        int64_t wanted = last_needed - block + 1;
        const bool scan = block == state.next_fill || block + 1 == state.next_fill;
        const bool small = !scan && small_file(state, fd, p.capacity(), count);
        if (!scan && !small && !p.has_room() && !p.admit(&state, block)) {
            // A block of a large file read at random: from the file, not
            // cached, unless it was asked for lately and its turn came (one
            // such block in kAdmitEvery comes in), so that what is read over
            // and over gets in while random reads of large files do not
            // keep pushing out blocks.
            // Where this read ends is noted before it is made (a read that
            // comes short only moves where a scan would be seen starting),
            // so that the pool's lock is not taken again after it.
            state.next_fill = (at + static_cast<int64_t>(n - done) + static_cast<int64_t>(kBlockSize) - 1) /
                              static_cast<int64_t>(kBlockSize);
            guard.unlock();
            count();
            ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(at));
            if (got < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
            return static_cast<ssize_t>(done + static_cast<size_t>(got));
        }
        if (scan)
            wanted = std::max<int64_t>(wanted, kReadAhead);
        else if (small)
            wanted = std::max<int64_t>(wanted, kWarmUp);
        wanted = std::min<int64_t>(wanted, static_cast<int64_t>(std::max<size_t>(1, p.capacity() / 8)));
        int32_t taken[kReadAhead + kLargestCachedRead / kBlockSize + 1];
        iovec parts[kReadAhead + kLargestCachedRead / kBlockSize + 1];
        int64_t count_taken = 0;
        wanted = std::min<int64_t>(wanted, static_cast<int64_t>(sizeof taken / sizeof taken[0]));
        for (int64_t k = 0; k < wanted; ++k) {
            if (k > 0 && p.find(&state, block + k) != kNone) break;
            int32_t t = p.take(scan);
            if (t == kNone) break;
            taken[count_taken] = t;
            parts[count_taken] = iovec{p.at(t).data, kBlockSize};
            ++count_taken;
        }
        if (count_taken == 0) {
            // No memory for even one block: the file itself.
            guard.unlock();
            count();
            ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(at));
            if (got < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
            return static_cast<ssize_t>(done + static_cast<size_t>(got));
        }
        const uint64_t writes_before = state.writes.load();
        ++p.in_flight;
        guard.unlock();
        count();
        ssize_t got = ::preadv(fd, parts, static_cast<int>(count_taken), static_cast<off_t>(block) * kBlockSize);
        const int error = errno;
        guard.lock();
        --p.in_flight;
        if (got < 0) {
            for (int64_t k = 0; k < count_taken; ++k) p.give_back(taken[k]);
            errno = error;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        // The caller's bytes first, from the blocks just read.
        size_t have = static_cast<size_t>(got);
        size_t from = within;
        size_t copied_end = done;
        for (int64_t k = 0; k < count_taken && copied_end < n; ++k) {
            const size_t block_bytes = have > static_cast<size_t>(k) * kBlockSize
                                           ? std::min(kBlockSize, have - static_cast<size_t>(k) * kBlockSize)
                                           : 0;
            if (block_bytes <= from) break;
            const size_t m = std::min(n - copied_end, block_bytes - from);
            std::memcpy(out + copied_end, p.at(taken[k]).data + from, m);
            copied_end += m;
            from = 0;
            if (block_bytes < kBlockSize) break;
        }
        // Then the blocks go into the pool, unless a write came in meanwhile.
        const bool current = state.writes.load() == writes_before;
        int64_t filled = 0;
        for (int64_t k = 0; k < count_taken; ++k) {
            const size_t start = static_cast<size_t>(k) * kBlockSize;
            const size_t block_bytes = have > start ? std::min(kBlockSize, have - start) : 0;
            if (!current || block_bytes == 0) {
                p.give_back(taken[k]);
                continue;
            }
            p.insert(taken[k], &state, block + k, static_cast<uint32_t>(block_bytes), scan);
            ++filled;
        }
        state.next_fill = block + filled;
        const bool short_read = copied_end == done || have < static_cast<size_t>(count_taken) * kBlockSize;
        done = copied_end;
        if (short_read && done < n) break;  // the end of the file
    }
    return static_cast<ssize_t>(done);
}

// A write and a length change take the pool's lock even when the file has
// no block in it: a fill that read the old bytes may be about to insert
// them, and it checks the file's write count under the same lock.
void wrote(FileState& state, int64_t offset, const void* buf, size_t n) {
    if (n == 0) return;
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.mutex);
    if (state.length_hint >= 0) state.length_hint = std::max(state.length_hint, offset + static_cast<int64_t>(n));
    if (state.cached_blocks.load() == 0) return;
    const auto* in = static_cast<const unsigned char*>(buf);
    const int64_t end = offset + static_cast<int64_t>(n);
    auto apply = [&](int32_t i) {
        Slot& s = p.at(i);
        const int64_t start = s.block * static_cast<int64_t>(kBlockSize);
        const int64_t lo = std::max(start, offset);
        const int64_t hi = std::min(start + static_cast<int64_t>(kBlockSize), end);
        if (lo >= hi) return;
        std::memcpy(s.data + (lo - start), in + (lo - offset), static_cast<size_t>(hi - lo));
        // Bytes that join the valid ones are the file's too; past a gap
        // they are not known to be.
        if (lo - start <= static_cast<int64_t>(s.valid) && hi - start > static_cast<int64_t>(s.valid))
            s.valid = static_cast<uint32_t>(hi - start);
    };
    const int64_t first = offset / static_cast<int64_t>(kBlockSize);
    const int64_t last = (end - 1) / static_cast<int64_t>(kBlockSize);
    if (static_cast<uint64_t>(last - first) > p.capacity()) {
        p.each_block_of(&state, apply);
        return;
    }
    for (int64_t b = first; b <= last; ++b)
        if (int32_t i = p.find(&state, b); i != kNone) apply(i);
}

void truncated(FileState& state, int64_t length) {
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.mutex);
    if (state.length_hint >= 0) state.length_hint = length;
    // Under the lock: a file with no block in the pool now has none to cut
    // (a fill in flight sees the write count changed and inserts nothing).
    if (state.cached_blocks.load() == 0) return;
    p.each_block_of(&state, [&](int32_t i) {
        Slot& s = p.at(i);
        const int64_t start = s.block * static_cast<int64_t>(kBlockSize);
        if (start >= length) p.remove(i);
        else if (start + static_cast<int64_t>(s.valid) > length) s.valid = static_cast<uint32_t>(length - start);
    });
}

void forget(FileState& state) {
    if (state.cached_blocks.load() == 0) return;
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.mutex);
    p.each_block_of(&state, [&](int32_t i) { p.remove(i); });
}

}  // namespace io::cache

namespace io {

void set_block_cache_budget_bytes(size_t bytes) {
    cache::Pool& p = cache::pool();
    std::unique_lock<std::mutex> guard(p.mutex);
    // Reads of other threads still fill slots of the pool.
    while (p.in_flight > 0) {
        guard.unlock();
        std::this_thread::yield();
        guard.lock();
    }
    p.set_budget(bytes);
}

size_t block_cache_budget_bytes() {
    cache::Pool& p = cache::pool();
    std::lock_guard<std::mutex> guard(p.mutex);
    return p.budget();
}

}  // namespace io

void set_block_cache_size(size_t bytes) { io::set_block_cache_budget_bytes(bytes); }
size_t block_cache_size() { return io::block_cache_budget_bytes(); }

namespace io {

BlockCacheStats block_cache_stats() {
    cache::Pool& p = cache::pool();
    std::lock_guard<std::mutex> guard(p.mutex);
    BlockCacheStats s;
    s.hits = p.hits;
    s.misses = p.misses;
    s.blocks = p.in_use();
    s.capacity = p.capacity();
    return s;
}

}  // namespace io
}  // namespace zel
