// zeldbf: walking the table and editing records.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "memo/dbt.h"
#include "table/dbf_format.h"
#include "util/copy.h"
#include "zeldbf/index.h"
#include "table/table_codes.h"
#include "table/table_file.h"
#include "zeldbf/table.h"

namespace zel {

// The sequential step of Read without the general path's calls: the record
// after the current one, whole in the read-ahead window, copied from it.
// Anything else (an index to follow, shared mode, a replaced file, a write
// by another object since the window was filled, tracing, the end of the
// window or of the table) takes the general path; so does a table not open.
inline bool zeldbf::read_next_in_window(Environment* ev, int16_t* rc) {
    dbf::TableFile& f = *file_;
    if (f.window_len == 0 || index_count_ != 0 || shared_ || !open_ok_ || trace_level() > 0) return false;
    if (f.handle.replaced() || f.handle.foreign_writes() != f.window_foreign_seen) return false;
    const int64_t next = static_cast<int64_t>(current_record_) + 1;
    if (next < 1 || next > static_cast<int64_t>(header_record_count())) return false;
    const size_t n = record_length();
    const int64_t offset = record_offset(static_cast<int32_t>(next));
    if (offset < f.window_offset ||
        offset + static_cast<int64_t>(n) > f.window_offset + static_cast<int64_t>(f.window_len))
        return false;
    current_record_ = static_cast<int32_t>(next);
    const char* from = f.window.get() + (offset - f.window_offset);
    // The flag is taken from the window: read back from the record buffer it
    // would wait for the copy's stores.
    deleted_ = from[0] == dbf::kDeletedFlag ? 1 : 0;
    util::copy_bytes(record_.get(), from, n);
    f.position = f.last_read_end = offset + static_cast<int64_t>(n);
    if (all_fields_lazy_) {
        for (zelfield* field : fld_root_) field->mark_stale();
        *rc = 0;
        return true;
    }
    *rc = fields_from_record(ev, false);
    if (*rc != 0) show_blank_record(ev);
    return true;
}

int16_t zeldbf::Read(Environment* ev) {
    ZEL_TRACE("zeldbf", "Read");
    clear_message();
    if (int16_t rc = 0; read_next_in_window(ev, &rc)) return rc;
    if (!open_ok_) return not_open(ev);
    if (int16_t moved = follow_replacement(ev); moved != 0) return moved;
    int32_t in_order = 0;
    int16_t step = index_count_ != 0 ? index_step(ev, 1, &in_order) : 1;
    if (step == 0) {
        // An index entry of a record another process appended since.
        if (in_order > 0 && static_cast<uint32_t>(in_order) > header_record_count()) refresh_record_count(ev);
        if (in_order < 1 || static_cast<uint32_t>(in_order) > header_record_count()) {
            current_record_ = static_cast<int32_t>(header_record_count()) + 1;
            return fail(ev, codes::kEndOfFile, "end of file");
        }
        return position_and_read(ev, in_order);
    }
    if (step != 1) return step;
    int64_t next = static_cast<int64_t>(current_record_) + 1;
    if (next > static_cast<int64_t>(header_record_count())) refresh_record_count(ev);
    uint32_t count = header_record_count();
    if (next > static_cast<int64_t>(count) || next < 1) {
        current_record_ = static_cast<int32_t>(count) + 1;
        return fail(ev, codes::kEndOfFile, "end of file");
    }
    return position_and_read(ev, static_cast<int32_t>(next));
}

int16_t zeldbf::Read_prev(Environment* ev) {
    ZEL_TRACE("zeldbf", "Read_prev");
    clear_message();
    if (!open_ok_) return not_open(ev);
    if (int16_t moved = follow_replacement(ev); moved != 0) return moved;
    int32_t in_order = 0;
    int16_t step = index_count_ != 0 ? index_step(ev, -1, &in_order) : 1;
    if (step == 0) {
        if (in_order > 0 && static_cast<uint32_t>(in_order) > header_record_count()) refresh_record_count(ev);
        if (in_order < 1 || static_cast<uint32_t>(in_order) > header_record_count()) {
            current_record_ = 0;
            return fail(ev, codes::kTopOfFile, "top of file");
        }
        return position_and_read(ev, in_order);
    }
    if (step != 1) return step;
    int64_t prev = static_cast<int64_t>(current_record_) - 1;
    uint32_t count = header_record_count();
    // From past the end, the previous record is the last one.
    if (prev > static_cast<int64_t>(count)) prev = count;
    if (prev < 1) {
        current_record_ = 0;
        return fail(ev, codes::kTopOfFile, "top of file");
    }
    return position_and_read(ev, static_cast<int32_t>(prev));
}

int16_t zeldbf::GoTo(Environment* ev, int32_t record) {
    ZEL_TRACE("zeldbf", "GoTo");
    clear_message();
    if (!open_ok_) return not_open(ev);
    int16_t rc = follow_replacement(ev);
    if (rc != 0) return rc;
    if (static_cast<int64_t>(record) > static_cast<int64_t>(header_record_count()))
        refresh_record_count(ev);
    if (record < 1 || static_cast<int64_t>(record) > static_cast<int64_t>(header_record_count()))
        return fail(ev, codes::kBadRecordNumber, "Invalid record number");
    return position_and_read(ev, record);
}

// Makes `record` the current record and reads it; a failed read returns its
// code and leaves the fields showing a blank record, never another one.
int16_t zeldbf::position_and_read(Environment* ev, int32_t record) {
    current_record_ = record;
    if (shared_ && file_->uncached_indexes != index_count_) apply_cache_mode(ev);
    // In shared mode a record is never read while another process writes
    // it. A read inside a writing step (a rebuild under the table's lock)
    // keeps that lock as it is.
    const bool lock = shared_ && !file_->handle.holds_lock();
    if (lock && !file_->handle.lock_shared())
        return fail(ev, codes::kLockFailed, ZEL_LOCK_FAILED_TEXT, errno);
    int16_t rc = goto_rec(ev, record);
    if (rc == 0) rc = read_rec(ev);
    if (lock) file_->handle.unlock();
    if (rc != 0) show_blank_record(ev);
    return rc;
}

int16_t zeldbf::Write(Environment* ev) {
    ZEL_TRACE("zeldbf", "Write");
    clear_message();
    if (!open_ok_) return not_open(ev);
    if (read_only_) return read_only_refusal(ev);
    int16_t rc = lock_for_write(ev, true);
    if (rc != 0) return rc;
    // Another object or process may have appended since the count was read;
    // without that count the append could overwrite their record.
    rc = refresh_record_count(ev);
    if (rc != 0) {
        unlock_after_write();
        return rc;
    }
    uint32_t old_count = header_record_count();
    int32_t old_current = current_record_;
    // Record numbers are 32-bit signed.
    if (old_count >= static_cast<uint32_t>(INT32_MAX) - 1) {
        unlock_after_write();
        return fail(ev, codes::kRecordWriteFailed, " Unable to write file rc = %3.3d", EFBIG);
    }
    rc = goto_rec(ev, static_cast<int32_t>(old_count) + 1);
    if (rc != 0) {
        current_record_ = old_current;
        unlock_after_write();
        return rc;
    }
    set_header_record_count(old_count + 1);
    if (!raw_append_) record_[0] = dbf::kLiveFlag;
    append_with_eof_ = true;
    record_written_ = false;
    rc = write_rec(ev);
    append_with_eof_ = false;
    if (rc != 0 && record_written_) {
        // The record is on disk and some index may name it already: it stays,
        // the header counts it, and the index step's code is returned.
        current_record_ = record_count_ = static_cast<int32_t>(old_count + 1);
        int16_t header_rc = update_db_header(ev);
        unlock_after_write();
        return header_rc != 0 ? header_rc : rc;
    }
    if (rc != 0) {
        // Refused or failed: the table stays as it was, on the record it was on.
        set_header_record_count(old_count);
        current_record_ = old_current;
        unlock_after_write();
        return rc;
    }
    current_record_ = record_count_ = static_cast<int32_t>(old_count + 1);
    rc = update_db_header(ev);
    if (rc != 0) {
        // The header still counts the records before this one: so does the
        // table, and so do its indexes.
        if (index_count_ != 0) index_undo_append(ev, static_cast<int32_t>(old_count + 1));
        set_header_record_count(old_count);
        record_count_ = static_cast<int32_t>(old_count);
        current_record_ = old_current;
    }
    unlock_after_write();
    return rc;
}

int16_t zeldbf::Update(Environment* ev) {
    ZEL_TRACE("zeldbf", "Update");
    clear_message();
    if (!open_ok_) return not_open(ev);
    if (read_only_) return read_only_refusal(ev);
    if (current_record_ < 1 ||
        static_cast<int64_t>(current_record_) > static_cast<int64_t>(header_record_count()))
        return fail(ev, codes::kBadRecordPosition, "invalid record position");
    int16_t rc = lock_for_write(ev, true);
    if (rc != 0) return rc;
    rc = goto_rec(ev, current_record_);
    if (rc == 0) rc = update_rec(ev);
    unlock_after_write();
    return rc;
}

int16_t zeldbf::Delete(Environment* ev) {
    ZEL_TRACE("zeldbf", "Delete");
    return set_deletion_flag(ev, dbf::kDeletedFlag);
}

int16_t zeldbf::Undelete(Environment* ev) {
    ZEL_TRACE("zeldbf", "Undelete");
    return set_deletion_flag(ev, dbf::kLiveFlag);
}

// Writes the record's new flag byte; the rest of the record on disk stays as
// it is (so a record cut short, or one another process changed since it was
// read, is never written back from this buffer). The field objects are not
// flushed. Without a current record nothing is written.
int16_t zeldbf::set_deletion_flag(Environment* ev, char flag) {
    if (!open_ok_) return not_open(ev);
    if (read_only_) return read_only_refusal(ev);
    if (current_record_ < 1 ||
        static_cast<int64_t>(current_record_) > static_cast<int64_t>(header_record_count()))
        return fail(ev, codes::kNoCurrentRecord, "invalid record position");
    int16_t rc = lock_for_write(ev, false);
    if (rc != 0) return rc;
    rc = goto_rec(ev, current_record_);
    if (rc != 0) {
        unlock_after_write();
        return rc;
    }
    errno = 0;
    if (!write_file_bytes(file_->position, &flag, 1)) {
        rc = fail(ev, codes::kFlagWrite, " Unable to write file rc = %3.3d", errno);
        unlock_after_write();
        return rc;
    }
    file_->position += record_length();
    record_[0] = flag;
    deleted_ = flag == dbf::kDeletedFlag ? 1 : 0;
    unlock_after_write();
    return 0;
}

// ---- shared mode ------------------------------------------------------------------
void zeldbf::set_shared(bool on) {
    shared_ = on;
    drop_window();
    apply_cache_mode(nullptr);
}

void zeldbf::set_read_ahead(bool on) {
    read_ahead_ = on;
    drop_window();
    apply_cache_mode(nullptr);
}

// The table and memo file are read through the block cache unless other
// processes may write them (shared mode, or read-ahead turned off); in
// shared mode the index files are kept out of it too, for as long as the
// process has them open.
void zeldbf::apply_cache_mode(Environment* ev) {
    const bool cached = read_ahead_ && !shared_;
    file_->handle.set_cached(cached);
    if (memo_file_) memo_file_->set_cached(cached);
    if (!shared_) return;
    Environment local;
    if (!ev) ev = &local;
    if (indexes_.mdx_file && indexes_.mdx_file->is_open()) io::keep_uncached(indexes_.mdx_file->_get_handle(ev));
    for (ndx* index : indexes_.all)
        if (ndxfile* file = index ? index->get_nfile(ev) : nullptr; file && file->is_open())
            io::keep_uncached(file->_get_handle(ev));
    file_->uncached_indexes = index_count_;
}

// An exclusive lock on the table file as it is now: a pack in another
// process may have replaced the file while this one waited for the lock.
int16_t zeldbf::lock_table_exclusive(Environment* ev) {
    int16_t rc = follow_replacement(ev);
    if (rc != 0) return rc;
    errno = 0;
    if (!file_->handle.lock_exclusive()) return fail(ev, codes::kLockFailed, ZEL_LOCK_FAILED_TEXT, errno);
    // Packs may follow each other: the file locked must be the one the name
    // gives once the lock is held.
    while (file_->handle.unlinked()) {
        file_->handle.unlock();
        rc = follow_replacement(ev);
        if (rc != 0) return rc;
        errno = 0;
        if (!file_->handle.lock_exclusive())
            return fail(ev, codes::kLockFailed, ZEL_LOCK_FAILED_TEXT, errno);
        // Outside shared mode an unlinked file is not followed: once is all.
        if (!shared_) break;
    }
    // A writer that died inside its index step: the indexes are rebuilt
    // before this step uses them.
    if (shared_) {
        rc = repair_after_dead_step(ev);
        if (rc != 0) file_->handle.unlock();
    }
    return rc;
}

int16_t zeldbf::lock_for_write(Environment* ev, bool with_memo) {
    if (!shared_) return follow_replacement(ev);
    if (file_->uncached_indexes != index_count_) apply_cache_mode(ev);
    int16_t rc = lock_table_exclusive(ev);
    if (rc != 0) return rc;
    drop_window();
    if (with_memo && memo_file_ && memo_file_->is_open()) {
        if (!memo_file_->lock(true)) {
            int err = errno;
            file_->handle.unlock();
            return fail(ev, codes::kLockFailed, ZEL_LOCK_FAILED_TEXT, err);
        }
        file_->memo_locked = true;
    }
    return 0;
}

void zeldbf::unlock_after_write() {
    if (!shared_) return;
    marker_step_ends();
    if (file_->memo_locked && memo_file_) memo_file_->unlock();
    file_->memo_locked = false;
    file_->handle.unlock();
}

}  // namespace zel
