// zeldbf: the table's indexes. The index list and its operations, and the
// index steps the record operations call at their seams: keys follow every
// positioning and read, unique indexes are tested before a record is
// written, keys are inserted or replaced after it, and Pack rebuilds every
// index from the renumbered records.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "io/coding.h"
#include "memo/dbt.h"
#include "table/dbf_format.h"
#include "table/table_codes.h"
#include "table/table_file.h"
#include "util/ascii.h"
#include "zeldbf/cdx.h"
#include "zeldbf/index.h"
#include "zeldbf/ntx.h"
#include "zeldbf/table.h"

namespace zel {

namespace {
// Why a table whose failed tag change could not be undone refuses tag
// changes and index writes.
constexpr const char* kUnsettledTags =
    "its tag table could not be put back after a failed change; open the table again";

// The tag an index is, when it is a defined tag of `file`.
mdx* tag_of(ndx* x, const mdxfile* file) {
    auto* t = dynamic_cast<mdx*>(x);
    return t && file && t->get_mfile() == file && t->ready() ? t : nullptr;
}

// The production index a table file name gives: everything from the last
// full stop replaced by ".mdx"; when no file has exactly that name, the one
// beside it whose name differs only in letter case. Empty when there is none.
std::string production_index_path(const char* table_name, std::string* why) {
    const std::string name = table_name;
    const size_t dot = name.find_last_of('.');
    const size_t slash = name.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        *why = "the table name has no extension";
        return "";
    }
    const std::string path = name.substr(0, dot) + ".mdx";
    std::string found = dbf::file_in_any_case(path);
    if (found.empty()) *why = "no file " + path;
    return found;
}
}  // namespace

std::string dbf::file_in_any_case(const std::string& path) {
    if (io::path_exists(path.c_str())) return path;
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string found;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (ascii::equal_ignoring_case(e->d_name, base.c_str())) {
                found = (slash == std::string::npos ? "" : dir) + e->d_name;
                break;
            }
        }
        ::closedir(d);
    }
    return found;
}

void zeldbf::relink_index_cells() {
    for (size_t i = 0; i < indexes_.cells.size(); ++i) {
        indexes_.cells[i]->set_prev(nullptr, i > 0 ? indexes_.cells[i - 1] : nullptr);
        indexes_.cells[i]->set_next(nullptr, i + 1 < indexes_.cells.size() ? indexes_.cells[i + 1] : nullptr);
    }
}

// Takes the index out of the list (not freed).
void zeldbf::unlink_index(ndx* x) {
    for (size_t i = 0; i < indexes_.all.size(); ++i) {
        if (indexes_.all[i] != x) continue;
        delete indexes_.cells[i];
        indexes_.cells.erase(indexes_.cells.begin() + static_cast<ptrdiff_t>(i));
        indexes_.all.erase(indexes_.all.begin() + static_cast<ptrdiff_t>(i));
        relink_index_cells();
        --index_count_;
        break;
    }
    for (size_t i = 0; i < indexes_.owned.size(); ++i)
        if (indexes_.owned[i] == x) indexes_.owned.erase(indexes_.owned.begin() + static_cast<ptrdiff_t>(i));
    if (indexes_.active == x) indexes_.active = nullptr;
}

// ---- the production index ---------------------------------------------------------------
void zeldbf::open_production_index(Environment* ev, int16_t* result) {
    if (header_[dbf::kProductionIndex] == 0) return;
    // An earlier warning of Open stays the one reported.
    auto warn = [&](const char* path, const std::string& why, int16_t code = index_codes::kProductionIndexMissing) {
        if (*result != 0) return;
        fail(ev, code, "Production index (%s) could not be used (%s), processing will continue.", path, why.c_str());
        *result = code;
    };
    std::string why;
    const std::string path = production_index_path(filename_, &why);
    if (path.empty()) return warn(filename_, why);
    // Never the table or its memo file as an index.
    if (io::same_file(path.c_str(), filename_) ||
        (memo_file_ && memo_file_->memo_path() && io::same_file(path.c_str(), memo_file_->memo_path())))
        return warn(path.c_str(), "it is the table or its memo file");
    auto* file = som_new<mdxfile>();
    file->set_read_only(read_only_);
    Environment quiet;
    if (file->mopen(&quiet, path.c_str()) != 0) {
        delete file;
        return warn(path.c_str(), "it cannot be opened");
    }
    file->read_anchor(ev, nullptr);
    if (indexes_.repair_production) marker_put_back_tags(ev, file);
    // A writer stopped between counting new blocks and writing them: the
    // tags are rebuilt anyway, so the file is given the blocks it counts.
    if (indexes_.repair_production && !read_only_ && file->check_header(&quiet) != 0) file->grow_to_counted_blocks();
    if (file->check_header(&quiet) != 0) {
        warn(path.c_str(), file->message());
        file->mclose(ev);
        delete file;
        return;
    }
    indexes_.mdx_file = file;
    std::string refused;
    int16_t refused_code = index_codes::kProductionIndexMissing;
    const int16_t count = file->get_tag_count(ev);
    for (int16_t slot = 0; slot < count; ++slot) {
        auto* t = som_new<mdx>();
        t->set_tag_pos(ev, slot);
        t->set_repair(indexes_.repair_production);
        Environment tag_ev;
        int16_t rc = t->set(&tag_ev, file, this);
        if (rc != 0) {
            if (refused.empty()) {
                refused = t->message();
                while (!refused.empty() && refused.back() == '\n') refused.pop_back();
            }
            // A tag naming a field the table lacks: the caller sees 5290.
            if (rc == index_codes::kTagFieldMissing) refused_code = index_codes::kTagFieldMissing;
            delete t;
            continue;
        }
        append_index(t, true);
    }
    indexes_.tags_seen = count;
    indexes_.mdx_writes_seen = file->writes_by_others();
    if (!refused.empty()) warn(path.c_str(), refused, refused_code);
}

