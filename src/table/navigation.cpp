// zeldbf: walking the table and editing records.
#include <cerrno>
#include <cstdint>

#include "table/dbf_format.h"
#include "table/table_codes.h"
#include "zeldbf/table.h"

namespace zel {

int16_t zeldbf::Read(Environment* ev) {
    ZEL_TRACE("zeldbf", "Read");
    clear_message();
    if (!open_ok_) return not_open(ev);
    // Index order (the active index's next key) joins here.
    int64_t next = static_cast<int64_t>(current_record_) + 1;
    uint32_t count = header_record_count();
    if (next > static_cast<int64_t>(count) || next < 1) {
        current_record_ = static_cast<int32_t>(count) + 1;
        return fail(ev, 1100, "end of file");
    }
    current_record_ = static_cast<int32_t>(next);
    if (goto_rec(ev, current_record_) == 0) read_rec(ev);
    return 0;
}

int16_t zeldbf::Read_prev(Environment* ev) {
    ZEL_TRACE("zeldbf", "Read_prev");
    clear_message();
    if (!open_ok_) return not_open(ev);
    int64_t prev = static_cast<int64_t>(current_record_) - 1;
    uint32_t count = header_record_count();
    // From past the end, the previous record is the last one.
    if (prev > static_cast<int64_t>(count)) prev = count;
    if (prev < 1) {
        current_record_ = 0;
        return fail(ev, 1150, "top of file");
    }
    current_record_ = static_cast<int32_t>(prev);
    if (goto_rec(ev, current_record_) == 0) read_rec(ev);
    return 0;
}

int16_t zeldbf::GoTo(Environment* ev, int32_t record) {
    ZEL_TRACE("zeldbf", "GoTo");
    clear_message();
    if (!open_ok_) return not_open(ev);
    if (record < 1 || static_cast<int64_t>(record) > static_cast<int64_t>(header_record_count()))
        return fail(ev, 1200, "Invalid record number");
    current_record_ = record;
    if (goto_rec(ev, record) == 0) read_rec(ev);
    return 0;
}

int16_t zeldbf::Write(Environment* ev) {
    ZEL_TRACE("zeldbf", "Write");
    clear_message();
    if (!open_ok_) return not_open(ev);
    uint32_t old_count = header_record_count();
    int32_t old_current = current_record_;
    // Record numbers are 32-bit signed.
    if (old_count >= static_cast<uint32_t>(INT32_MAX) - 1)
        return fail(ev, 1950, " Unable to write file rc = %3.3d", EFBIG);
    int16_t rc = goto_rec(ev, static_cast<int32_t>(old_count) + 1);
    if (rc != 0) {
        current_record_ = old_current;
        return rc;
    }
    set_header_record_count(old_count + 1);
    record_[0] = dbf::kLiveFlag;
    rc = write_rec(ev);
    if (rc != 0) {
        // Refused or failed: the table stays as it was, on the record it was on.
        set_header_record_count(old_count);
        current_record_ = old_current;
        return rc;
    }
    current_record_ = record_count_ = static_cast<int32_t>(old_count + 1);
    rc = mark_eof(ev);
    int16_t header_rc = update_db_header(ev);
    return rc != 0 ? rc : header_rc;
}

int16_t zeldbf::Update(Environment* ev) {
    ZEL_TRACE("zeldbf", "Update");
    clear_message();
    if (!open_ok_) return not_open(ev);
    if (current_record_ < 1 ||
        static_cast<int64_t>(current_record_) > static_cast<int64_t>(header_record_count()))
        return fail(ev, 1250, "invalid record position");
    int16_t rc = goto_rec(ev, current_record_);
    if (rc != 0) return rc;
    return update_rec(ev);
}

int16_t zeldbf::Delete(Environment* ev) {
    ZEL_TRACE("zeldbf", "Delete");
    return set_deletion_flag(ev, dbf::kDeletedFlag);
}

int16_t zeldbf::Undelete(Environment* ev) {
    ZEL_TRACE("zeldbf", "Undelete");
    return set_deletion_flag(ev, dbf::kLiveFlag);
}

// Writes the record as last read or written with a new flag byte; the field
// objects are not flushed. Without a current record nothing is written.
int16_t zeldbf::set_deletion_flag(Environment* ev, char flag) {
    if (!open_ok_) return not_open(ev);
    if (current_record_ < 1 ||
        static_cast<int64_t>(current_record_) > static_cast<int64_t>(header_record_count()))
        return fail(ev, codes::kNoCurrentRecord, "invalid record position");
    int16_t rc = goto_rec(ev, current_record_);
    if (rc != 0) return rc;
    char old_flag = record_[0];
    record_[0] = flag;
    errno = 0;
    ssize_t put = write_file_bytes(position_, record_.get(), record_length());
    if (put <= 0) {
        record_[0] = old_flag;
        return fail(ev, codes::kFlagWrite, " Unable to write file rc = %3.3d", errno);
    }
    position_ += put;
    deleted_ = flag == dbf::kDeletedFlag ? 1 : 0;
    return 0;
}

}  // namespace zel
