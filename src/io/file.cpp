#include "zeldbf/detail/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <utility>
#include <vector>

namespace zel::io {

namespace {
std::atomic<uint64_t> g_syscalls{0};
inline void count() { g_syscalls.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

uint64_t syscall_count() { return g_syscalls.load(std::memory_order_relaxed); }

bool rename_path(const char* from, const char* to) {
    count();
    return ::rename(from, to) == 0;
}

bool remove_path(const char* path) {
    count();
    return ::unlink(path) == 0;
}

ssize_t write_sequential(int fd, const void* buf, size_t n) {
    count();
    return ::write(fd, buf, n);
}

bool path_exists(const char* path) {
    count();
    struct stat st;
    return ::stat(path, &st) == 0;
}

File::~File() {
    if (fd_ >= 0) {
        count();
        ::close(fd_);
    }
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool File::open_existing(const char* path) {
    close();
    count();
    fd_ = ::open(path, O_RDWR | O_CLOEXEC);
    return fd_ >= 0;
}

bool File::create_truncate(const char* path) {
    close();
    count();
    fd_ = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ >= 0;
}

bool File::create_unique(const std::string& pattern_prefix, std::string& path_out) {
    close();
    std::vector<char> tmpl(pattern_prefix.begin(), pattern_prefix.end());
    for (char c : std::string(".XXXXXX")) tmpl.push_back(c);
    tmpl.push_back('\0');
    count();
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) return false;
    path_out.assign(tmpl.data());
    return true;
}

ssize_t File::read_at(int64_t offset, void* buf, size_t n) const {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    count();
    return ::pread(fd_, buf, n, static_cast<off_t>(offset));
}

ssize_t File::write_at(int64_t offset, const void* buf, size_t n) const {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    count();
    return ::pwrite(fd_, buf, n, static_cast<off_t>(offset));
}

bool File::read_exact(int64_t offset, void* buf, size_t n) const {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t got = read_at(offset, p, n);
        if (got <= 0) return false;
        p += got;
        offset += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool File::write_all(int64_t offset, const void* buf, size_t n) const {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (n > 0) {
        ssize_t put = write_at(offset, p, n);
        if (put <= 0) return false;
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
    count();
    return ::ftruncate(fd_, static_cast<off_t>(length)) == 0;
}

bool File::close() {
    if (fd_ < 0) return true;
    count();
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
}

}  // namespace zel::io

namespace zel::io {

void File::adopt(int fd) {
    close();
    fd_ = fd;
}

bool File::copy_permissions(const File& other) const {
    struct stat st;
    count();
    if (::fstat(other.fd_, &st) != 0) return false;
    count();
    return ::fchmod(fd_, st.st_mode & 07777) == 0;
}

int File::release() { return std::exchange(fd_, -1); }

}  // namespace zel::io