int16_t zeldbf::add_tag(Environment* ev) {
    ZEL_TRACE("zeldbf", "add_tag");
    if (!open_ok_) return not_open(ev);
    if (read_only_) return read_only_refusal(ev);
    if (!indexes_.mdx_file) return fail(ev, index_codes::kNoMdxFile, "No MDX file");
    if (indexes_.tags_unsettled) return refuse_unsettled_tags(ev);
    // The new tag's slot and blocks come after those another table object
    // of the process added.
    if (int16_t rc = follow_other_objects(ev); rc != 0) return rc;
    auto* t = som_new<mdx>();
    t->set_tag_pos(ev, static_cast<int16_t>(indexes_.mdx_file->get_tag_count(ev) + 1));
    append_index(t, true);
    return 0;
}

int16_t zeldbf::add_tag(Environment* ev, const char* name, const char* expression) {
    if (open_ok_ && (dbf::is_foxpro(header_[0]) || indexes_.cdx_file)) return cdx_add_tag(ev, name, expression);
    return tag_table_step(ev, [&] { return mdx_add_tag_step(ev, name, expression); });
}

// Shared mode: a change of the production index's tag table runs under the
// table's exclusive lock, with the record count and the tag table as the
// files hold them now, as an index step of the marker.
template <typename Step>
int16_t zeldbf::tag_table_step(Environment* ev, Step step) {
    const bool locked = shared_ && open_ok_ && !read_only_ && indexes_.mdx_file;
    if (locked) {
        if (int16_t rc = cdx_lock_for_rewrite(ev); rc != 0) return rc;
    }
    const int16_t rc = step();
    if (locked) {
        marker_step_ends();
        file_->handle.unlock();
    }
    return rc;
}

int16_t zeldbf::mdx_add_tag_step(Environment* ev, const char* name, const char* expression) {
    int16_t rc = add_tag(ev);
    if (rc != 0) return rc;
    auto* t = static_cast<mdx*>(indexes_.all.back());
    rc = mark_indexes(ev);
    if (rc == 0) rc = marker_step_begins(ev);
    if (rc != 0) {
        unlink_index(t);
        delete t;
        return rc;
    }
    const int32_t current = current_record_;
    mdxfile* file = indexes_.mdx_file;
    const int16_t old_count = file->get_tag_count(ev);
    // The tag counts in the file only once its tree is written: the new
    // count goes into the file header last.
    file->hold_tag_count(old_count);
    indexes_.busy = true;
    rc = t->mdx_add_tag(ev, name, expression, this, file);
    file->hold_tag_count(-1);
    if (rc == 0 && file->get_tag_count(ev) > old_count) {
        rc = file->write_anchor(ev, nullptr);
        if (rc == 0 && !file->sync_file())
            rc = fail(ev, codes::kMdxNodeWrite, "Dos write node error %3.3d for mdx file ", errno);
    }
    indexes_.busy = false;
    reread_current(ev, current);
    // A tag refused, or one that failed on the way, leaves the list; the
    // file keeps its old tag count (written again: the header may hold new
    // blocks), and the marker stays so that the next Open rebuilds the tags.
    if (rc != 0 || !t->ready()) {
        const bool changed = file->get_tag_count(ev) > old_count;
        unlink_index(t);
        delete t;
        if (changed) {
            Environment quiet;
            file->drop_tag_count(&quiet);
            file->change_file_size(&quiet, 0);
            indexes_.dirty = true;
        }
    }
    indexes_.tags_seen = file->get_tag_count(ev);
    return rc;
}

int16_t zeldbf::drop_tag(Environment* ev, const char* tag_name) {
    ZEL_TRACE("zeldbf", "drop_tag");
    if (open_ok_ && (dbf::is_foxpro(header_[0]) || indexes_.cdx_file)) return cdx_drop_tag(ev, tag_name);
    return tag_table_step(ev, [&] { return mdx_drop_tag_step(ev, tag_name); });
}

