// zeldbf: the bulk append. A run of records goes to the file in pieces of
// about 1 MB of whole records, each written with the end mark after it in
// one write and then counted by one header write. Until its header write, a
// piece is past the count, where a reader never looks and the next append
// writes over it; so a process killed at any moment leaves the records
// counted so far whole and nothing counted that is not in the file.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "table/dbf_format.h"
#include "table/table_codes.h"
#include "table/table_file.h"
#include "zeldbf/table.h"

namespace zel {

namespace {
constexpr size_t kPieceBytes = 1 << 20;
}  // namespace

int16_t zeldbf::stage_record(Environment* ev, std::vector<char>& run) {
    ZEL_TRACE("zeldbf", "stage_record");
    clear_message();
    if (!open_ok_ || !record_) return not_open(ev);
    if (read_only_) return read_only_refusal(ev);
    // A memo text goes to the memo file now, under the lock Write would take.
    int16_t rc = lock_for_write(ev, true);
    if (rc != 0) return rc;
    record_[0] = dbf::kLiveFlag;
    for (zelfield* f : fld_root_) {
        if (int32_t frc = f->set_filedata(ev); frc != 0) {
            unlock_after_write();
            return static_cast<int16_t>(frc);
        }
    }
    unlock_after_write();
    run.insert(run.end(), record_.get(), record_.get() + record_length());
    return 0;
}

int16_t zeldbf::append_batch(Environment* ev, const char* records, uint32_t count) {
    ZEL_TRACE("zeldbf", "append_batch");
    clear_message();
    return append_run(ev, records, count, true);
}

int16_t zeldbf::append_run(Environment* ev, const char* records, uint32_t count, bool show_last) {
    if (!open_ok_ || !record_) return not_open(ev);
    if (read_only_) return read_only_refusal(ev);
    if (count == 0) return 0;
    if (records == nullptr)
        return fail(ev, codes::kRecordWriteFailed, " Unable to write file rc = %3.3d", EINVAL);
    const size_t n = record_length();

    // Indexes follow each record, and a shared table is appended to under
    // its lock, record by record: the path of Write, with the record buffer
    // as given.
    if (index_count_ != 0 || shared_) {
        for (uint32_t i = 0; i < count; ++i) {
            std::memcpy(record_.get(), records + static_cast<size_t>(i) * n, n);
            deleted_ = record_[0] == dbf::kDeletedFlag ? 1 : 0;
            Environment quiet;
            fields_from_record(&quiet, false);
            raw_append_ = true;
            int16_t rc = Write(ev);
            raw_append_ = false;
            if (rc != 0) return rc;
        }
        return 0;
    }

    int16_t rc = lock_for_write(ev, false);
    if (rc != 0) return rc;
    // Another object may have appended since the count was read.
    rc = refresh_record_count(ev);
    if (rc != 0) return rc;
    const uint32_t old_count = header_record_count();
    // Record numbers are 32-bit signed.
    if (old_count >= static_cast<uint32_t>(INT32_MAX) - 1 ||
        count > static_cast<uint32_t>(INT32_MAX) - 1 - old_count)
        return fail(ev, codes::kRecordWriteFailed, " Unable to write file rc = %3.3d", EFBIG);
    if (cut_record_ != 0)
        if (rc = mend_cut_record(ev); rc != 0) return rc;

    const uint32_t per_piece = static_cast<uint32_t>(std::max<size_t>(1, kPieceBytes / n));
    std::vector<char> piece;
    piece.reserve(static_cast<size_t>(std::min(per_piece, count)) * n + 1);
    uint32_t done = 0;
    while (done < count) {
        const uint32_t k = std::min(per_piece, count - done);
        const char* from = records + static_cast<size_t>(done) * n;
        piece.assign(from, from + static_cast<size_t>(k) * n);
        piece.push_back(static_cast<char>(dbf::kEndOfFile));
        errno = 0;
        if (!write_file_bytes(record_offset(static_cast<int32_t>(old_count + done + 1)), piece.data(), piece.size()))
            return fail(ev, codes::kRecordWriteFailed, " Unable to write file rc = %3.3d", errno);
        set_header_record_count(old_count + done + k);
        rc = update_db_header(ev);
        if (rc != 0) {
            // The header still counts the records before this piece.
            set_header_record_count(old_count + done);
            return rc;
        }
        done += k;
        current_record_ = record_count_ = static_cast<int32_t>(old_count + done);
        file_->position = record_offset(current_record_) + static_cast<int64_t>(n) + 1;
    }
    // The fields show the last record appended, as after Write (an
    // import's fields keep what its last line put in them).
    if (!show_last) return 0;
    std::memcpy(record_.get(), records + static_cast<size_t>(count - 1) * n, n);
    deleted_ = record_[0] == dbf::kDeletedFlag ? 1 : 0;
    Environment quiet;
    fields_from_record(&quiet, false);
    return 0;
}

}  // namespace zel
