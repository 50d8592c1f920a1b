#include "io/block_cache.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zel {

namespace io::cache {
namespace {

constexpr int32_t kNone = -1;
constexpr size_t kDefaultBudget = 8u << 20;
// Blocks read ahead of a miss that follows the previous fill of its file.
constexpr int64_t kReadAhead = 32;

enum Segment : uint8_t { kProbation = 0, kProtected = 1, kLoose = 2 };

struct Slot {
    FileState* file = nullptr;  // its file (which forgets its blocks before it goes)
    int64_t block = -1;
    uint32_t valid = 0;     // bytes of the block that are the file's
    Segment segment = kLoose;
    uint64_t born = 0;      // the pool's miss count when it came in
    int32_t prev = kNone, next = kNone;  // in its segment's list, or the free list
    int32_t chain = kNone;               // next slot of its hash bucket
    std::unique_ptr<unsigned char[]> data;
};

// What one cached block costs besides its bytes: its slot, two buckets and
// the allocator's header of its data.
constexpr size_t kSlotCost = kBlockSize + sizeof(Slot) + 2 * sizeof(int32_t) + 16;

struct List {
    int32_t head = kNone, tail = kNone;
    size_t size = 0;
};

class Pool {
public:
    std::mutex mutex;
    uint64_t hits = 0, misses = 0;
    int in_flight = 0;  // fills reading into taken slots with the mutex released

    void set_budget(size_t bytes) {
        clear();
        budget_ = bytes;
        capacity_ = bytes / kSlotCost;
        size_t buckets = 1;
        while (buckets < 2 * capacity_) buckets <<= 1;
        heads_.assign(capacity_ > 0 ? buckets : 0, kNone);
        mask_ = buckets - 1;
        std::vector<Slot>().swap(slots_);
        slots_.reserve(capacity_);
    }
    size_t budget() const { return budget_; }
    size_t capacity() const { return capacity_; }
    size_t in_use() const { return lists_[kProbation].size + lists_[kProtected].size; }

    int32_t find(const FileState* file, int64_t block) const {
        if (capacity_ == 0) return kNone;
        for (int32_t i = heads_[bucket(file, block)]; i != kNone; i = slots_[static_cast<size_t>(i)].chain) {
            const Slot& s = slots_[static_cast<size_t>(i)];
            if (s.file == file && s.block == block) return i;
        }
        return kNone;
    }

    Slot& at(int32_t i) { return slots_[static_cast<size_t>(i)]; }

    // A read found the block: it moves up its segment, or into the protected
    // one when it is read again after other blocks came in (so that a scan,
    // which reads each block a few times in a row, stays in probation).
    void touch(int32_t i) {
        Slot& s = at(i);
        const Segment to = s.segment == kProbation && misses == s.born ? kProbation : kProtected;
        unlink(i);
        push_front(to, i);
        const size_t protected_max = capacity_ - capacity_ / 5;
        while (lists_[kProtected].size > protected_max) {
            int32_t t = lists_[kProtected].tail;
            unlink(t);
            push_front(kProbation, t);
        }
    }

    // A slot with its data, out of every list and bucket: a free one, a new
    // one while the pool is below its capacity, or the least recently used.
    int32_t take() {
        int32_t i = kNone;
        if (free_.head != kNone) {
            i = free_.head;
            free_.head = at(i).next;
            --free_.size;
        } else if (slots_.size() < capacity_) {
            slots_.emplace_back();
            i = static_cast<int32_t>(slots_.size() - 1);
        } else {
            i = lists_[kProbation].tail != kNone ? lists_[kProbation].tail : lists_[kProtected].tail;
            if (i == kNone) return kNone;
            remove(i);
            i = free_.head;
            free_.head = at(i).next;
            --free_.size;
        }
        Slot& s = at(i);
        if (!s.data) s.data.reset(new (std::nothrow) unsigned char[kBlockSize]);
        if (!s.data) {
            give_back(i);
            return kNone;
        }
        s.segment = kLoose;
        s.prev = s.next = kNone;
        return i;
    }

    void give_back(int32_t i) {
        Slot& s = at(i);
        s.file = nullptr;
        s.block = -1;
        s.segment = kLoose;
        s.prev = kNone;
        s.next = free_.head;
        free_.head = i;
        ++free_.size;
    }

    // Enters a slot taken with take() as block `block` of `file`.
    void insert(int32_t i, FileState* file, int64_t block, uint32_t valid) {
        if (int32_t old = find(file, block); old != kNone) remove(old);
        Slot& s = at(i);
        s.file = file;
        s.block = block;
        s.valid = valid;
        s.born = misses;
        size_t b = bucket(file, block);
        s.chain = heads_[b];
        heads_[b] = i;
        push_front(kProbation, i);
        file->cached_blocks.fetch_add(1);
    }