int16_t zeldbf::mdx_drop_tag_step(Environment* ev, const char* tag_name) {
    mdxfile* file = indexes_.mdx_file;
    // The tag table as another table object of the process left it.
    if (!read_only_) {
        if (int16_t rc = follow_other_objects(ev); rc != 0) return rc;
    }
    mdx* dropped = nullptr;
    for (ndx* x : indexes_.all) {
        mdx* t = tag_of(x, file);
        if (t && tag_name && ascii::equal_ignoring_case(t->get_dosname(ev), tag_name)) {
            dropped = t;
            break;
        }
    }
    // A tag this table could not open (unreadable header or tree) is found
    // in the file's tag table and can be dropped too.
    int16_t slot = -1;
    if (dropped) slot = dropped->get_tag_pos(ev);
    else if (file && tag_name) slot = file->find_tag(ev, tag_name);
    if (slot < 0) return fail(ev, codes::kTagNotFound, "tag not found");
    if (read_only_) return read_only_refusal(ev);
    if (indexes_.tags_unsettled) return refuse_unsettled_tags(ev);
    if (int16_t rc = mark_indexes(ev); rc != 0) return rc;
    if (int16_t rc = marker_step_begins(ev); rc != 0) return rc;
    // The tag table as it is now goes into the marker first: a move that
    // fails is undone from it at once (or, when even that fails, at the
    // next Open).
    int64_t log_at = -1;
    std::vector<unsigned char> log;
    if (int16_t rc = marker_log_tags(ev, &log_at, &log); rc != 0) return rc;
    const int16_t count = file->get_tag_count(ev);
    // The tags behind it move one slot down, also those this table could
    // not open: the tag table stays without gaps. The count is lowered only
    // once every descriptor has moved; a failed move is returned, and the
    // dropped tag leaves the list only once the new table is on the device.
    int16_t first = 0;
    std::vector<mdx*> moved_tags;
    for (int16_t s = static_cast<int16_t>(slot + 1); s < count; ++s) {
        mdx* moved = nullptr;
        for (ndx* x : indexes_.all)
            if (mdx* t = tag_of(x, file); t && t->get_tag_pos(ev) == s) moved = t;
        if (moved) {
            moved_tags.push_back(moved);
            int16_t rc = moved->tag_pos_down(ev);
            if (rc != 0 && first == 0) first = rc;
            continue;
        }
        unsigned char d[32] = {};
        errno = 0;
        if (file->read_descriptor(ev, s, d) != 32) {
            if (first == 0)
                first = fail(ev, codes::kMdxNodeRead, "Dos read node error %3.3d for mdx file ", errno ? errno : EIO);
            continue;
        }
        d[18] = static_cast<unsigned char>((s - 2) & 0xFF);
        errno = 0;
        if (file->write_descriptor(ev, static_cast<int16_t>(s - 1), d) != 32 && first == 0)
            first = fail(ev, codes::kMdxNodeWrite, "Dos write node error %3.3d for mdx file ", errno ? errno : EIO);
    }
    if (first != 0) return tag_change_failed(ev, first, log, log_at, moved_tags);
    // The count first: a slot past the count is no tag, whatever it holds.
    int16_t rc = file->drop_tag_count(ev);
    static const unsigned char empty[32] = {};
    errno = 0;
    if (rc == 0 && count > 0 && file->write_descriptor(ev, static_cast<int16_t>(count - 1), empty) != 32)
        rc = fail(ev, codes::kMdxNodeWrite, "Dos write node error %3.3d for mdx file ", errno ? errno : EIO);
    if (rc == 0 && !file->sync_file())
        rc = fail(ev, codes::kMdxNodeWrite, "Dos write node error %3.3d for mdx file ", errno);
    // The new table is on the device: its log goes.
    if (rc == 0) rc = marker_unlog_tags(ev, log_at);
    if (rc != 0) return tag_change_failed(ev, rc, log, log_at, moved_tags);
    if (dropped) {
        const bool owned = std::find(indexes_.owned.begin(), indexes_.owned.end(), dropped) != indexes_.owned.end();
        unlink_index(dropped);
        if (owned) delete dropped;
    }
    indexes_.tags_seen = file->get_tag_count(ev);
    return rc;
}

// A drop_tag that failed after it logged the tag table: the logged table
// goes back into the file at once and its log comes out of the marker, so
// that the call has changed nothing and no later tag change of this table
// leaves an older log behind for the next Open to write back over its own.
// When that fails too, the log stays (it is the table the next Open puts
// back) and this table refuses every further tag change and index write
// until it is opened again. Returns `rc`.
int16_t zeldbf::tag_change_failed(Environment* ev, int16_t rc, const std::vector<unsigned char>& log, int64_t log_at,
                                  const std::vector<mdx*>& moved) {
    mdxfile* file = indexes_.mdx_file;
    indexes_.dirty = true;
    if (marker_undo_tags(log, log_at)) {
        for (mdx* t : moved) t->tag_pos_up();
    } else {
        indexes_.tags_unsettled = true;
        for (ndx* x : indexes_.all)
            if (tag_of(x, file)) x->refuse_writes(kUnsettledTags);
    }
    indexes_.tags_seen = file->get_tag_count(ev);
    return rc;
}

int16_t zeldbf::refuse_unsettled_tags(Environment* ev) {
    return fail(ev, index_codes::kNotWritable, "Index (%s) cannot be kept in step: %s",
                indexes_.mdx_file ? indexes_.mdx_file->get_ndxname(ev) : filename_, kUnsettledTags);
}

int16_t zeldbf::index_before_pack(Environment* ev) {
    // Tags another table object of the process dropped refuse the pack too.
    if (int16_t rc = follow_other_objects(ev); rc != 0) return rc;
    if (int16_t rc = refuse_foreign_tags(ev); rc != 0) return rc;
    // The records are renumbered before the indexes are rebuilt.
    if (!indexes_.all.empty() || indexes_.mdx_file) return mark_indexes(ev);
    return 0;
}

int16_t zeldbf::refuse_foreign_tags(Environment* ev) {
    for (ndx* x : indexes_.all)
        if (x->ready() && x->unwritable()) return x->refuse_write(ev);
    return 0;
}

void zeldbf::append_index(ndx* x, bool owned) {
    list* cell = new list();
    cell->set_this(nullptr, x);
    if (!indexes_.cells.empty()) {
        cell->set_prev(nullptr, indexes_.cells.back());
        indexes_.cells.back()->set_next(nullptr, cell);
    }
    indexes_.cells.push_back(cell);
    indexes_.all.push_back(x);
    if (owned) indexes_.owned.push_back(x);
    x->note_others_writes();
    ++index_count_;
    // The new index knows the key of the record the table stands on.
    if (current_record_ >= 1 && static_cast<uint32_t>(current_record_) <= header_record_count()) {
        x->build_key(nullptr, x->get_active_key(nullptr));
        x->set_control_record(nullptr, current_record_);
    }
}

