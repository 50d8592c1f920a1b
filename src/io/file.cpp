/*
 * Wraps POSIX descriptors in movable File objects and keeps them in step with a process-wide block
 * cache. Objects opened on the same inode share one FileState until it is marked replaced; it
 * carries the write count, the count of locked objects and the flag that ends caching. Small reads
 * pass through the cache unless the process holds a noted lock or the file is marked uncached.
 * Writes and length changes reach the file first, then the write count, then the cached blocks. A
 * test hook can fail many of the calls and shorten transfers.
 */
#include "io/file.h"

#include "io/block_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace zel::io {

namespace {
// Relaxed order is enough because the number is only a tally; no other data is published through
// it.
std::atomic<uint64_t> g_syscalls{0};
inline void count() { g_syscalls.fetch_add(1, std::memory_order_relaxed); }

// Plain variables without a lock: set the hook while no other thread is using the layer.
FaultHook g_hook = nullptr;
void* g_hook_context = nullptr;

// Asks the test hook about one call; false (errno set) when it must fail.
inline bool allowed(Op op, size_t* n = nullptr) {
    if (!g_hook) return true;
    Fault f = g_hook(op, g_hook_context);
    if (f.error != 0) {
        errno = f.error;
        return false;
    }
    if (n && f.max_bytes < *n) *n = f.max_bytes;
    return true;
}

// Files of the process holding a lock taken through this layer.
std::atomic<int> g_locked_files{0};

std::mutex g_states_mutex;
// Weak pointers let a state die with its last holder; the dead entry stays until the next sweep in
// state_for.
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<FileState>> g_states;

// When fstat fails, the file gets a state of its own that no other object finds. Otherwise lookup,
// sweep and insertion run under one mutex, so two threads opening the same file cannot register
// two states.
std::shared_ptr<FileState> state_for(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::make_shared<FileState>();
    std::lock_guard<std::mutex> guard(g_states_mutex);
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = g_states.find(key);
    if (it != g_states.end()) {
        if (auto s = it->second.lock()) {
            // A new file under an inode number seen before is not the old one.
            if (!s->replaced.load()) return s;
        }
    }
    // Forget states nobody holds any more.
    for (auto i = g_states.begin(); i != g_states.end();)
        i = i->second.expired() ? g_states.erase(i) : std::next(i);
    auto s = std::make_shared<FileState>();
    g_states[key] = s;
    return s;
}
}  // namespace

// Cached blocks are known by their FileState, so none may outlive it.
FileState::~FileState() { cache::forget(*this); }

void keep_uncached(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    // Declared outside the guarded block: if this turns out to be the last reference, ~FileState
    // and its cache::forget run after the mutex is released.
    std::shared_ptr<FileState> s;
    {
        std::lock_guard<std::mutex> guard(g_states_mutex);
        auto it = g_states.find(std::make_pair(st.st_dev, st.st_ino));
        if (it != g_states.end()) s = it->second.lock();
    }
    if (!s) return;
    // Mark first, then drop. In the other order a read between the two steps could bring blocks
    // back in.
    s->uncached.store(true);
    cache::forget(*s);
}

uint64_t syscall_count() { return g_syscalls.load(std::memory_order_relaxed); }

void set_fault_hook(FaultHook hook, void* context) {
    g_hook = hook;
    g_hook_context = context;
}

bool rename_path(const char* from, const char* to) {
    if (!allowed(Op::rename)) return false;
    count();
    return ::rename(from, to) == 0;
}

bool remove_path(const char* path) {
    if (!allowed(Op::remove)) return false;
    count();
    return ::unlink(path) == 0;
}

// Makes a rename, creation or removal in the directory durable, which syncing the file itself does
// not promise. The directory is cut from the path: "a/b" gives "a", "/b" gives "/", and "b" gives
// ".".
bool sync_directory_of(const char* path) {
    if (!allowed(Op::sync)) return false;
    const std::string name = path;
    const size_t slash = name.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
    count();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    count();
    const bool synced = ::fsync(fd) == 0;
    // The close below may overwrite errno, so the fsync error is kept and put back for the caller.
    const int err = errno;
    count();
    ::close(fd);
    if (!synced) errno = err;
    return synced;
}

