// zeldbf: Pack removes the records marked deleted.
//
// The copier (pack_copy) writes the kept records and their memos into NAME.pk~
// files beside the originals; the commit protocol (dbf::PackCommit,
// pack_commit.h) moves them into place under a commit note, so that whenever
// the process dies the next Open finds the table either as it was or as it is
// after the pack, each live record exactly once with its own memo; the
// hand-over (take_packed_files) makes the packed files this table's files.
//
// Open (recover_pack) completes or undoes what an interrupted pack left.
// Pack holds an exclusive advisory lock on the table meanwhile; recovery
// takes it too before it touches anything, so it never removes the files of a
// pack that another process is still running.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "io/coding.h"
#include "memo/dbt.h"
#include "table/dbf_format.h"
#include "table/pack_commit.h"
#include "table/table_codes.h"
#include "table/table_file.h"
#include "zeldbf/table.h"

namespace zel::dbf {

// What the copier made and the commit and the hand-over take: the packed
// files, the packed table's header and the last record read.
struct PackedCopy {
    PackedCopy() = default;
    PackedCopy(const PackedCopy&) = delete;
    PackedCopy& operator=(const PackedCopy&) = delete;
    // The old memo file was read front to back through a large window until now.
    ~PackedCopy() {
        if (reading) reading->set_pack_reading(false);
    }
    io::File out;                 // the packed table, TABLE.pk~
    std::unique_ptr<dbt> fresh;   // the packed memo file, MEMO.pk~, for a table with one
    std::string memo_copy, memo;  // the absolute names of the packed memo file and the memo file
    dbt* reading = nullptr;       // the memo file read in its pack reading mode
    uint32_t count = 0;           // records read
    uint32_t kept = 0;            // records packed
    bool last_live = false;       // the last record read is kept
    std::vector<char> last_record;  // the last record as the packed table holds it
    unsigned char header[kHeaderSize] = {};  // the packed table's first 32 bytes
    // Why the copy or the commit failed: a code already raised (rc), or what
    // failed and its errno, raised once the packed files are removed.
    int16_t rc = 0;
    const char* what = nullptr;
    int err = 0;
};

}  // namespace zel::dbf