ndx* zeldbf::index_at(int position) const {
    if (position < 0 || static_cast<size_t>(position) >= indexes_.all.size()) return nullptr;
    return indexes_.all[static_cast<size_t>(position)];
}

// ---- the index operations ---------------------------------------------------------------
int16_t zeldbf::attach_index(Environment* ev, const char* ndx_name) {
    ZEL_TRACE("zeldbf", "attach_index");
    if (!open_ok_) return not_open(ev);
    // A Clipper NTX file is told by its header and kept by its own classes.
    const bool clipper = ntx::is_ntx_file(ndx_name);
    ndxfile* file = clipper ? som_new<ntxfile>() : som_new<ndxfile>();
    file->set_read_only(read_only_);
    int16_t rc = file->mopen(ev, ndx_name);
    if (rc != 0) {
        delete file;
        return rc;
    }
    // An index a stale marker names is rebuilt before it is used, or
    // refused when the table cannot be written.
    const bool stale = marker_names(ndx_name);
    if (stale && (read_only_ || indexes_.stale_read_only)) {
        file->mclose(ev);
        delete file;
        return fail(ev, index_codes::kOutOfStep, "Index (%s) may be out of step with its table: %s", ndx_name,
                    "an earlier writer did not finish; open the table for writing to rebuild it");
    }
    ndx* x = clipper ? som_new<ntx>() : som_new<ndx>();
    x->adopt_nfile(true);
    x->set_repair(stale);
    rc = x->set(ev, file, this);
    x->set_repair(false);
    if (rc == 0 && stale) {
        const int32_t current = current_record_;
        indexes_.busy = true;
        rc = x->Reindex(ev, this);
        if (rc == 0 && !x->get_nfile(ev)->sync_file())
            rc = fail(ev, codes::kNdxNodeWrite, "Dos write node error %3.3d for file %s", errno, ndx_name);
        indexes_.busy = false;
        reread_current(ev, current);
    }
    if (rc != 0) {
        delete x;
        return rc;
    }
    if (stale) marker_forget(ndx_name);
    if (indexes_.marked) {
        rc = marker_add(ev, ndx_name);
        if (rc != 0) {
            delete x;
            return rc;
        }
    }
    append_index(x, true);
    return 0;
}

int16_t zeldbf::use_index(Environment* ev, const char* name) {
    ZEL_TRACE("zeldbf", "use_index");
    if (!name || !*name) {
        indexes_.active = nullptr;
        return 0;
    }
    for (size_t i = 0; i < indexes_.all.size(); ++i) {
        ndx* x = indexes_.all[i];
        if (x->ready() && ascii::equal_ignoring_case(x->get_dosname(ev), name)) {
            indexes_.active = x;
            repair_before_search(ev);
            // Shared mode: the index as the file holds it now.
            if (shared_ && file_->handle.lock_shared()) {
                reload_one(ev, x);
                file_->handle.unlock();
            }
            follow_other_objects(ev, x);
            x->position_at_first_index(ev);
            indexes_.placed = current_record_;
            return static_cast<int16_t>(i + 1);
        }
    }
    return 0;
}

int16_t zeldbf::createindex(Environment* ev, const char* ndx_name, const char* expression) {
    ZEL_TRACE("zeldbf", "createindex");
    if (!open_ok_) return not_open(ev);
    if (read_only_) return read_only_refusal(ev);
    const int32_t current = current_record_;
    // The new file is named in the marker before it exists: a kill while it
    // is filled leaves it to be rebuilt when it is attached.
    const bool existed = ndx_name && io::path_exists(ndx_name);
    int16_t rc = ndx_name ? mark_indexes(ev, ndx_name) : 0;
    if (rc != 0) return rc;
    ndx* x = ntx::ntx_name(ndx_name) ? som_new<ntx>() : som_new<ndx>();
    indexes_.busy = true;
    rc = x->create_index(ev, this, ndx_name, expression);
    if (rc == 0 && x->get_nfile(ev) && !x->get_nfile(ev)->sync_file())
        rc = fail(ev, codes::kNdxNodeWrite, "Dos write node error %3.3d for file %s", errno, ndx_name);
    indexes_.busy = false;
    reread_current(ev, current);
    if (rc != 0) {
        const bool created = x->get_nfile(ev) && x->get_nfile(ev)->is_open();
        delete x;
        // Only a file this call created is removed; one that was there
        // before (and is now torn) stays named in the marker.
        if (!(ndx_name && !existed && created && io::remove_path(ndx_name)) && ndx_name && io::path_exists(ndx_name))
            indexes_.dirty = true;
        // A full index keeps its reason (block numbers end at 65535) in
        // the message; the other refusals say the classic text alone.
        std::string text = "Failed to create index";
        if (rc == codes::kIndexFull && ev->error_code() == rc && ev->error_message() && *ev->error_message())
            text += std::string(": ") + ev->error_message();
        raise_error(ev, rc, text.c_str());
        return rc;
    }
    append_index(x, true);
    return 0;
}

int16_t zeldbf::buildindex(Environment* ev) {
    ZEL_TRACE("zeldbf", "buildindex");
    if (header_record_count() != 0) return 0;
    return fail(ev, codes::kNoRecordsToIndex, "No records to index");
}