    // Takes a cached block out of the pool.
    void remove(int32_t i) {
        Slot& s = at(i);
        size_t b = bucket(s.file, s.block);
        for (int32_t* link = &heads_[b]; *link != kNone; link = &at(*link).chain) {
            if (*link == i) {
                *link = s.chain;
                break;
            }
        }
        s.chain = kNone;
        unlink(i);
        s.file->cached_blocks.fetch_sub(1);
        give_back(i);
    }

    // Every cached block of `file`, each passed to `visit` (which may remove it).
    template <class Visit>
    void each_block_of(const FileState* file, Visit visit) {
        for (size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].segment != kLoose && slots_[i].file == file) visit(static_cast<int32_t>(i));
    }

private:
    size_t bucket(const FileState* file, int64_t block) const {
        uint64_t h = (reinterpret_cast<uintptr_t>(file) * 0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(block) * 0xC2B2AE3D27D4EB4Full);
        return static_cast<size_t>(h ^ (h >> 29)) & mask_;
    }

    void unlink(int32_t i) {
        Slot& s = at(i);
        if (s.segment == kLoose) return;
        List& l = lists_[s.segment];
        if (s.prev != kNone) at(s.prev).next = s.next;
        else l.head = s.next;
        if (s.next != kNone) at(s.next).prev = s.prev;
        else l.tail = s.prev;
        --l.size;
        s.prev = s.next = kNone;
        s.segment = kLoose;
    }
    void push_front(Segment segment, int32_t i) {
        Slot& s = at(i);
        List& l = lists_[segment];
        s.segment = segment;
        s.prev = kNone;
        s.next = l.head;
        if (l.head != kNone) at(l.head).prev = i;
        l.head = i;
        if (l.tail == kNone) l.tail = i;
        ++l.size;
    }
    void clear() {
        for (size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].segment != kLoose) remove(static_cast<int32_t>(i));
        lists_[0] = lists_[1] = List{};
        free_ = List{};
        slots_.clear();
    }

    size_t budget_ = 0;
    size_t capacity_ = 0;
    std::vector<Slot> slots_;
    std::vector<int32_t> heads_;
    size_t mask_ = 0;
    List lists_[2];
    List free_;
};

Pool& pool() {
    static Pool* p = [] {
        auto* made = new Pool;
        made->set_budget(kDefaultBudget);
        return made;
    }();
    return *p;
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
            std::memcpy(out + done, s.data.get() + within, m);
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
        if (block == state.next_fill) wanted = std::max<int64_t>(wanted, kReadAhead);
        wanted = std::min<int64_t>(wanted, static_cast<int64_t>(std::max<size_t>(1, p.capacity() / 8)));
        int32_t taken[kReadAhead + kLargestCachedRead / kBlockSize + 1];
        iovec parts[kReadAhead + kLargestCachedRead / kBlockSize + 1];
        int64_t count_taken = 0;
        wanted = std::min<int64_t>(wanted, static_cast<int64_t>(sizeof taken / sizeof taken[0]));
        for (int64_t k = 0; k < wanted; ++k) {
            if (k > 0 && p.find(&state, block + k) != kNone) break;
            int32_t t = p.take();
            if (t == kNone) break;
            taken[count_taken] = t;
            parts[count_taken] = iovec{p.at(t).data.get(), kBlockSize};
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
            std::memcpy(out + copied_end, p.at(taken[k]).data.get() + from, m);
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
            p.insert(taken[k], &state, block + k, static_cast<uint32_t>(block_bytes));
            ++filled;
        }
        state.next_fill = block + filled;
        const bool short_read = copied_end == done || have < static_cast<size_t>(count_taken) * kBlockSize;
        done = copied_end;
        if (short_read && done < n) break;  // the end of the file
    }
    return static_cast<ssize_t>(done);
}

void wrote(FileState& state, int64_t offset, const void* buf, size_t n) {
    if (n == 0 || state.cached_blocks.load() == 0) return;
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.mutex);
    const auto* in = static_cast<const unsigned char*>(buf);
    const int64_t end = offset + static_cast<int64_t>(n);
    auto apply = [&](int32_t i) {
        Slot& s = p.at(i);
        const int64_t start = s.block * static_cast<int64_t>(kBlockSize);
        const int64_t lo = std::max(start, offset);
        const int64_t hi = std::min(start + static_cast<int64_t>(kBlockSize), end);
        if (lo >= hi) return;
        std::memcpy(s.data.get() + (lo - start), in + (lo - offset), static_cast<size_t>(hi - lo));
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
    if (state.cached_blocks.load() == 0) return;
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.mutex);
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