namespace zel {

namespace {
constexpr size_t kPackChunk = 1 << 20;  // bytes read and written per transfer
}  // namespace

int16_t zeldbf::recover_pack(Environment* ev) {
    const dbf::PackCommit commit(io::real_path(filename_));
    const bool have_commit = commit.has_note();
    if (!have_commit && !commit.has_leftovers()) return 0;
    if (read_only_) {
        // The originals are whole until a commit note exists; with one, the
        // files are read only when they make a pair (see PackCommit).
        if (!have_commit || commit.files_pair()) return 0;
        return fail(ev, codes::kPackRecovery,
                    "Interrupted pack of %s cannot be completed (%d)", filename_, EROFS);
    }
    // A pack still running elsewhere holds this lock until it is done.
    if (!file_->handle.lock_exclusive())
        return fail(ev, codes::kPackRecovery, "Interrupted pack of %s cannot be completed (%d)",
                    filename_, errno);
    const int err = commit.recover();
    file_->handle.unlock();
    if (err != 0)
        return fail(ev, codes::kPackRecovery, "Interrupted pack of %s cannot be completed (%d)",
                    filename_, err);
    // The name may now refer to the packed table.
    io::File reopened;
    if (!reopened.open_existing(filename_, false))
        return fail(ev, codes::kOpenFailed, ZEL_OPEN_FAILED_TEXT, errno);
    file_->handle = std::move(reopened);
    return 0;
}

int16_t zeldbf::reopen_if_replaced(Environment* ev) {
    if (!file_->handle.replaced() && !(shared_ && file_->handle.unlinked())) return 0;
    // A pack that could not finish its renames is completed first.
    if (!read_only_) {
        int16_t rc = recover_pack(ev);
        if (rc != 0) return rc;
    }
    io::File reopened;
    if (!reopened.open_existing(filename_, read_only_))
        return fail(ev, codes::kOpenFailed, ZEL_OPEN_FAILED_TEXT, errno);
    file_->handle = std::move(reopened);
    drop_window();
    file_->last_read_end = -1;
    unsigned char count[4];
    if (file_->handle.read_exact(dbf::kRecordCount, count, sizeof(count)))
        set_header_record_count(io::decode_u32(count));
    record_count_ = static_cast<int32_t>(header_record_count());
    file_->header_foreign_seen = file_->handle.foreign_writes();
    if (memo_file_ && memo_file_->reopen_if_replaced(ev, shared_) != 0)
        return fail(ev, codes::kMemoMissing,
                    "Memo file (%s) could not be opened, processing will continue.",
                    memo_file_->memo_path());
    return 0;
}

int16_t zeldbf::Pack(Environment* ev) {
    ZEL_TRACE("zeldbf", "pack");
    clear_message();
    if (!open_ok_) return not_open(ev);
    if (read_only_) return read_only_refusal(ev);
    // An index that cannot follow the pack refuses it before anything moves.
    if (int16_t refused = index_before_pack(ev); refused != 0) return refused;
    int16_t rc = lock_table_exclusive(ev);
    if (rc != 0) return rc;
    // Shared mode: the indexes as the files hold them now, under the lock;
    // tags another process dropped refuse the pack before anything moves.
    if (shared_ && index_count_ != 0) {
        rc = reload_indexes(ev);
        if (rc == 0) rc = refuse_foreign_tags(ev);
        if (rc == 0) rc = marker_step_begins(ev);
        if (rc != 0) {
            file_->handle.unlock();
            return rc;
        }
    }
    dbt* memo = memo_file_ && memo_file_->is_open() ? memo_file_ : nullptr;
    if (memo && !memo->lock(true)) {
        int err = errno;
        marker_step_ends();
        file_->handle.unlock();
        return fail(ev, codes::kLockFailed, ZEL_LOCK_FAILED_TEXT, err);
    }
    rc = pack_into_files(ev);
    if (memo) memo->unlock();
    // In shared mode the packed table is locked before it takes the table's
    // name and stays locked until its indexes are rebuilt: another writer
    // that follows the new files never meets indexes of the old numbering.
    if (rc == 0 && shared_ && index_count_ != 0) rc = index_after_pack(ev);
    marker_step_ends();
    file_->handle.unlock();
    if (rc != 0 || (shared_ && index_count_ != 0)) return rc;
    return index_after_pack(ev);
}

// Builds the packed table (and memo file) as NAME.pk~ files beside the
// originals and moves them into place, the memo file first, under a commit
// note. A failure up to and including the memo file's rename leaves the table
// and memo file as they were (the .pk~ files and the note are removed again;
// a stale note of an earlier pack is removed before anything is written).
// Once the memo file is the packed one, a failed rename of the table keeps
// the note, from which the next Open completes the pack; a note that cannot
// be removed after both renames is removed by the next Open or Pack.
int16_t zeldbf::pack_into_files(Environment* ev) {
    if (int16_t rc = read_db_header(ev); rc != 0) return rc;
    drop_window();
    dbf::PackedCopy copy;
    const int64_t file_length = file_->handle.length();
    copy.count = header_record_count();
    if (file_length >= 0 && copy.count > records_in_file(file_length)) copy.count = records_in_file(file_length);

    const dbf::PackCommit commit(io::real_path(filename_));
    dbt* memo = memo_file_ && memo_file_->is_open() ? memo_file_ : nullptr;

    // A commit note left by an earlier pack whose removal failed must never
    // be taken for this pack's.
    if (!commit.remove_old_note())
        return fail(ev, codes::kPackFailed, "Pack failed (%s rc = %3.3d), table unchanged",
                    "cannot remove an old commit note", errno);
    io::remove_path(commit.table_copy().c_str());
    errno = 0;
    if (!copy.out.create_new(commit.table_copy().c_str()))
        return fail(ev, codes::kPackFailed, "Pack failed (%s rc = %3.3d), table unchanged",
                    "cannot create the packed table", errno);
    copy.out.copy_permissions(file_->handle);

    auto give_up = [&]() -> int16_t {
        copy.out.close();
        io::remove_path(commit.table_copy().c_str());
        if (copy.fresh) copy.fresh->discard_pack_target();
        // The record buffer and the memo columns speak of the old files.
        for (zelfield* f : fld_root_)
            if (f->get_type(ev) == 'M') static_cast<zelmemo*>(f)->change_mdbt(ev, memo_file_);
        show_blank_record(ev);
        if (copy.rc != 0) return copy.rc;
        return fail(ev, codes::kPackFailed, "Pack failed (%s rc = %3.3d), table unchanged", copy.what,
                    copy.err);
    };
    if (!pack_copy(ev, copy)) return give_up();
    // Locked while still nobody else's (shared mode): see Pack.
    errno = 0;
    if (shared_ && !copy.out.lock_exclusive()) {
        copy.err = errno;
        copy.what = "cannot lock the packed table";
        return give_up();
    }

    // Commit: from the first rename on, the pack is completed by the next
    // Open if the process dies.
    if (copy.fresh) {
        if (!commit.write_note(copy.memo_copy, copy.memo)) {
            copy.err = errno;
            copy.what = "cannot write the commit note";
            return give_up();
        }
        memo->mark_file_replaced();
        if (!commit.replace_memo(copy.memo_copy, copy.memo)) {
            copy.err = errno;
            copy.what = "cannot replace the memo file";
            return give_up();
        }
    }
    file_->handle.mark_replaced();
    if (!commit.replace_table()) {
        // The memo file is already the packed one; the next Open completes
        // the pack from the commit note (or, without memo, nothing moved).
        const int err = errno;
        if (!copy.fresh) {
            copy.err = err;
            copy.what = "cannot replace the table";
            return give_up();
        }
        // The memo file is the packed one already: this object goes on with
        // the packed table it holds, and the next Open (or any object that
        // opens the files again) completes the renames from the commit note.
        take_packed_files(ev, copy);
        current_record_ = 0;
        show_blank_record(ev);
        return fail(ev, codes::kPackIncomplete,
                    "Pack of %s not completed (rc = %3.3d): the next Open completes it", filename_, err);
    }
    bool note_left = copy.fresh && !commit.remove_note();
    int note_errno = errno;

    // The packed files are the table's files now.
    int64_t old_count = header_record_count();
    take_packed_files(ev, copy);

    // As after a pass of moves: positioned on the last record handled, which
    // the record buffer holds.
    if (copy.count > 0) {
        current_record_ = copy.last_live ? static_cast<int32_t>(copy.kept) : static_cast<int32_t>(old_count);
        std::memcpy(record_.get(), copy.last_record.data(), copy.last_record.size());
        deleted_ = record_[0] == dbf::kDeletedFlag ? 1 : 0;
        for (zelfield* f : fld_root_) {
            // A deleted record's memos are gone with it.
            if (!copy.last_live && f->get_type(ev) == 'M') {
                static_cast<zelmemo*>(f)->set_empty_value();
                continue;
            }
            f->read_buffer(ev);
        }
    }
    file_->position = dbf::kHeaderSize;
    // Packed; the note that remains is removed by the next Open or Pack.
    if (note_left)
        return fail(ev, codes::kPackIncomplete,
                    "Pack of %s done, but its commit note could not be removed (rc = %3.3d)", filename_,
                    note_errno);
    return 0;
}

// The copier: the kept records of the table into copy.out, and with a memo
// file each of their memos into a packed memo file (copy.fresh) in record
// order, then the packed table's header, both files synced. False with
// copy.rc (a code raised) or copy.what and copy.err set when it failed.
// pack_copy: the packed memo file beside the old one (absolute names, so
// that a recovery from any directory finds them). False with copy.rc or
// copy.what set when it cannot be made.
bool zeldbf::pack_memo_target(Environment* ev, dbf::PackedCopy& copy, dbt* memo) {
    copy.memo = io::real_path(memo->memo_path());
    copy.memo_copy = copy.memo + dbf::kPackSuffix;
    int32_t mrc = 0;
    copy.fresh.reset(memo->new_pack_target(ev, copy.memo_copy, &mrc));
    if (copy.fresh) return true;
    copy.rc = static_cast<int16_t>(mrc != 0 ? mrc : codes::kPackFailed);
    if (mrc == 0) {
        copy.what = "cannot create the packed memo file";
        copy.err = errno;
        copy.rc = 0;
    }
    return false;
}

// pack_copy: the memos of the record in the buffer (record `record` of the
// old table) go into the packed memo file, the buffer's references with
// them. False with copy.rc set on a failure.
bool zeldbf::pack_record_memos(Environment* ev, dbf::PackedCopy& copy, dbt* memo, uint32_t record) {
    dbt* fresh = copy.fresh.get();
    for (zelfield* f : fld_root_) {
        if (f->get_type(ev) != 'M') continue;
        auto* m = static_cast<zelmemo*>(f);
        m->change_mdbt(ev, memo);
        if (int32_t read_rc = m->read_buffer(ev); read_rc != 0) {
            copy.rc = static_cast<int16_t>(read_rc);
            return false;
        }
        if (m->keeps_reference()) {
            copy.rc = static_cast<int16_t>(fail(ev, codes::kMemoPackFailed,
                                                "Memo of record %d cannot be read, memo file unchanged",
                                                static_cast<int>(record)));
            return false;
        }
        m->change_mdbt(ev, fresh);
        int32_t mrc = dbase_iv_ == 1 ? m->pack_for_dbt_iv(ev) : m->set_filedata(ev);
        m->change_mdbt(ev, memo);
        if (mrc != 0) {
            copy.rc = static_cast<int16_t>(mrc);
            return false;
        }
    }
    return true;
}

bool zeldbf::pack_copy(Environment* ev, dbf::PackedCopy& copy) {
    const size_t rec_length = record_length();
    const int64_t data_offset = data_offset_;
    const uint32_t count = copy.count;
    dbt* memo = memo_file_ && memo_file_->is_open() ? memo_file_ : nullptr;
    io::File& out = copy.out;
    if (memo && !pack_memo_target(ev, copy, memo)) return false;
    dbt* fresh = copy.fresh.get();

    // The old memo file is read front to back through a large window.
    copy.reading = fresh ? memo : nullptr;
    if (copy.reading) copy.reading->set_pack_reading(true);

    // The header and descriptor area: the original's, with the new count and
    // today's date (as update_db_header writes them).
    std::vector<char> head(static_cast<size_t>(data_offset));
    if (!file_->handle.read_exact(0, head.data(), head.size())) {
        copy.what = "cannot read the header";
        copy.err = errno;
        return false;
    }

    std::vector<char> in_buf(std::max(kPackChunk, rec_length));
    std::vector<char> out_buf;
    out_buf.reserve(std::max(kPackChunk, rec_length) + rec_length + 1);
    int64_t out_offset = data_offset;
    uint32_t kept = 0;
    bool last_live = false;
    size_t in_have = 0, in_at = 0;
    int64_t in_offset = data_offset;
    std::vector<char>& last_record = copy.last_record;
    last_record.assign(rec_length, ' ');
    for (uint32_t i = 1; i <= count; ++i) {
        if (in_at + rec_length > in_have) {
            // Refill: keep what is left, read the next chunk after it.
            size_t left = in_have - in_at;
            std::memmove(in_buf.data(), in_buf.data() + in_at, left);
            in_have = left;
            in_at = 0;
            errno = 0;
            ssize_t got = file_->handle.read_full(in_offset, in_buf.data() + in_have, in_buf.size() - in_have);
            if (got < 0) {
                copy.rc = fail(ev, codes::kRecordRead, ZEL_READ_FAILED_TEXT, errno);
                return false;
            }
            in_have += static_cast<size_t>(got);
            in_offset += got;
            // The last record may be cut short: its missing bytes are blanks.
            if (in_have < rec_length && i == count) {
                std::memset(in_buf.data() + in_have, ' ', rec_length - in_have);
                in_have = rec_length;
            }
            if (in_have < rec_length) {
                copy.rc = fail(ev, codes::kRecordRead, ZEL_READ_FAILED_TEXT, EIO);
                return false;
            }
        }
        const char* src = in_buf.data() + in_at;
        in_at += rec_length;
        last_live = src[0] != dbf::kDeletedFlag;
        if (i == count) std::memcpy(last_record.data(), src, rec_length);
        if (!last_live) continue;
        ++kept;
        if (fresh) {
            // Each memo goes into the packed memo file, in record order.
            std::memcpy(record_.get(), src, rec_length);
            if (!pack_record_memos(ev, copy, memo, i)) return false;
            src = record_.get();
        }
        // The last record as the packed table holds it (memo references too).
        if (i == count) std::memcpy(last_record.data(), src, rec_length);
        out_buf.insert(out_buf.end(), src, src + rec_length);
        if (out_buf.size() >= kPackChunk) {
            errno = 0;
            if (!out.write_all(out_offset, out_buf.data(), out_buf.size())) {
                copy.what = "cannot write the packed table";
                copy.err = errno;
                return false;
            }
            out_offset += static_cast<int64_t>(out_buf.size());
            out_buf.clear();
        }
    }
    copy.kept = kept;
    copy.last_live = last_live;
    out_buf.push_back(static_cast<char>(dbf::kEndOfFile));
    errno = 0;
    if (!out.write_all(out_offset, out_buf.data(), out_buf.size())) {
        copy.what = "cannot write the packed table";
        copy.err = errno;
        return false;
    }

    // The new header goes in last, so a packed file is never whole before.
    unsigned char* new_header = copy.header;
    std::memcpy(new_header, header_, dbf::kHeaderSize);
    io::encode_u32(new_header + dbf::kRecordCount, kept);
    stamp_header_date(new_header);
    std::memcpy(head.data(), new_header, dbf::kHeaderSize);
    errno = 0;
    if (!out.write_all(0, head.data(), head.size()) || !out.sync()) {
        copy.what = "cannot write the packed table";
        copy.err = errno;
        return false;
    }
    if (fresh && !fresh->finish_pack_target(memo)) {
        copy.what = "cannot write the packed memo file";
        copy.err = errno;
        return false;
    }
    return true;
}

// The hand-over: the packed table (and memo file) become this table's files,
// its header image the packed one's; the memo columns follow the memo file.
void zeldbf::take_packed_files(Environment* ev, dbf::PackedCopy& copy) {
    file_->handle = std::move(copy.out);
    std::memcpy(header_, copy.header, sizeof(copy.header));
    record_count_ = static_cast<int32_t>(copy.kept);
    cut_record_ = 0;
    file_->header_foreign_seen = file_->handle.foreign_writes();
    drop_window();
    file_->last_read_end = -1;
    if (copy.fresh) memo_file_->take_pack_target(*copy.fresh);
    for (zelfield* f : fld_root_)
        if (f->get_type(ev) == 'M') static_cast<zelmemo*>(f)->change_mdbt(ev, memo_file_);
}

}  // namespace zel
