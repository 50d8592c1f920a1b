// The file layer: every byte the library moves between memory and a file goes
// through this class, with positioned reads and writes (pread/pwrite), so no
// operation depends on a shared seek offset. It also counts the system calls
// it makes, which the benchmarks report per record.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zel::io {

// Number of file system calls made through this layer since process start.
uint64_t syscall_count();

bool path_exists(const char* path);

bool rename_path(const char* from, const char* to);
bool remove_path(const char* path);

// Writes at the descriptor's own position (for text output to open files).
ssize_t write_sequential(int fd, const void* buf, size_t n);

class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // Each returns false and leaves errno set on failure.
    bool open_existing(const char* path);       // read/write, no create
    bool create_truncate(const char* path);     // read/write, created or cut to 0
    // Unique file beside `pattern_prefix` (which gets a random suffix); the
    // chosen path is returned in `path_out`.
    bool create_unique(const std::string& pattern_prefix, std::string& path_out);

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Bytes transferred, or -1 with errno set. Short transfers are returned
    // as they are; callers decide what a short transfer means.
    ssize_t read_at(int64_t offset, void* buf, size_t n) const;
    ssize_t write_at(int64_t offset, const void* buf, size_t n) const;
    // Whole-transfer helpers: loop over short transfers, false on failure or EOF.
    bool read_exact(int64_t offset, void* buf, size_t n) const;
    bool write_all(int64_t offset, const void* buf, size_t n) const;

    int64_t length() const;              // -1 on failure
    bool set_length(int64_t length) const;
    bool close();                        // false with errno set if close failed
    // Gives this file the permission bits of `other`.
    bool copy_permissions(const File& other) const;
    // Takes over an open descriptor (closing the current one).
    void adopt(int fd);
    // Releases the descriptor without closing it.
    int release();

private:
    int fd_ = -1;
};

}  // namespace zel::io