int16_t zeldbf::find(Environment* ev, const char* key) {
    ZEL_TRACE("zeldbf", "find");
    if (!indexes_.active) {
        raise_error(ev, codes::kNoActiveIndex, msg_ ? msg_.get() : "");
        return codes::kNoActiveIndex;
    }
    if (!open_ok_) return not_open(ev);
    int32_t record = 0;
    if (int16_t rc = repair_before_search(ev); rc != 0) return rc;
    if (shared_) {
        errno = 0;
        if (!file_->handle.lock_shared()) return fail(ev, codes::kLockFailed, ZEL_LOCK_FAILED_TEXT, errno);
        int16_t rc = reload_one(ev, indexes_.active);
        if (rc == 0) rc = indexes_.active->seek(ev, key, &record);
        file_->handle.unlock();
        if (rc != 0) return rc;
    }
    int16_t rc = shared_ ? 0 : follow_other_objects(ev, indexes_.active);
    if (rc == 0 && !shared_) rc = indexes_.active->seek(ev, key, &record);
    if (rc != 0) return rc;
    if (record == 0) return fail(ev, codes::kKeyNotFound, "record not found");
    if (record > 0 && static_cast<uint32_t>(record) > header_record_count()) refresh_record_count(ev);
    if (record < 0 || static_cast<uint32_t>(record) > header_record_count())
        return fail(ev, codes::kFindEndOfFile, "end of file");
    indexes_.placed = record;
    rc = position_and_read(ev, record);
    if (rc != 0) return rc;
    if (index_count_ != 0) reset_index(ev, 0);
    return 0;
}

int16_t zeldbf::reindex(Environment* ev) {
    ZEL_TRACE("zeldbf", "reindex");
    if (!open_ok_) return not_open(ev);
    if (indexes_.all.empty() && !indexes_.mdx_file) return 0;
    if (read_only_) return read_only_refusal(ev);
    if (int16_t rc = mark_indexes(ev); rc != 0) return rc;
    if (int16_t rc = follow_other_objects(ev); rc != 0) return rc;
    // Tags Open could not use for their trees (their definitions are
    // readable) are taken up again and rebuilt with the others.
    if (mdxfile* file = indexes_.mdx_file) {
        const int16_t count = file->get_tag_count(ev);
        for (int16_t slot = 0; slot < count; ++slot) {
            bool kept = false;
            for (ndx* x : indexes_.all)
                if (mdx* t = tag_of(x, file); t && t->get_tag_pos(ev) == slot) kept = true;
            if (kept) continue;
            auto* t = som_new<mdx>();
            t->set_tag_pos(ev, slot);
            t->set_repair(true);
            Environment quiet;
            if (t->set(&quiet, file, this) != 0) {
                delete t;
                continue;
            }
            t->set_repair(false);
            append_index(t, true);
        }
    }
    if (indexes_.all.empty()) return 0;
    return rebuild_indexes(ev);
}

int16_t zeldbf::rebuild_indexes(Environment* ev) {
    const int32_t current = current_record_;
    // Tags whose keys this library does not build are never rebuilt with its keys.
    if (int16_t rc = refuse_foreign_tags(ev); rc != 0) return rc;
    int16_t first = 0;
    // The production index is rebuilt from block 4 on (each tag's header
    // first, then its tree) when every tag of the file is here to be
    // rebuilt: the file then holds what its tags hold and no more. A tag
    // this table could not open keeps its blocks: the rebuild goes behind.
    //
    // The old tags stay whole until their new trees are written: the new
    // layout starts at block 4 only when it fits below the lowest tag header
    // (the file header keeps its old end meanwhile); otherwise the new trees
    // go behind the end of the file, and the rebuild after that starts over.
    mdxfile* held = nullptr;
    if (mdxfile* file = indexes_.mdx_file) {
        int tags = 0;
        int64_t lowest = INT64_MAX;
        int64_t need = 0;
        const int64_t records = header_record_count();
        for (ndx* x : indexes_.all) {
            mdx* t = tag_of(x, file);
            if (!t || t->unwritable()) continue;
            ++tags;
            lowest = std::min<int64_t>(lowest, io::decode_u32(t->get_descriptor(ev)));
            const int64_t per_node = std::max<int64_t>(2, io::decode_u16(t->get_header(ev) + 14));
            int64_t blocks = 1, at = records;
            do {
                at = (at + per_node - 1) / per_node;
                blocks += std::max<int64_t>(at, 1);
            } while (at > 1);
            need += blocks * file->block_units();
        }
        if (tags > 0 && tags == file->get_tag_count(ev)) {
            if (4 + need <= lowest) {
                file->hold_end(file->get_nextavailable(ev));
                file->reset_nextavailable(ev);
                held = file;
            } else {
                file->place_headers_anew();
            }
        }
    }
    // The structural CDX is written anew as a whole.
    if (indexes_.cdx_file) {
        std::vector<cdx*> tags;
        for (ndx* x : indexes_.all)
            if (auto* t = dynamic_cast<cdx*>(x); t && t->file() == indexes_.cdx_file) tags.push_back(t);
        first = cdx_rewrite(ev, tags);
    }
    indexes_.busy = true;
    for (ndx* x : indexes_.all) {
        if (!x->ready() || first != 0) continue;
        if (auto* t = dynamic_cast<cdx*>(x); t && t->file() == indexes_.cdx_file) continue;
        int16_t rc = x->Reindex(ev, this);
        if (rc != 0) {
            first = rc;
            break;
        }
    }
    indexes_.busy = false;
    reread_current(ev, current);
    // Every tag rebuilt: the file ends where its new layout ends, once its
    // header says so. (A failed rebuild keeps the old end in the header:
    // tags not rebuilt yet may still lie there.)
    if (held && first == 0) {
        held->hold_end(0);
        first = held->write_anchor(ev, nullptr);
        if (first == 0) held->change_file_size(ev, 0);
    }
    // A rebuild commits with its files on the device; until then (or when
    // it failed) the marker stays.
    if (first == 0) {
        for (ndx* x : indexes_.all) {
            ndxfile* f = x->ready() ? x->get_nfile(ev) : nullptr;
            if (f && f->is_open() && !f->sync_file()) {
                first =
                    fail(ev, codes::kNdxNodeWrite, "Dos write node error %3.3d for file %s", errno, f->get_ndxname(ev));
                break;
            }
        }
    }
    bool all_ready = true;
    for (ndx* x : indexes_.all) all_ready = all_ready && x->ready();
    if (first != 0) indexes_.dirty = true;
    else if (all_ready) indexes_.dirty = false;
    return first;
}

