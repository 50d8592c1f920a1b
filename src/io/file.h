// The file layer: every byte the library moves between memory and a file goes
// through this class, with positioned reads and writes (pread/pwrite), so no
// operation depends on a shared seek offset. It also counts the system calls
// it makes, which the benchmarks report per record.
//
// Files of one process are known by identity (device and inode): every open
// File on the same file shares a small state record, so that an object can
// tell whether another object of the process wrote the file since it last
// looked (its cached bytes are then stale) and whether the file was replaced
// by a rename (a pack) and must be opened again by name.
//
// Reads of up to 16 KB go through the process's block cache (src/io), which
// every write and length change of the layer keeps up to date. A File can be
// kept out of it (set_cached), and every read made while the process holds a
// lock taken through this layer goes to the file itself and keeps that file
// out of the cache from then on: a file read under a lock is one that other
// processes share.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>


namespace zel::io {

// Number of file system calls made through this layer since process start.
uint64_t syscall_count();

bool path_exists(const char* path);
// True when both names are the same existing file (same device and inode).
bool same_file(const char* a, const char* b);
// The absolute name of the file a name finally refers to (symbolic links
// followed), or the name itself when it cannot be resolved.
std::string real_path(const char* name);

bool rename_path(const char* from, const char* to);
bool remove_path(const char* path);
// Sends the directory entries of the directory holding `path` to the device
// (after a rename into it), false with errno set on failure.
bool sync_directory_of(const char* path);

// Writes at the descriptor's own position (for text output to open files).
ssize_t write_sequential(int fd, const void* buf, size_t n);
// Reads up to n bytes at the descriptor's own position (a pipe, which has
// no positions), retrying interrupted reads: the count, 0 at the end, -1.
ssize_t read_sequential(int fd, void* buf, size_t n);

// ---- fault injection (tests) -----------------------------------------------------
// The kinds of call a test can make fail.
enum class Op { open, create, read, write, truncate, rename, remove, temp, sync, lock };

// What the hook decides for one call: fail it with `error` (an errno value),
// or let it go ahead transferring at most `max_bytes` (reads and writes).
struct Fault {
    int error = 0;
    size_t max_bytes = SIZE_MAX;
};
using FaultHook = Fault (*)(Op op, void* context);
// Installs a hook consulted before every call of the layer (null removes it).
void set_fault_hook(FaultHook hook, void* context);

// What every File of the process on one file shares.
struct FileState {
    FileState() = default;
    FileState(const FileState&) = delete;
    FileState& operator=(const FileState&) = delete;
    ~FileState();  // its cached blocks go with it
    std::atomic<uint64_t> writes{0};
    std::atomic<bool> replaced{false};
    // Block cache: the file is kept out of it; blocks it has there; where
    // the last fill ended (a read from there reads ahead); its length as
    // the cache last learned it (-1 not yet).
    std::atomic<bool> uncached{false};
    std::atomic<int64_t> cached_blocks{0};
    // Locks taken on the file through File objects of the process, held now.
    std::atomic<int> locks{0};
    int64_t next_fill = -1;
    int64_t length_hint = -1;
};

// Block cache counters: reads served from cached blocks, fills (one read of
// the file each), blocks held, and the most the budget allows.
struct BlockCacheStats {
    uint64_t hits = 0;
    uint64_t misses = 0;
    size_t blocks = 0;
    size_t capacity = 0;
};
BlockCacheStats block_cache_stats();
// The budget itself (bytes; 0 turns the cache off, which drops every block).
void set_block_cache_budget_bytes(size_t bytes);
size_t block_cache_budget_bytes();

// Keeps the open file `fd` out of the block cache for as long as the
// process has it open (a file other processes write).
void keep_uncached(int fd);

class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // Each returns false and leaves errno set on failure.
    bool open_existing(const char* path, bool read_only = false);  // no create
    bool create_truncate(const char* path);     // read/write, created or cut to 0
    // Unique file beside `pattern_prefix` (which gets a random suffix); the
    // chosen path is returned in `path_out`.
    bool create_unique(const std::string& pattern_prefix, std::string& path_out);
    // Creates `path`, which must not exist yet (read/write).
    bool create_new(const char* path);

