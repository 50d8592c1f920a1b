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
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zeldbf/export.h"

namespace zel::io {

// Number of file system calls made through this layer since process start.
ZELDBF_API uint64_t syscall_count();

ZELDBF_API bool path_exists(const char* path);
// True when both names are the same existing file (same device and inode).
ZELDBF_API bool same_file(const char* a, const char* b);
// The absolute name of the file a name finally refers to (symbolic links
// followed), or the name itself when it cannot be resolved.
ZELDBF_API std::string real_path(const char* name);

ZELDBF_API bool rename_path(const char* from, const char* to);
ZELDBF_API bool remove_path(const char* path);

// Writes at the descriptor's own position (for text output to open files).
ZELDBF_API ssize_t write_sequential(int fd, const void* buf, size_t n);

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
ZELDBF_API void set_fault_hook(FaultHook hook, void* context);

// What every File of the process on one file shares.
struct FileState {
    std::atomic<uint64_t> writes{0};
    std::atomic<bool> replaced{false};
};

class ZELDBF_API File {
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
};

}  // namespace zel::io