// A rebuild reads every record through the record buffer: the record the
// table stood on is read again, so that the fields and the indexes' keys
// show it, not the last record of the rebuild.
void zeldbf::reread_current(Environment* ev, int32_t record) {
    if (record >= 1 && static_cast<uint32_t>(record) <= header_record_count()) {
        position_and_read(ev, record);
    } else {
        show_blank_record(ev);
        current_record_ = record;
    }
}

void zeldbf::reset_index(Environment*, int32_t) {}

int16_t zeldbf::create_mdx(Environment* ev) {
    raise_error(ev, codes::kMethodNotAvailable, "Method not available");
    return codes::kMethodNotAvailable;
}

list* zeldbf::get_index_list(Environment*) { return indexes_.cells.empty() ? nullptr : indexes_.cells.front(); }

void zeldbf::set_index_list(Environment*, ndx* index) {
    if (index) append_index(index, false);
}

int32_t zeldbf::get_mdx_handle(Environment*) { return indexes_.mdx_handle; }
void zeldbf::set_mdx_handle(Environment*, int32_t value) { indexes_.mdx_handle = value; }

// ---- the index steps ------------------------------------------------------------------------
// After positioning and after a read: each index keeps the key of the record
// buffer and the current record number.
int16_t zeldbf::index_after_goto(Environment* ev) {
    if (indexes_.busy) return 0;
    for (ndx* x : indexes_.all) {
        if (!x->ready()) continue;
        x->build_key(ev, x->get_active_key(ev));
        x->set_control_record(ev, current_record_);
    }
    return 0;
}

int16_t zeldbf::index_after_read(Environment* ev) { return index_after_goto(ev); }

// Before a write: the key each index will get is built from the field values
// the write will flush (key fields are never memo fields, whose flush writes
// the memo file), and unique indexes refuse a key they hold. A refusal puts
// the record buffer back as it was. Every index must also have room for the
// blocks an insertion may need, so that nothing is written to the table that
// an index could not take.
int16_t zeldbf::index_before_write(Environment* ev, bool update) {
    if (indexes_.busy || indexes_.all.empty()) return 0;
    if (!indexes_.marked) {
        if (int16_t mrc = mark_indexes(ev); mrc != 0) return mrc;
    }
    if (int16_t mrc = marker_step_begins(ev); mrc != 0) return mrc;
    if (int16_t rrc = shared_ ? reload_indexes(ev) : follow_other_objects(ev); rrc != 0) return rrc;
    const size_t length = static_cast<size_t>(record_length()) + 1;
    if (indexes_.saved_record.size() < length) indexes_.saved_record.resize(length);
    std::memcpy(indexes_.saved_record.data(), record_.get(), length);
    if (update && shared_) {
        if (int16_t krc = keys_from_disk(ev); krc != 0) return krc;
    }
    for (zelfield* f : fld_root_)
        if (!f->somIsA(zelmemo::somClass())) f->set_filedata(ev);
    int16_t rc = 0;
    for (ndx* x : indexes_.all) {
        if (!x->ready()) continue;
        if (x->unwritable()) {
            rc = x->refuse_write(ev);
            break;
        }
        rc = x->room_for_insert(ev);
        if (rc != 0) break;
        if (x->is_unique_key(ev)) {
            x->build_key(ev, indexes_.key);
            const size_t n = x->key_bytes();
            bool test = !update || std::memcmp(indexes_.key, x->get_active_key(ev), n) != 0;
            if (test) {
                int32_t exists = x->key_exists(ev, indexes_.key);
                if (exists < 0) {
                    rc = static_cast<int16_t>(-exists);
                    break;
                }
                if (exists == 1) {
                    rc = update ? fail(ev, codes::kDuplicateOnUpdate, "Updating record would create duplicate key")
                                : fail(ev, codes::kDuplicateOnWrite, "Writing record would create duplicate key");
                    break;
                }
            }
        }
        if (!update) x->set_control_record(ev, current_record_);
    }
    if (rc != 0) std::memcpy(record_.get(), indexes_.saved_record.data(), length);
    return rc;
}

// Shared mode, under the lock, before an Update: another writer may have
// changed the record since this table read it, so the keys it leaves are
// those of the record as the file holds it now (the record buffer is put
// back as it was).
int16_t zeldbf::keys_from_disk(Environment* ev) {
    const size_t length = record_length();
    errno = 0;
    const ssize_t got = file_->handle.read_full(record_offset(current_record_), record_.get(), length);
    int16_t rc = 0;
    if (got < 0) {
        rc = fail(ev, codes::kRecordRead, ZEL_READ_FAILED_TEXT, errno ? errno : EIO);
    } else {
        // A record cut short by the end of the file reads as blanks, as read_rec reads it.
        if (static_cast<size_t>(got) < length) std::memset(record_.get() + got, ' ', length - static_cast<size_t>(got));
        for (ndx* x : indexes_.all) {
            if (!x->ready()) continue;
            x->build_key(ev, x->get_active_key(ev));
            x->set_control_record(ev, current_record_);
        }
    }
    std::memcpy(record_.get(), indexes_.saved_record.data(), length + 1);
    return rc;
}