// Retries only interrupted calls. A short count is returned as it is, and 0 means the end of the
// input.
ssize_t read_sequential(int fd, void* buf, size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd, buf, n);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

ssize_t write_sequential(int fd, const void* buf, size_t n) {
    // Complete or fail, like every other transfer: a short write goes on
    // from where it stopped, one that makes no progress fails with EIO.
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    // The body runs once even for n = 0. With n = 10 and a first write of 4 bytes, the next pass
    // asks for 6 bytes from p + 4.
    do {
        size_t want = n - done;
        if (!allowed(Op::write, &want)) return -1;
        count();
        const ssize_t w = ::write(fd, p + done, want);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return -1;
        if (w == 0 && want > 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(w);
    } while (done < n);
    return static_cast<ssize_t>(done);
}

bool path_exists(const char* path) {
    count();
    struct stat st;
    return ::stat(path, &st) == 0;
}

// Falls back to the name as given when it cannot be resolved, for example because the file does
// not exist yet.
std::string real_path(const char* name) {
    char* r = ::realpath(name, nullptr);
    if (!r) return name;
    std::string out(r);
    std::free(r);
    return out;
}

// Compares device and inode, so hard links and symbolic links to one file count as the same. A
// path that cannot be examined gives false.
bool same_file(const char* a, const char* b) {
    struct stat sa, sb;
    count();
    if (::stat(a, &sa) != 0) return false;
    count();
    if (::stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

File::~File() {
    // Must run while state_ is still attached, since the count of locks is kept there too.
    note_lock(false);
    if (fd_ >= 0) {
        count();
        ::close(fd_);
    }
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      read_only_(other.read_only_),
      state_(std::move(other.state_)),
      own_writes_(other.own_writes_),
      cached_(other.cached_),
      locked_(std::exchange(other.locked_, false)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // Gives up the old descriptor and its lock count before taking over the new ones. Without
        // the self check above, a self-move would close the file.
        close();
        fd_ = std::exchange(other.fd_, -1);
        read_only_ = other.read_only_;
        state_ = std::move(other.state_);
        own_writes_ = other.own_writes_;
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

void File::attach_state() {
    state_ = state_for(fd_);
    // Starting from the shared count makes later differences mean foreign writes: attached at 5,
    // an own write gives 6 and 6, then another object's write gives 7 against 6.
    own_writes_ = state_->writes.load();
}

bool File::open_existing(const char* path, bool read_only) {
    close();
    if (!allowed(Op::open)) return false;
    count();
    fd_ = ::open(path, (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd_ < 0) return false;
    read_only_ = read_only;
    attach_state();
    return true;
}

bool File::create_truncate(const char* path) {
    close();
    if (!allowed(Op::create)) return false;
    count();
    fd_ = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return false;
    read_only_ = false;
    attach_state();
    // The file was cut to nothing: for every other object of the process on
    // it that is a write, and its cached blocks go.
    state_->writes.fetch_add(1);
    // Raised together with the shared count, so this object does not take its own truncation for
    // someone else's write.
    ++own_writes_;
    cache::truncated(*state_, 0);
    return true;
}

bool File::create_new(const char* path) {
    close();
    if (!allowed(Op::create)) return false;
    count();
    // O_EXCL makes the existence check and the creation one atomic step; an existing file fails
    // with EEXIST.
    fd_ = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) return false;
    read_only_ = false;
    attach_state();
    return true;
}

bool File::create_unique(const std::string& pattern_prefix, std::string& path_out) {
    close();
    if (!allowed(Op::temp)) return false;
    // mkostemp writes the chosen name over the six X characters, so it needs a writable,
    // null-terminated buffer.
    std::vector<char> tmpl(pattern_prefix.begin(), pattern_prefix.end());
    for (char c : std::string(".XXXXXX")) tmpl.push_back(c);
    tmpl.push_back('\0');
    count();
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) return false;
    read_only_ = false;
    path_out.assign(tmpl.data());
    attach_state();
    return true;
}

ssize_t File::read_at(int64_t offset, void* buf, size_t n) const {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    // Kept to notice a hook's shortening. By size alone, a read of 16384 bytes may still use the
    // cache, while one of 16385 goes to the file.
    const size_t asked = n;
    if (!allowed(Op::read, &n)) return -1;
    // Whole small reads of a cached file go through the block cache (a
    // read a test hook shortened goes to the file as it is).
    if (n == asked && n > 0 && n <= cache::kLargestCachedRead && cached_ && state_ &&
        !state_->uncached.load(std::memory_order_relaxed)) {
        if (g_locked_files.load(std::memory_order_relaxed) == 0)
            return cache::read(*state_, fd_, offset, buf, n, count);
        // Read while the process holds a lock: this file may be one that
        // other processes write under it (a shared-mode table's lock covers
        // its memo and index files), so the read goes to the file. A file
        // read while it is locked itself (through any File object) stays out
        // of the cache from then on; any other keeps its blocks (another
        // thread's table, say).
        if (state_->locks.load(std::memory_order_relaxed) > 0) {
            state_->uncached.store(true);
            cache::forget(*state_);
        }
    }
    count();
    return ::pread(fd_, buf, n, static_cast<off_t>(offset));
}

// Tells whether a small read_at would use the cache at this moment. Another thread taking a lock
// can change the answer right after.
bool File::reads_cached() const {
    return !g_hook && cached_ && state_ && !state_->uncached.load(std::memory_order_relaxed) &&
           g_locked_files.load(std::memory_order_relaxed) == 0;
}

ssize_t File::write_at(int64_t offset, const void* buf, size_t n) const {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (read_only_) {
        errno = EBADF;
        return -1;
    }
    if (!allowed(Op::write, &n)) return -1;
    count();
    ssize_t put = ::pwrite(fd_, buf, n, static_cast<off_t>(offset));
    if (put > 0 && state_) {
        // The count must rise before the cache is updated. A fill that read old bytes then either
        // sees the new count and inserts nothing, or has already inserted and gets patched by
        // wrote. Only the bytes really put are passed on.
        state_->writes.fetch_add(1);
        ++own_writes_;
        cache::wrote(*state_, offset, buf, static_cast<size_t>(put));
    }
    return put;
}

bool File::read_exact(int64_t offset, void* buf, size_t n) const {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t got = read_at(offset, p, n);
        // End of file counts as failure here, and errno is not set for it. The buffer may already
        // be partly filled.
        if (got <= 0) return false;
        p += got;
        offset += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Unlike read_exact, accepts the end of the file: asking for 100 bytes with 40 left returns 40. An
// error gives -1 even after some bytes arrived.
ssize_t File::read_full(int64_t offset, void* buf, size_t n) const {
    auto* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t got = read_at(offset + static_cast<int64_t>(done), p + done, n - done);
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// A failure can leave the first part of the data written; nothing is rolled back.
bool File::write_all(int64_t offset, const void* buf, size_t n) const {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (n > 0) {
        ssize_t put = write_at(offset, p, n);
        if (put < 0) return false;
        if (put == 0) {
            errno = EIO;
            return false;
        }
        p += put;
        offset += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

int64_t File::length() const {
    count();
    struct stat st;
    if (::fstat(fd_, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool File::set_length(int64_t length) const {
    if (length < 0) {
        errno = EINVAL;
        return false;
    }
    if (!allowed(Op::truncate)) return false;
    count();
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return false;
    if (state_) {
        // Same order as in write_at, for the same reason: count first, then the cached blocks.
        state_->writes.fetch_add(1);
        ++own_writes_;
        cache::truncated(*state_, length);
    }
    return true;
}

bool File::sync() const {
    if (!allowed(Op::sync)) return false;
    count();
    // fdatasync also flushes metadata needed to read the data back, such as a changed size, but
    // may leave out timestamps.
    return ::fdatasync(fd_) == 0;
}

bool File::close() {
    // The lock count has to be given back before state_ is reset, or the shared state would keep
    // counting this object as locked.
    note_lock(false);
    state_.reset();
    if (fd_ < 0) return true;
    count();
    int rc = ::close(fd_);
    // Cleared even when close failed: on Linux the number is already free and may belong to
    // another file by the time of a second close.
    fd_ = -1;
    return rc == 0;
}

// Takes ownership of the descriptor and treats it as writable. A negative one leaves the object
// closed and without a state.
void File::adopt(int fd) {
    close();
    fd_ = fd;
    read_only_ = false;
    if (fd_ >= 0) attach_state();
}

bool File::copy_permissions(const File& other) const {
    struct stat st;
    count();
    if (::fstat(other.fd_, &st) != 0) return false;
    count();
    return ::fchmod(fd_, st.st_mode & 07777) == 0;
}

// The caller now owns the descriptor. Only the lock bookkeeping ends here; no unlock call is made.
int File::release() {
    note_lock(false);
    state_.reset();
    return std::exchange(fd_, -1);
}

namespace {
// Waits for a lock on the whole file; length 0 reaches past any later growth. These fcntl locks
// belong to the process, so its File objects do not block each other, and closing any descriptor
// of the file drops them.
bool set_lock(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    for (;;) {
        count();
        if (::fcntl(fd, F_SETLKW, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}
}  // namespace

// Counts each object at most once: going from a shared to an exclusive lock leaves both counters
// alone.
void File::note_lock(bool held) const {
    if (held == locked_) return;
    locked_ = held;
    g_locked_files.fetch_add(held ? 1 : -1);
    if (state_) state_->locks.fetch_add(held ? 1 : -1);
}

bool File::lock_shared() const {
    if (!allowed(Op::lock) || !set_lock(fd_, F_RDLCK)) return false;
    note_lock(true);
    return true;
}
bool File::lock_exclusive() const {
    // A file opened for reading only cannot carry a write lock.
    if (!allowed(Op::lock) || !set_lock(fd_, read_only_ ? F_RDLCK : F_WRLCK)) return false;
    note_lock(true);
    return true;
}
bool File::unlock() const {
    note_lock(false);
    return set_lock(fd_, F_UNLCK);
}

// Never waits. The lock belongs to the open file description, so separate opens conflict even
// within one process. It is not passed to note_lock, so cached reads go on.
bool File::try_lock_own(bool exclusive) const {
    if (!allowed(Op::lock)) return false;
    // The braces zero l_pid, which the F_OFD commands require, and leave start and length 0 for
    // the whole file.
    struct flock fl {};
    fl.l_type = static_cast<short>(exclusive ? F_WRLCK : F_RDLCK);
    fl.l_whence = SEEK_SET;
    for (;;) {
        count();
        if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool File::unlocked_by_others() const {
    struct flock fl {};
    // Probes with a write lock because that conflicts with shared and exclusive locks alike.
    // Nothing is acquired; the kernel sets F_UNLCK when the lock could have been placed. A failed
    // probe counts as locked.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    count();
    if (::fcntl(fd_, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type == F_UNLCK;
}

void File::mark_replaced() const {
    // Present holders keep this state, but the next open that finds it under its inode gets a
    // fresh one.
    if (state_) state_->replaced.store(true);
}

bool File::unlinked() const {
    if (fd_ < 0) return false;
    struct stat st;
    count();
    // A link count of 0 means the last name is gone while the descriptor keeps the file alive.
    return ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

}  // namespace zel::io
