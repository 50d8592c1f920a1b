// zeldbf: the record and header transfers of reading and editing. The file
// position is a number the table keeps: goto_rec sets it, each transfer uses
// it and moves it on. The table file is also read by Open (the field
// descriptors), by a failed memo pack, which restores the memo references of
// the records it rewrote (memo_binding.cpp), and by Pack, which copies the
// header and the kept records into the packed file.
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <string>

#include "io/coding.h"
#include "zeldbf/field_types.h"
#include "util/copy.h"

#include "table/dbf_format.h"
#include "table/table_codes.h"
#include "table/table_file.h"
#include "zeldbf/table.h"

namespace zel {

int16_t zeldbf::not_open(Environment* ev) { return fail(ev, codes::kNotOpen, "Table not open"); }

// Sequential reads are served from a read-ahead window; any other read goes
// to the file directly, so a jump costs exactly one read. The window is
// dropped as soon as another object of the process wrote the file.
ssize_t zeldbf::read_record_bytes(int64_t offset, char* buf, size_t n) {
    if (file_->window_len > 0 && file_->handle.foreign_writes() != file_->window_foreign_seen) file_->window_len = 0;
    if (file_->window_len > 0 && offset >= file_->window_offset &&
        offset + static_cast<int64_t>(n) <= file_->window_offset + static_cast<int64_t>(file_->window_len)) {
        std::memcpy(buf, file_->window.get() + (offset - file_->window_offset), n);
        file_->last_read_end = offset + static_cast<int64_t>(n);
        return static_cast<ssize_t>(n);
    }
    bool sequential = read_ahead_ && !shared_ && offset == file_->last_read_end && file_->window &&
                      n <= kWindowSize / 4;
    if (!sequential) {
        ssize_t got = file_->handle.read_at(offset, buf, n);
        file_->last_read_end = got > 0 ? offset + got : -1;
        return got;
    }
    file_->window_foreign_seen = file_->handle.foreign_writes();
    ssize_t got = file_->handle.read_at(offset, file_->window.get(), kWindowSize);
    if (got <= 0) {
        file_->window_len = 0;
        file_->last_read_end = -1;
        return got;
    }
    file_->window_offset = offset;
    file_->window_len = static_cast<size_t>(got);
    size_t m = n < file_->window_len ? n : file_->window_len;
    std::memcpy(buf, file_->window.get(), m);
    file_->last_read_end = offset + static_cast<int64_t>(m);
    return static_cast<ssize_t>(m);
}

// Every write to the DBF file goes here, so the window never holds bytes
// older than the file's. The whole transfer is made or it failed.
bool zeldbf::write_file_bytes(int64_t offset, const void* buf, size_t n) {
    if (read_only_) {
        errno = EBADF;
        return false;
    }
    if (!file_->handle.write_all(offset, buf, n)) {
        file_->window_len = 0;
        return false;
    }
    if (file_->window_len > 0) {
        int64_t lo = offset > file_->window_offset ? offset : file_->window_offset;
        int64_t end = offset + static_cast<int64_t>(n);
        int64_t wend = file_->window_offset + static_cast<int64_t>(file_->window_len);
        int64_t hi = end < wend ? end : wend;
        if (lo < hi)
            std::memcpy(file_->window.get() + (lo - file_->window_offset),
                        static_cast<const char*>(buf) + (lo - offset), static_cast<size_t>(hi - lo));
    }
    return true;
}

int16_t zeldbf::goto_rec(Environment* ev, int32_t record) {
    ZEL_TRACE("zeldbf", "go_to");
    current_record_ = record;
    if (!open_ok_) return not_open(ev);
    int64_t offset = record_offset(record);
    if (offset < 0) {
        errno = EINVAL;
        return fail(ev, codes::kReposition, "Unable to reposition file rc = %3.3d", errno);
    }
    file_->position = offset;
    return index_count_ != 0 ? index_after_goto(ev) : 0;
}

int16_t zeldbf::read_rec(Environment* ev) {
    ZEL_TRACE("zeldbf", "read_rec");
    if (!open_ok_) return not_open(ev);
    const size_t n = record_length();
    ssize_t got = read_record_bytes(file_->position, record_.get(), n);
    if (got <= 0) return fail(ev, codes::kRecordRead, ZEL_READ_FAILED_TEXT, got == 0 ? 0 : errno);
    size_t have = static_cast<size_t>(got);
    // A regular file gives less only at its end; ask once more to be sure.
    while (have < n) {
        ssize_t more = read_record_bytes(file_->position + static_cast<int64_t>(have), record_.get() + have,
                                         n - have);
        if (more < 0) return fail(ev, codes::kRecordRead, ZEL_READ_FAILED_TEXT, errno);
        if (more == 0) break;
        have += static_cast<size_t>(more);
    }
    // A record cut short by the end of the file: its missing bytes are blanks.
    if (have < n) std::memset(record_.get() + have, ' ', n - have);
    file_->position += static_cast<int64_t>(have);
    deleted_ = record_[0] == dbf::kDeletedFlag ? 1 : 0;
    int16_t rc = fields_from_record(ev, trace_level() > 0);
    if (rc != 0) return rc;
    return index_count_ != 0 ? index_after_read(ev) : 0;
}

// The table's own character, date, numeric and logical fields take their
// value when it is asked for; memo fields fetch their text now. (With
// tracing on, every field's read_buffer runs and prints its line.)
int16_t zeldbf::fields_from_record(Environment* ev, bool tracing) {
    const size_t count = fld_root_.size();
    int16_t rc = 0;
    for (size_t i = 0; i < count; ++i) {
        // A repair's rebuild keeps the values the caller gave the memo fields.
        if (indexes_.keep_fields && !lazy_fields_[i] && fld_root_[i]->get_type(ev) == 'M') continue;
        if (lazy_fields_[i] && !tracing) {
            fld_root_[i]->mark_stale();
        } else {
            // A memo whose read call failed fails the record's read.
            int32_t field_rc = fld_root_[i]->read_buffer(ev);
            if (field_rc != 0 && rc == 0) rc = static_cast<int16_t>(field_rc);
        }
    }
    return rc;
}

void zeldbf::show_blank_record(Environment* ev) {
    if (!record_) return;
    std::memset(record_.get(), ' ', record_length());
    deleted_ = 0;
    for (zelfield* f : fld_root_)
        if (!indexes_.keep_fields || f->get_type(ev) != 'M') f->read_buffer(ev);
}

int16_t zeldbf::blank_record(Environment* ev) {
    ZEL_TRACE("zeldbf", "blank_record");
    if (!open_ok_ || !record_) return not_open(ev);
    char* record = record_.get();
    std::memset(record, ' ', record_length());
    for (zelfield* f : fld_root_) {
        char* area = f->get_data_ptr(ev);
        if (!area) continue;
        const char letter = f->column_letter();
        const auto length = static_cast<unsigned>(static_cast<uint16_t>(f->get_length(ev)));
        const FieldType& type = field_type(letter);
        const bool binary = type.binary_length != 0 && length == type.binary_length && !memo_column(letter, length);
        const bool memo_number = memo_column(letter, length) && length == 4;
        const bool system = (f->descriptor_flags() & 0x01) != 0;
        if (binary || memo_number || system) std::memset(area, 0, length);
    }
    deleted_ = 0;
    for (zelfield* f : fld_root_) {
        f->read_buffer(ev);
        if (f->get_type(ev) == 'M') static_cast<zelmemo*>(f)->set_empty_value();
    }
    for (zelfield* f : fld_root_)
        if (f->is_nullable()) f->set_null(ev, true);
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
    if (!write_file_bytes(file_->position, record_.get(), record_length()))
        return fail(ev, code, " Unable to write file rc = %3.3d", errno);
    file_->position += record_length();
    return 0;
}

int16_t zeldbf::write_rec(Environment* ev) {
    ZEL_TRACE("zeldbf", "write_rec");
    if (!open_ok_) return not_open(ev);
    if (read_only_) return read_only_refusal(ev);
    int32_t rc = index_before_write(ev, false);
    if (rc != 0) return static_cast<int16_t>(rc);
    // A record of append_batch is appended as it was given.
    rc = raw_append_ ? 0 : flush_fields(ev, fld_root_);
    if (rc != 0) return static_cast<int16_t>(rc);
    // An append (Write) sends the end mark with the record.
    rc = append_with_eof_ ? write_appended(ev) : write_record_buffer(ev, codes::kRecordWriteFailed);
    if (rc != 0) {
        // A record write cut short may have changed key bytes on disk.
        if (index_count_ != 0) index_write_failed();
        return static_cast<int16_t>(rc);
    }
    record_written_ = true;
    return index_after_write(ev, false);
}

int16_t zeldbf::update_rec(Environment* ev) {
    ZEL_TRACE("zeldbf", "update_rec");
    if (!open_ok_) return not_open(ev);
    if (read_only_) return read_only_refusal(ev);
    int32_t rc = index_before_write(ev, true);
    if (rc != 0) return static_cast<int16_t>(rc);
    rc = flush_fields(ev, fld_root_);
    if (rc != 0) return static_cast<int16_t>(rc);
    rc = write_record_buffer(ev, codes::kUpdateWriteFailed);
    if (rc != 0) {
        if (index_count_ != 0) index_write_failed();
        return static_cast<int16_t>(rc);
    }
    return index_after_write(ev, true);
}

int16_t zeldbf::mark_eof(Environment* ev) {
    ZEL_TRACE("zeldbf", "mark_eof");
    if (!open_ok_) return not_open(ev);
    if (read_only_) return read_only_refusal(ev);
    const unsigned char eof = dbf::kEndOfFile;
    errno = 0;
    if (!write_file_bytes(file_->position, &eof, 1))
        return fail(ev, codes::kEndMarkWrite, " Unable to write file rc = %3.3d", errno);
    file_->position += 1;
    return 0;
}

int16_t zeldbf::read_db_header(Environment* ev) {
    ZEL_TRACE("zeldbf", "read_db_header");
    if (!file_->handle.is_open()) return not_open(ev);
    errno = 0;
    ssize_t got = file_->handle.read_full(0, header_, dbf::kHeaderSize);
    if (got <= 0) return fail(ev, codes::kHeaderReread, "Unable to read header %d", errno);
    file_->position = got;
    file_->header_foreign_seen = file_->handle.foreign_writes();
    return 0;
}

namespace {
// Today's date as the header holds it, worked out once a day: the local
// time conversion is far dearer than the header write itself.
struct HeaderDate {
    std::time_t valid_until = 0;
    unsigned char ymd[3] = {};
};
thread_local HeaderDate t_date;

}  // namespace

const unsigned char* header_date_today() {
    std::time_t now = std::time(nullptr);
    if (now >= t_date.valid_until || now < t_date.valid_until - 86400) {
        std::tm local{};
        localtime_r(&now, &local);
        t_date.ymd[0] = static_cast<unsigned char>(local.tm_year);
        t_date.ymd[1] = static_cast<unsigned char>(local.tm_mon + 1);
        t_date.ymd[2] = static_cast<unsigned char>(local.tm_mday);
        // Valid until the next local midnight (at most an hour early when
        // daylight saving time changes that night; the date is then simply
        // worked out again).
        std::tm next = local;
        next.tm_hour = 0;
        next.tm_min = 0;
        next.tm_sec = 0;
        next.tm_mday += 1;
        next.tm_isdst = -1;
        std::time_t midnight = std::mktime(&next);
        t_date.valid_until = midnight > now ? std::min<std::time_t>(midnight, now + 3600 * 24) : now + 1;
    }
    return t_date.ymd;
}

void stamp_header_date(unsigned char* header) {
    const unsigned char* ymd = header_date_today();
    header[dbf::kYear] = dbf::year_byte(header[dbf::kVersion], ymd[0]);
    header[dbf::kMonth] = ymd[1];
    header[dbf::kDay] = ymd[2];
}

int16_t zeldbf::update_db_header(Environment* ev) {
    ZEL_TRACE("zeldbf", "update_rec");
    if (!open_ok_) return not_open(ev);
    if (read_only_) return read_only_refusal(ev);
    stamp_header_date(header_);
    errno = 0;
    if (!write_file_bytes(0, header_, dbf::kHeaderSize))
        return fail(ev, codes::kHeaderWrite, "Unable to write record.  dos err = %d .", errno);
    file_->position = dbf::kHeaderSize;
    file_->header_foreign_seen = file_->handle.foreign_writes();
    return 0;
}

int16_t zeldbf::read_only_refusal(Environment* ev) {
    return fail(ev, codes::kReadOnly, "Table (%s) is open for reading only", filename_);
}

// Takes the count from the file's header when the file may have grown
// under this object. The rest of the header image stays as it is. A count
// that cannot be read is the header read's failure (2310).
int16_t zeldbf::refresh_record_count(Environment* ev) {
    if (!header_may_be_stale()) return 0;
    unsigned char count[4];
    errno = 0;
    if (!file_->handle.read_exact(dbf::kRecordCount, count, sizeof(count)))
        return fail(ev, codes::kHeaderReread, "Unable to read header %d", errno ? errno : EIO);
    uint32_t on_disk = io::decode_u32(count);
    int64_t length = file_->handle.length();
    uint32_t held = length >= 0 ? records_in_file(length) : on_disk;
    if (on_disk > held) on_disk = held;
    set_header_record_count(on_disk);
    record_count_ = static_cast<int32_t>(on_disk);
    file_->header_foreign_seen = file_->handle.foreign_writes();
    return 0;
}

// The record and the end mark after it in one write, for appends.
int16_t zeldbf::mend_cut_record(Environment* ev) {
    const int32_t record = cut_record_;
    cut_record_ = 0;
    if (record == 0 || read_only_) return 0;
    const int64_t end = record_offset(record) + static_cast<int64_t>(record_length());
    const int64_t length = file_->handle.length();
    if (length < 0 || length >= end || length < record_offset(record)) return 0;
    const std::string blanks(static_cast<size_t>(end - length), ' ');
    errno = 0;
    if (!write_file_bytes(length, blanks.data(), blanks.size())) {
        cut_record_ = record;
        return fail(ev, codes::kRecordWriteFailed, " Unable to write file rc = %3.3d", errno);
    }
    return 0;
}

int16_t zeldbf::write_appended(Environment* ev) {
    if (cut_record_ != 0)
        if (int16_t rc = mend_cut_record(ev); rc != 0) return rc;
    const size_t n = record_length();
    record_[n] = static_cast<char>(dbf::kEndOfFile);
    errno = 0;
    if (!write_file_bytes(file_->position, record_.get(), n + 1))
        return fail(ev, codes::kRecordWriteFailed, " Unable to write file rc = %3.3d", errno);
    file_->position += static_cast<int64_t>(n) + 1;
    return 0;
}

}  // namespace zel