// After the write: every index inserts or replaces the record's key; the
// first failure is the write's result, the other indexes are still kept.
// An index that holds the first record of each key hands a key the updated
// record held on to the next record that has it.
int16_t zeldbf::index_after_write(Environment* ev, bool update) {
    if (indexes_.busy) return 0;
    int16_t first = 0;
    indexes_.vacated.clear();
    indexes_.vacated_keys.clear();
    for (ndx* x : indexes_.all) {
        if (!x->ready()) continue;
        int16_t rc = 0;
        if (update && x->first_record_per_key()) {
            unsigned char old_key[IndexSet::kVacatedKeySize] = {};
            bool vacated = false;
            rc = x->update_first_key(ev, current_record_, old_key, &vacated);
            if (vacated) {
                indexes_.vacated.push_back(x);
                indexes_.vacated_keys.insert(indexes_.vacated_keys.end(), old_key, old_key + sizeof old_key);
            }
        } else {
            rc = update ? x->update_key(ev, current_record_) : x->write_key(ev, current_record_);
        }
        if (first == 0) first = rc;
    }
    if (!indexes_.vacated.empty()) {
        int16_t rc = index_hand_over(ev, current_record_);
        if (first == 0) first = rc;
    }
    // The indexes may now be wrong: the marker stays until they are rebuilt.
    if (first != 0) indexes_.dirty = true;
    return first;
}

// The records are read straight from the file into a buffer of this step's
// own, a run of them per read, and each key is built from that copy: the
// record buffer, the fields, the current record and the read-ahead window
// stay as the Update left them. The scan runs only when an Update took the
// last entry of a key from such an index, and stops at the first record
// that has each key; a failure leaves the marker for a rebuild.
int16_t zeldbf::index_hand_over(Environment* ev, int32_t updated) {
    std::vector<ndx*>& pending = indexes_.vacated;
    std::vector<unsigned char>& keys = indexes_.vacated_keys;
    const size_t stride = IndexSet::kVacatedKeySize;
    const size_t length = record_length();
    const int64_t count = header_record_count();
    constexpr size_t kReadBytes = 64 * 1024;
    const size_t per_read = length > 0 && length < kReadBytes ? kReadBytes / length : 1;
    std::unique_ptr<char[]> run(length > 0 ? new (std::nothrow) char[per_read * length] : nullptr);
    int16_t rc = 0;
    if (!run) rc = fail(ev, index_codes::kNoMemory, "Not enough memory for index nodes");
    for (int64_t at = 1; rc == 0 && at <= count && !pending.empty();) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(per_read), count - at + 1));
        errno = 0;
        const ssize_t got = file_->handle.read_full(record_offset(static_cast<int32_t>(at)), run.get(), want * length);
        if (got < 0) {
            rc = fail(ev, codes::kRecordRead, ZEL_READ_FAILED_TEXT, errno ? errno : EIO);
            break;
        }
        // Records cut short by the end of the file read as blanks, as read_rec reads them.
        if (static_cast<size_t>(got) < want * length)
            std::memset(run.get() + got, ' ', want * length - static_cast<size_t>(got));
        for (size_t i = 0; i < want && rc == 0 && !pending.empty(); ++i) {
            const int32_t record = static_cast<int32_t>(at + static_cast<int64_t>(i));
            if (record == updated) continue;
            const char* bytes = run.get() + i * length;
            for (size_t j = 0; j < pending.size();) {
                const unsigned char* key = keys.data() + j * stride;
                if (!pending[j]->record_has_key(bytes, record_.get(), length, key)) {
                    ++j;
                    continue;
                }
                rc = pending[j]->give_entry(ev, key, record);
                if (rc != 0) break;
                pending.erase(pending.begin() + static_cast<ptrdiff_t>(j));
                keys.erase(keys.begin() + static_cast<ptrdiff_t>(j * stride),
                           keys.begin() + static_cast<ptrdiff_t>((j + 1) * stride));
            }
        }
        at += static_cast<int64_t>(want);
    }
    pending.clear();
    keys.clear();
    return rc;
}

// Shared mode: other processes may have changed the index files since this
// object last looked (the table's lock keeps them out now): every index
// takes its root and block counter from its file again.
int16_t zeldbf::reload_one(Environment* ev, ndx* x) {
    // Index files read under the lock are read from the file from now on.
    if (shared_ && file_->uncached_indexes != index_count_) apply_cache_mode(ev);
    // A CDX another writer renamed over the one held is opened again first.
    if (cdxfile* file = indexes_.cdx_file; file && shared_)
        if (int16_t rc = file->follow_replacement(ev, true); rc != 0) return rc;
    if (mdxfile* file = indexes_.mdx_file; file && tag_of(x, file)) {
        if (int16_t rc = file->reread_header(ev); rc != 0) return rc;
    }
    return x->reload(ev);
}

int16_t zeldbf::reload_indexes(Environment* ev) {
    if (shared_ && file_->uncached_indexes != index_count_) apply_cache_mode(ev);
    if (indexes_.cdx_file) follow_cdx_directory(ev);
    if (mdxfile* file = indexes_.mdx_file) {
        if (int16_t rc = file->reread_header(ev); rc != 0) return rc;
        follow_tag_table(ev);
    }
    for (ndx* x : indexes_.all) {
        if (!x->ready()) continue;
        if (int16_t rc = x->reload(ev); rc != 0) return rc;
    }
    return 0;
}

