// zeldbf: Pack removes the records marked deleted.
//
// The packed table and its packed memo file are built beside the originals
// (NAME.pk~ for each) and then moved into place, so that whenever the process
// dies the next Open finds the table either as it was or as it is after the
// pack, each live record exactly once with its own memo:
//
//   1. NAME.pk~ files are written and synced; nothing else changes.
//   2. With a memo file, a commit note TABLE.pkc~ is written (through
//      TABLE.pkc~.tmp and a rename), naming the memo file and its packed copy.
//   3. The packed memo file is renamed over the memo file, then the packed
//      table over the table; the commit note is removed.
//
// Open (recover_pack) finishes step 3 when the commit note exists, and
// otherwise removes the NAME.pk~ files of a pack that did not reach step 2.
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
#include "table/table_codes.h"
#include "table/table_file.h"
#include "zeldbf/table.h"

namespace zel {

namespace {
constexpr const char* kPackSuffix = ".pk~";
constexpr const char* kCommitSuffix = ".pkc~";
constexpr size_t kPackChunk = 1 << 20;  // bytes read and written per transfer

// Renames and removes of the commit step are tried again before the pack
// gives up on them: a failure that does not last must not leave the pack
// half done.
bool rename_retrying(const std::string& from, const std::string& to) {
    for (int attempt = 0; attempt < 3; ++attempt)
        if (io::rename_path(from.c_str(), to.c_str())) return true;
    return false;
}

bool remove_retrying(const std::string& path) {
    for (int attempt = 0; attempt < 3; ++attempt)
        if (io::remove_path(path.c_str()) || errno == ENOENT) return true;
    return false;
}

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The commit note names the packed memo file and the memo file it replaces.
// Only a note that names the memo file beside the table, with the packed
// copy's own name, is acted on: a note is a file, and must not be able to
// move any other file.
bool parse_commit_note(const std::string& note, const std::string& table, std::string* memo_temp,
                       std::string* memo) {
    size_t nl = note.find('\n');
    if (nl == std::string::npos) return false;
    size_t nl2 = note.find('\n', nl + 1);
    if (nl2 == std::string::npos || nl2 + 1 != note.size()) return false;
    *memo_temp = note.substr(0, nl);
    *memo = note.substr(nl + 1, nl2 - nl - 1);
    return !memo->empty() && (*memo)[0] == '/' && *memo_temp == *memo + kPackSuffix &&
           directory_of(*memo) == directory_of(table);
}

bool read_small_file(const std::string& path, std::string& out) {
    io::File f;
    if (!f.open_existing(path.c_str(), true)) return false;
    int64_t len = f.length();
    if (len < 0 || len > 8192) return false;
    out.resize(static_cast<size_t>(len));
    return len == 0 || f.read_exact(0, out.data(), out.size());
}
}  // namespace

int16_t zeldbf::recover_pack(Environment* ev) {
    const std::string base = io::real_path(filename_);
    const std::string table_temp = base + kPackSuffix;
    const std::string commit = base + kCommitSuffix;
    const std::string commit_temp = commit + ".tmp";
    const bool have_commit = io::path_exists(commit.c_str());
    if (!have_commit && !io::path_exists(table_temp.c_str()) && !io::path_exists(commit_temp.c_str()))
        return 0;
    if (read_only_) {
        // The originals are whole until a commit note exists.
        if (!have_commit) return 0;
        return fail(ev, codes::kPackRecovery,
                    "Interrupted pack of %s cannot be completed (%d)", filename_, EROFS);
    }
    // A pack still running elsewhere holds this lock until it is done.
    if (!file_->handle.lock_exclusive())
        return fail(ev, codes::kPackRecovery, "Interrupted pack of %s cannot be completed (%d)",
                    filename_, errno);
    int err = 0;
    if (io::path_exists(commit.c_str())) {
        std::string note;
        std::string memo_temp, memo;
        if (!read_small_file(commit, note)) err = errno ? errno : EIO;
        else if (!parse_commit_note(note, base, &memo_temp, &memo)) err = EINVAL;
        if (err == 0 && io::path_exists(memo_temp.c_str()) && !io::rename_path(memo_temp.c_str(), memo.c_str()))
            err = errno;
        if (err == 0 && io::path_exists(table_temp.c_str()) &&
            !io::rename_path(table_temp.c_str(), base.c_str()))
            err = errno;
        if (err == 0 && !io::remove_path(commit.c_str())) err = errno;
    } else {
        if (io::path_exists(table_temp.c_str()) && !io::remove_path(table_temp.c_str())) err = errno;
    }
    if (io::path_exists(commit_temp.c_str())) io::remove_path(commit_temp.c_str());
    file_->handle.unlock();
    if (err != 0)
        return fail(ev, codes::kPackRecovery, "Interrupted pack of %s cannot be completed (%d)",
                    filename_, err);
    // The name may now refer to the packed table.
    io::File reopened;
    if (!reopened.open_existing(filename_, false))
        return fail(ev, codes::kOpenFailed, "Error will opening file %d", errno);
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
        return fail(ev, codes::kOpenFailed, "Error will opening file %d", errno);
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
    dbt* memo = memo_file_ && memo_file_->is_open() ? memo_file_ : nullptr;
    if (memo && !memo->lock(true)) {
        int err = errno;
        file_->handle.unlock();
        return fail(ev, codes::kLockFailed, "Unable to lock file rc = %3.3d", err);
    }
    rc = pack_into_files(ev);
    if (memo) memo->unlock();
    file_->handle.unlock();
    if (rc != 0) return rc;
    // In shared mode the indexes are rebuilt under the packed table's lock.
    if (shared_ && index_count_ != 0) {
        rc = lock_table_exclusive(ev);
        if (rc != 0) return rc;
        rc = index_after_pack(ev);
        file_->handle.unlock();
        return rc;
    }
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
    const int64_t file_length = file_->handle.length();
    uint32_t count = header_record_count();
    if (file_length >= 0 && count > records_in_file(file_length)) count = records_in_file(file_length);
    const size_t rec_length = record_length();
    const int64_t data_offset = data_offset_;

    const std::string base = io::real_path(filename_);
    const std::string table_temp = base + kPackSuffix;
    const std::string commit = base + kCommitSuffix;
    const std::string commit_temp = commit + ".tmp";
    dbt* memo = memo_file_ && memo_file_->is_open() ? memo_file_ : nullptr;

    // A commit note left by an earlier pack whose removal failed must never
    // be taken for this pack's.
    if (io::path_exists(commit.c_str()) && !io::remove_path(commit.c_str()))
        return fail(ev, codes::kPackFailed, "Pack failed (%s rc = %3.3d), table unchanged",
                    "cannot remove an old commit note", errno);
    io::File out;
    io::remove_path(table_temp.c_str());
    errno = 0;
    if (!out.create_new(table_temp.c_str()))
        return fail(ev, codes::kPackFailed, "Pack failed (%s rc = %3.3d), table unchanged",
                    "cannot create the packed table", errno);
    out.copy_permissions(file_->handle);

    std::unique_ptr<dbt> fresh;
    std::string memo_temp, memo_real;
    int16_t rc = 0;
    int err = 0;
    const char* what = nullptr;
    auto give_up = [&]() -> int16_t {
        out.close();
        io::remove_path(table_temp.c_str());
        if (fresh) fresh->discard_pack_target();
        // The record buffer and the memo columns speak of the old files.
        for (zelfield* f : fld_root_)
            if (f->get_type(ev) == 'M') static_cast<zelmemo*>(f)->change_mdbt(ev, memo_file_);
        show_blank_record(ev);
        if (rc != 0) return rc;
        return fail(ev, codes::kPackFailed, "Pack failed (%s rc = %3.3d), table unchanged", what, err);
    };
    if (memo) {
        // Absolute names, so that a recovery from any directory finds them.
        memo_real = io::real_path(memo->memo_path());
        memo_temp = memo_real + kPackSuffix;
        int32_t mrc = 0;
        fresh.reset(memo->new_pack_target(ev, memo_temp, &mrc));
        if (!fresh) {
            rc = static_cast<int16_t>(mrc != 0 ? mrc : codes::kPackFailed);
            if (mrc == 0) {
                what = "cannot create the packed memo file";
                err = errno;
                rc = 0;
            }
            return give_up();
        }
    }

    // The old memo file is read front to back through a large window.
    struct PackReading {
        dbt* memo;
        ~PackReading() {
            if (memo) memo->set_pack_reading(false);
        }
    } reading{fresh ? memo : nullptr};
    if (reading.memo) reading.memo->set_pack_reading(true);

    // The header and descriptor area: the original's, with the new count and
    // today's date (as update_db_header writes them).
    std::vector<char> head(static_cast<size_t>(data_offset));
    if (!file_->handle.read_exact(0, head.data(), head.size())) {
        what = "cannot read the header";
        err = errno;
        return give_up();
    }

    std::vector<char> in_buf(std::max(kPackChunk, rec_length));
    std::vector<char> out_buf;
    out_buf.reserve(std::max(kPackChunk, rec_length) + rec_length + 1);
    int64_t out_offset = data_offset;
    uint32_t kept = 0;
    bool last_live = false;
    size_t in_have = 0, in_at = 0;
    int64_t in_offset = data_offset;
    std::vector<char> last_record(rec_length, ' ');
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
                rc = fail(ev, codes::kRecordRead, "Unable to read file rc = %3.3d", errno);
                return give_up();
            }
            in_have += static_cast<size_t>(got);
            in_offset += got;
            // The last record may be cut short: its missing bytes are blanks.
            if (in_have < rec_length && i == count) {
                std::memset(in_buf.data() + in_have, ' ', rec_length - in_have);
                in_have = rec_length;
            }
            if (in_have < rec_length) {
                rc = fail(ev, codes::kRecordRead, "Unable to read file rc = %3.3d", EIO);
                return give_up();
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
            for (zelfield* f : fld_root_) {
                if (f->get_type(ev) != 'M') continue;
                auto* m = static_cast<zelmemo*>(f);
                m->change_mdbt(ev, memo);
                if (int32_t read_rc = m->read_buffer(ev); read_rc != 0) {
                    rc = static_cast<int16_t>(read_rc);
                    return give_up();
                }
                if (m->keeps_reference()) {
                    rc = static_cast<int16_t>(
                        fail(ev, codes::kMemoPackFailed, "Memo of record %d cannot be read, memo file unchanged",
                             static_cast<int>(i)));
                    return give_up();
                }
                m->change_mdbt(ev, fresh.get());
                int32_t mrc = dbase_iv_ == 1 ? m->pack_for_dbt_iv(ev) : m->set_filedata(ev);
                m->change_mdbt(ev, memo);
                if (mrc != 0) {
                    rc = static_cast<int16_t>(mrc);
                    return give_up();
                }
            }
            src = record_.get();
        }
        // The last record as the packed table holds it (memo references too).
        if (i == count) std::memcpy(last_record.data(), src, rec_length);
        out_buf.insert(out_buf.end(), src, src + rec_length);
        if (out_buf.size() >= kPackChunk) {
            errno = 0;
            if (!out.write_all(out_offset, out_buf.data(), out_buf.size())) {
                what = "cannot write the packed table";
                err = errno;
                return give_up();
            }
            out_offset += static_cast<int64_t>(out_buf.size());
            out_buf.clear();
        }
    }
    out_buf.push_back(static_cast<char>(dbf::kEndOfFile));
    errno = 0;
    if (!out.write_all(out_offset, out_buf.data(), out_buf.size())) {
        what = "cannot write the packed table";
        err = errno;
        return give_up();
    }

    // The new header goes in last, so a packed file is never whole before.
    unsigned char new_header[dbf::kHeaderSize];
    std::memcpy(new_header, header_, sizeof(new_header));
    io::encode_u32(new_header + dbf::kRecordCount, kept);
    const unsigned char* ymd = header_date_today();
    new_header[dbf::kYear] = ymd[0];
    new_header[dbf::kMonth] = ymd[1];
    new_header[dbf::kDay] = ymd[2];
    std::memcpy(head.data(), new_header, sizeof(new_header));
    errno = 0;
    if (!out.write_all(0, head.data(), head.size()) || !out.sync()) {
        what = "cannot write the packed table";
        err = errno;
        return give_up();
    }
    if (fresh && !fresh->finish_pack_target(memo)) {
        what = "cannot write the packed memo file";
        err = errno;
        return give_up();
    }

    // Commit: from the first rename on, the pack is completed by the next
    // Open if the process dies.
    if (fresh) {
        std::string note = memo_temp + "\n" + memo_real + "\n";
        io::File n;
        errno = 0;
        io::remove_path(commit_temp.c_str());
        bool ok = n.create_new(commit_temp.c_str()) && n.write_all(0, note.data(), note.size()) &&
                  n.sync();
        n.close();
        if (!ok || !rename_retrying(commit_temp, commit)) {
            err = errno;
            io::remove_path(commit_temp.c_str());
            what = "cannot write the commit note";
            return give_up();
        }
        memo->mark_file_replaced();
        if (!rename_retrying(memo_temp, memo_real)) {
            err = errno;
            // Nothing was moved yet: the pack is undone.
            io::remove_path(commit.c_str());
            what = "cannot replace the memo file";
            return give_up();
        }
    }
    file_->handle.mark_replaced();
    if (!rename_retrying(table_temp, base)) {
        // The memo file is already the packed one; the next Open completes
        // the pack from the commit note (or, without memo, nothing moved).
        err = errno;
        if (!fresh) {
            what = "cannot replace the table";
            return give_up();
        }
        // The memo file is the packed one already: this object goes on with
        // the packed table it holds, and the next Open (or any object that
        // opens the files again) completes the renames from the commit note.
        file_->handle = std::move(out);
        std::memcpy(header_, new_header, sizeof(new_header));
        record_count_ = static_cast<int32_t>(kept);
        drop_window();
        file_->last_read_end = -1;
        memo->take_pack_target(*fresh);
        for (zelfield* f : fld_root_)
            if (f->get_type(ev) == 'M') static_cast<zelmemo*>(f)->change_mdbt(ev, memo_file_);
        current_record_ = 0;
        show_blank_record(ev);
        return fail(ev, codes::kPackIncomplete,
                    "Pack of %s not completed (rc = %3.3d): the next Open completes it", filename_, err);
    }
    bool note_left = fresh && !remove_retrying(commit);
    int note_errno = errno;

    // The packed files are the table's files now.
    int64_t old_count = header_record_count();
    file_->handle = std::move(out);
    std::memcpy(header_, new_header, sizeof(new_header));
    record_count_ = static_cast<int32_t>(kept);
    file_->header_foreign_seen = file_->handle.foreign_writes();
    drop_window();
    file_->last_read_end = -1;
    if (fresh) memo->take_pack_target(*fresh);
    for (zelfield* f : fld_root_)
        if (f->get_type(ev) == 'M') static_cast<zelmemo*>(f)->change_mdbt(ev, memo_file_);

    // As after a pass of moves: positioned on the last record handled, which
    // the record buffer holds.
    if (count > 0) {
        current_record_ = last_live ? static_cast<int32_t>(kept) : static_cast<int32_t>(old_count);
        std::memcpy(record_.get(), last_record.data(), rec_length);
        deleted_ = record_[0] == dbf::kDeletedFlag ? 1 : 0;
        for (zelfield* f : fld_root_) {
            // A deleted record's memos are gone with it.
            if (!last_live && f->get_type(ev) == 'M') {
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

}  // namespace zel
