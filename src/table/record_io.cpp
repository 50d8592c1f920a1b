// zeldbf: the record and header transfers. These are the only places where
// records and the header meet the DBF file. The file position is a number the
// table keeps: goto_rec sets it, each transfer uses it and moves it on.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "table/dbf_format.h"
#include "table/table_codes.h"
#include "zeldbf/table.h"

namespace zel {

int16_t zeldbf::not_open(Environment* ev) { return fail(ev, codes::kNotOpen, "Table not open"); }

int64_t zeldbf::record_offset(int32_t record) const {
    return (static_cast<int64_t>(record) - 1) * record_length() + data_offset_;
}

// Sequential reads are served from a read-ahead window; any other read goes
// to the file directly, so a jump costs exactly one read.
ssize_t zeldbf::read_record_bytes(int64_t offset, char* buf, size_t n) {
    if (window_len_ > 0 && offset >= window_offset_ &&
        offset + static_cast<int64_t>(n) <= window_offset_ + static_cast<int64_t>(window_len_)) {
        std::memcpy(buf, window_.get() + (offset - window_offset_), n);
        last_read_end_ = offset + static_cast<int64_t>(n);
        return static_cast<ssize_t>(n);
    }
    bool sequential = offset == last_read_end_ && window_ && n <= kWindowSize / 4;
    if (!sequential) {
        ssize_t got = handle_.read_at(offset, buf, n);
        last_read_end_ = got > 0 ? offset + got : -1;
        return got;
    }
    ssize_t got = handle_.read_at(offset, window_.get(), kWindowSize);
    if (got <= 0) {
        window_len_ = 0;
        last_read_end_ = -1;
        return got;
    }
    window_offset_ = offset;
    window_len_ = static_cast<size_t>(got);
    size_t m = n < window_len_ ? n : window_len_;
    std::memcpy(buf, window_.get(), m);
    last_read_end_ = offset + static_cast<int64_t>(m);
    return static_cast<ssize_t>(m);
}

// Every write to the DBF file goes here, so the window never holds bytes
// older than the file's.
ssize_t zeldbf::write_file_bytes(int64_t offset, const void* buf, size_t n) {
    ssize_t put = handle_.write_at(offset, buf, n);
    if (put > 0 && window_len_ > 0) {
        int64_t lo = offset > window_offset_ ? offset : window_offset_;
        int64_t end = offset + put;
        int64_t wend = window_offset_ + static_cast<int64_t>(window_len_);
        int64_t hi = end < wend ? end : wend;
        if (lo < hi)
            std::memcpy(window_.get() + (lo - window_offset_),
                        static_cast<const char*>(buf) + (lo - offset), static_cast<size_t>(hi - lo));
    }
    return put;
}

int16_t zeldbf::goto_rec(Environment* ev, int32_t record) {
    ZEL_TRACE("zeldbf", "go_to");
    current_record_ = record;
    if (!open_ok_) return not_open(ev);
    int64_t offset = record_offset(record);
    if (offset < 0) {
        errno = EINVAL;
        return fail(ev, 2000, "Unable to reposition file rc = %3.3d", errno);
    }
    position_ = offset;
    // Index key tracking joins here.
    return 0;
}

int16_t zeldbf::read_rec(Environment* ev) {
    ZEL_TRACE("zeldbf", "read_rec");
    if (!open_ok_) return not_open(ev);
    errno = 0;
    ssize_t got = read_record_bytes(position_, record_.get(), record_length());
    if (got <= 0) return fail(ev, 1800, "Unable to read file rc = %3.3d", errno);
    position_ += got;
    deleted_ = record_[0] == dbf::kDeletedFlag ? 1 : 0;
    for (zelfield* f : fld_root_) f->read_buffer(ev);
    // Index key tracking joins here.
    return 0;
}

namespace {
// Flushes every field into the record buffer; the first failing code.
int32_t flush_fields(Environment* ev, const std::vector<zelfield*>& fields) {
    for (zelfield* f : fields) {
        int32_t rc = f->set_filedata(ev);
        if (rc != 0) return rc;
    }
    return 0;
}
}  // namespace

// Writes the record buffer at the file position; `code` names the failure.
int16_t zeldbf::write_record_buffer(Environment* ev, int16_t code) {
    errno = 0;
    ssize_t put = write_file_bytes(position_, record_.get(), record_length());
    if (put <= 0) return fail(ev, code, " Unable to write file rc = %3.3d", errno);
    position_ += put;
    return 0;
}

int16_t zeldbf::write_rec(Environment* ev) {
    ZEL_TRACE("zeldbf", "write_rec");
    if (!open_ok_) return not_open(ev);
    // Duplicate-key checks of unique indexes join here.
    int32_t rc = flush_fields(ev, fld_root_);
    if (rc != 0) return static_cast<int16_t>(rc);
    rc = write_record_buffer(ev, 1950);
    // Index key insertion joins here, once the record is written.
    return static_cast<int16_t>(rc);
}

int16_t zeldbf::update_rec(Environment* ev) {
    ZEL_TRACE("zeldbf", "update_rec");
    if (!open_ok_) return not_open(ev);
    // Index old-key lookup and duplicate checks join here.
    int32_t rc = flush_fields(ev, fld_root_);
    if (rc != 0) return static_cast<int16_t>(rc);
    rc = write_record_buffer(ev, 2110);
    // Index key replacement joins here, once the record is written.
    return static_cast<int16_t>(rc);
}

int16_t zeldbf::mark_eof(Environment* ev) {
    ZEL_TRACE("zeldbf", "mark_eof");
    if (!open_ok_) return not_open(ev);
    const unsigned char eof = dbf::kEndOfFile;
    errno = 0;
    ssize_t put = write_file_bytes(position_, &eof, 1);
    if (put <= 0) return fail(ev, 2200, " Unable to write file rc = %3.3d", errno);
    position_ += put;
    return 0;
}

int16_t zeldbf::read_db_header(Environment* ev) {
    ZEL_TRACE("zeldbf", "read_db_header");
    if (!handle_.is_open()) return not_open(ev);
    errno = 0;
    ssize_t got = handle_.read_at(0, header_, dbf::kHeaderSize);
    if (got <= 0) return fail(ev, 2310, "Unable to read header %d", errno);
    position_ = got;
    return 0;
}

int16_t zeldbf::update_db_header(Environment* ev) {
    ZEL_TRACE("zeldbf", "update_rec");
    if (!open_ok_) return not_open(ev);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    header_[dbf::kYear] = static_cast<unsigned char>(local.tm_year);
    header_[dbf::kMonth] = static_cast<unsigned char>(local.tm_mon + 1);
    header_[dbf::kDay] = static_cast<unsigned char>(local.tm_mday);
    errno = 0;
    ssize_t put = write_file_bytes(0, header_, dbf::kHeaderSize);
    if (put <= 0) return fail(ev, 2410, "Unable to write record.  dos err = %d .", errno);
    position_ = put;
    return 0;
}

}  // namespace zel