// The production index's tag table as the file holds it now (its header was
// just read again). Tags another table object or process added are taken
// up, so that every write keeps them in step too. When tags were dropped,
// the slots this table's tags had are no longer theirs: its tags are read
// and searched as before, but every write that would change them is
// refused until the table is opened again.
void zeldbf::follow_tag_table(Environment* ev) {
    mdxfile* file = indexes_.mdx_file;
    if (!file) return;
    const int16_t count = file->get_tag_count(ev);
    if (count == indexes_.tags_seen) return;
    if (count < indexes_.tags_seen) {
        for (ndx* x : indexes_.all)
            if (tag_of(x, file)) x->refuse_writes("another writer dropped tags of its file; open the table again");
        indexes_.tags_seen = count;
        return;
    }
    for (int16_t slot = indexes_.tags_seen; slot < count; ++slot) {
        auto* t = som_new<mdx>();
        t->set_tag_pos(ev, slot);
        Environment tag_ev;
        if (t->set(&tag_ev, file, this) != 0) {
            delete t;
            continue;
        }
        append_index(t, true);
    }
    indexes_.tags_seen = count;
}

// Another object of the process (a second table object on the same files)
// wrote index files this table uses: each such index (or only `x`) takes
// its root, its counters and the MDX file header from the file again and
// forgets the nodes it holds, so that nothing is read from or written into
// blocks as they were. Shared mode reloads under the lock instead.
int16_t zeldbf::follow_other_objects(Environment* ev, ndx* x) {
    if (shared_ || indexes_.busy) return 0;
    if (int16_t rc = follow_replaced_cdx(ev); rc != 0) return rc;
    mdxfile* file = indexes_.mdx_file;
    if (file && file->writes_by_others() != indexes_.mdx_writes_seen) {
        if (int16_t rc = file->reread_header(ev); rc != 0) return rc;
        indexes_.mdx_writes_seen = file->writes_by_others();
        follow_tag_table(ev);
    }
    // The MDX file's header is as the file holds it now: its tags read only
    // their own headers again.
    for (size_t i = 0; i < indexes_.all.size(); ++i) {
        ndx* y = indexes_.all[i];
        if ((x && y != x) || !y->ready() || !y->written_by_others()) continue;
        if (int16_t rc = tag_of(y, file) ? y->reload(ev) : reload_one(ev, y); rc != 0) return rc;
    }
    return 0;
}

// An appended record whose header write failed is not in the table: its
// entries leave the indexes again (or the marker stays for a rebuild).
void zeldbf::index_undo_append(Environment*, int32_t record) {
    if (indexes_.busy) return;
    for (ndx* x : indexes_.all) {
        if (!x->ready()) continue;
        Environment quiet;
        if (x->remove_written_key(&quiet, record) != 0) indexes_.dirty = true;
    }
}

// Pack renumbered the records: every index is rebuilt, whatever the
// production index flag says, and an empty table leaves empty trees.
int16_t zeldbf::index_after_pack(Environment* ev) {
    if (indexes_.all.empty()) return 0;
    if (int16_t rc = shared_ ? reload_indexes(ev) : follow_other_objects(ev); rc != 0) {
        indexes_.dirty = true;
        return rc;
    }
    return rebuild_indexes(ev);
}

void zeldbf::index_close(Environment* ev) {
    for (ndx* x : indexes_.all) x->close_index(ev);
    if (indexes_.mdx_file) indexes_.mdx_file->mclose(ev);
    if (indexes_.cdx_file) indexes_.cdx_file->mclose(ev);
    indexes_.release();
    index_count_ = 0;
}

int16_t zeldbf::index_step(Environment* ev, int direction, int32_t* record) {
    ndx* x = indexes_.active;
    if (!x) return 1;
    if (int16_t rc = repair_before_search(ev); rc != 0) return rc;
    // Shared mode: from the current record's entry in the index as the file
    // holds it now (before the first record, or past an end, the index goes
    // on from where it stands).
    // Another table object of the process that wrote the index is followed
    // the same way.
    if ((shared_ || x->written_by_others()) && current_record_ >= 1 && x->get_control_record(ev) == current_record_ &&
        indexes_.placed == current_record_) {
        errno = 0;
        if (shared_ && !file_->handle.lock_shared())
            return fail(ev, codes::kLockFailed, ZEL_LOCK_FAILED_TEXT, errno);
        bool found = false;
        int16_t rc = reload_one(ev, x);
        if (rc == 0) rc = x->position_on(ev, x->get_active_key(ev), current_record_, &found);
        if (rc == 0) rc = x->step(ev, direction, record);
        if (shared_) file_->handle.unlock();
        if (rc == 0) indexes_.placed = *record;
        return rc;
    }
    if (int16_t rc = follow_other_objects(ev, x); rc != 0) return rc;
    // After a GoTo the index stands elsewhere: it moves to the current
    // record's entry first, so that stepping goes on from that record.
    if (current_record_ >= 1 && current_record_ != indexes_.placed &&
        x->get_control_record(ev) == current_record_ && x->entry_record() != current_record_) {
        bool found = false;
        int16_t rc = x->position_on(ev, x->get_active_key(ev), current_record_, &found);
        if (rc != 0) return rc;
    }
    int16_t rc = x->step(ev, direction, record);
    indexes_.placed = *record;
    return rc;
}

}  // namespace zel