    bool is_open() const { return fd_ >= 0; }
    // Reads through the block cache (on by default). A setting of this
    // object: it holds across open, close and a move into it.
    void set_cached(bool on) { cached_ = on; }
    bool cached() const { return cached_; }
    bool read_only() const { return read_only_; }
    int fd() const { return fd_; }

    // Bytes transferred, or -1 with errno set. Short transfers are returned
    // as they are; callers decide what a short transfer means.
    ssize_t read_at(int64_t offset, void* buf, size_t n) const;
    ssize_t write_at(int64_t offset, const void* buf, size_t n) const;
    // Whole-transfer helpers: loop over short transfers, false on failure or
    // (for reads) the end of the file. A write that makes no progress fails
    // with EIO.
    bool read_exact(int64_t offset, void* buf, size_t n) const;
    bool write_all(int64_t offset, const void* buf, size_t n) const;
    // Reads up to n bytes, looping over short transfers until the end of the
    // file: the bytes read, or -1 with errno set.
    ssize_t read_full(int64_t offset, void* buf, size_t n) const;

    int64_t length() const;              // -1 on failure
    bool set_length(int64_t length) const;
    bool sync() const;                   // data to the device
    bool close();                        // false with errno set if close failed
    // Gives this file the permission bits of `other`.
    bool copy_permissions(const File& other) const;
    // Takes over an open descriptor (closing the current one).
    void adopt(int fd);
    // Releases the descriptor without closing it.
    int release();

    // ---- advisory locks over the whole file (fcntl), waiting ------------------
    bool lock_shared() const;
    bool lock_exclusive() const;
    bool unlock() const;
    // A lock taken through lock_shared or lock_exclusive is held now.
    bool holds_lock() const { return locked_; }
    // Locks that belong to this open file (not to the process), so that two
    // objects of one process on one file see each other's locks; without
    // waiting: false (errno EAGAIN) when another holder is in the way.
    bool try_lock_own(bool exclusive) const;
    // True when no other open file holds a lock that an exclusive one would
    // meet (works on files opened read-only too).
    bool unlocked_by_others() const;

    // ---- coherence within the process -------------------------------------------
    // Writes made to this file by other File objects of the process so far.
    uint64_t foreign_writes() const {
        return state_ ? state_->writes.load(std::memory_order_relaxed) - own_writes_ : 0;
    }
    // Writes and length changes made to this file by every File object of
    // the process so far (this one's too).
    uint64_t all_writes() const { return state_ ? state_->writes.load(std::memory_order_relaxed) : 0; }
    // What this object shares with every File of the process on its file.
    const std::shared_ptr<FileState>& shared_state() const { return state_; }
    // True when a read of this object would go through the block cache now
    // (on for this object and its file, no lock of the process held, no test
    // hook on the file layer): bytes read earlier may then be kept for as
    // long as no write of the process reached the file.
    bool reads_cached() const;
    // The file was replaced by a rename (this object still holds the old one).
    bool replaced() const { return state_ && state_->replaced.load(std::memory_order_relaxed); }
    // Marks every File of the process on this file as replaced.
    void mark_replaced() const;
    // The file was unlinked or renamed over by anyone (checks the inode).
    bool unlinked() const;

private:
    void attach_state();
    int fd_ = -1;
    bool read_only_ = false;
    std::shared_ptr<FileState> state_;
    mutable uint64_t own_writes_ = 0;
    bool cached_ = true;
    mutable bool locked_ = false;  // holds a lock taken through lock_shared or lock_exclusive
    void note_lock(bool held) const;
};

}  // namespace zel::io
