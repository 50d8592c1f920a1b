// zeldbf: the binding of memo columns to the table's memo file.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "memo/dbt.h"
#include "memo/fpt.h"
#include "table/dbf_format.h"
#include "table/table_file.h"
#include "zeldbf/table.h"

namespace zel {

void zeldbf::change_dbt(Environment*, dbt* memo_file) {
    ZEL_TRACE("zeldbf", "change_dbt");
    // Only the table's pointer changes here; the columns keep the memo file they had until
    // change_memo_dbt hands them this one, so the two are called in that order.
    memo_file_ = memo_file;
}

void zeldbf::change_memo_dbt(Environment* ev) {
    ZEL_TRACE("zeldbf", "change_memo_dbt");
    for (zelfield* f : fld_root_)
        if (f->get_type(ev) == 'M') static_cast<zelmemo*>(f)->change_mdbt(ev, memo_file_);
}

// Rewrites the record in the buffer at the file position with every memo
// column's new reference (the memo pack has bound them to the new file).
int16_t zeldbf::pack_rec(Environment* ev) {
    ZEL_TRACE("zeldbf", "pack_rec");
    if (!open_ok_) return not_open(ev);
    for (zelfield* f : fld_root_) {
        int32_t rc;
        // The class name must match exactly: a column of another class, even one derived from
        // zelmemo, goes through set_filedata.
        if (dbase_iv_ == 1 && std::strcmp(f->somGetClassName(), "zelmemo") == 0)
            rc = static_cast<zelmemo*>(f)->pack_for_dbt_iv(ev);
        else
            rc = f->set_filedata(ev);
        // A column that fails ends the step before the write, so this record stays as it was on
        // disk.
        if (rc != 0) return static_cast<int16_t>(rc);
    }
    return write_record_buffer(ev, codes::kPackRecordWrite);
}

int32_t move_table_memos(Environment* ev, zeldbf& table, dbt* from, dbt* fresh,
                         const std::function<bool()>& commit) {
    return table.move_memo_references(ev, from, fresh, commit);
}

// Two bindings alternate for each record: it is read through the old memo file, then written with
// references into the new one. The old reference bytes are kept in memory, so a failed record or a
// refused commit can be undone over all records written so far. An empty table goes straight to
// commit.
int32_t zeldbf::move_memo_references(Environment* ev, dbt* from, dbt* fresh, const std::function<bool()>& commit) {
    std::vector<char> undo;
    // The bytes one record adds to undo. With two memo columns of 10 bytes it is 20, and the areas
    // of record 3 start at byte 40.
    size_t per_record = 0;
    for (zelfield* f : fld_root_)
        if (f->get_type(ev) == 'M') per_record += static_cast<size_t>(f->get_length(ev));
    int32_t rc = 0;
    int32_t written = 0;
    for (int32_t i = 1; static_cast<uint32_t>(i) <= header_record_count(); ++i) {
        change_dbt(ev, from);
        change_memo_dbt(ev);
        goto_rec(ev, i);
        rc = read_rec(ev);
        if (rc != 0) break;
        for (zelfield* f : fld_root_) {
            // Stops before this record is saved or written; the records before it are restored
            // below.
            if (f->get_type(ev) == 'M' && static_cast<zelmemo*>(f)->keeps_reference()) {
                char text[kMessageSize];
                std::snprintf(text, sizeof(text), "Memo of record %d cannot be read, memo file unchanged", i);
                raise_error(ev, codes::kMemoPackFailed, text);
                rc = codes::kMemoPackFailed;
                break;
            }
        }
        if (rc != 0) break;
        // Must come before pack_rec, while the record buffer still holds the old references.
        save_memo_areas(undo);
        change_dbt(ev, fresh);
        change_memo_dbt(ev);
        goto_rec(ev, i);
        // Set before the write, so a record whose write fails is restored too.
        written = i;
        rc = pack_rec(ev);
        if (rc != 0) break;
    }
    // The table goes back to the old memo file on success as well as on failure, and before commit
    // runs.
    change_dbt(ev, from);
    change_memo_dbt(ev);
    if (rc == 0 && !commit()) rc = codes::kMemoPackFailed;
    if (rc == 0) return 0;
    for (int32_t j = 1; j <= written; ++j)
        restore_memo_areas(j, undo.data() + static_cast<size_t>(j - 1) * per_record);
    if (written > 0) {
        // The record buffer may hold references into the packed file.
        goto_rec(ev, written);
        read_rec(ev);
    }
    return rc;
}

// Areas are appended in column order with no separators; restore_memo_areas walks the columns in
// the same order to take them apart.
void zeldbf::save_memo_areas(std::vector<char>& out) const {
    for (zelfield* f : fld_root_) {
        if (f->get_type(nullptr) != 'M') continue;
        const char* area = f->get_data_ptr(nullptr);
        if (area && f->get_length(nullptr) > 0) out.insert(out.end(), area, area + f->get_length(nullptr));
    }
}

bool zeldbf::restore_memo_areas(int32_t record, const char* areas) {
    const size_t rec_length = record_length();
    std::vector<char> bytes(rec_length);
    int64_t offset = record_offset(record);
    ssize_t got = file_->handle.read_at(offset, bytes.data(), rec_length);
    if (got <= 0) return false;
    for (zelfield* f : fld_root_) {
        if (f->get_type(nullptr) != 'M') continue;
        // The column's place in the record, counted from the deletion flag at byte 0: a memo
        // column after a single 10-byte column is at 11.
        size_t at = static_cast<size_t>(f->get_data_ptr(nullptr) - record_.get());
        size_t n = static_cast<size_t>(f->get_length(nullptr));
        if (n == 0) continue;
        std::memcpy(bytes.data() + at, areas, n);
        areas += n;
    }
    // Only the bytes read are written back, so a last record cut short does not grow.
    return write_file_bytes(offset, bytes.data(), static_cast<size_t>(got));
}

}  // namespace zel

namespace zel {

void set_dbase4_memo_length_includes_header(bool on) { dbt_iv::set_default_length_includes_header(on); }
bool dbase4_memo_length_includes_header() { return dbt_iv::default_length_includes_header(); }

// True means a memo file is bound, not that it opened: Open keeps the object after a failed topen,
// and out->open tells the difference.
bool zeldbf::memo_file_info(MemoFileInfo* out) const {
    if (!memo_file_ || !out) return false;
    out->path = memo_file_->memo_path();
    out->open = memo_file_->is_open();
    out->dbase_iv_layout = memo_file_->is_dbase_iv_layout();
    out->block_size = memo_file_->_get_memoblocks(nullptr);
    // The layout test comes first because the cast holds only for a dbt_iv.
    out->length_includes_header =
        out->dbase_iv_layout && static_cast<dbt_iv*>(memo_file_)->length_includes_header();
    out->foxpro_layout = dynamic_cast<fpt*>(memo_file_) != nullptr;
    return true;
}

void zeldbf::set_memo_length_includes_header(bool on) {
    if (memo_file_ && memo_file_->is_dbase_iv_layout())
        static_cast<dbt_iv*>(memo_file_)->set_length_includes_header(on);
}

}  // namespace zel
