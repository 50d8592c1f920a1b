// zeldbf: the table's indexes. The index list and its operations, and the
// index steps the record operations call at their seams: keys follow every
// positioning and read, unique indexes are tested before a record is
// written, keys are inserted or replaced after it, and Pack rebuilds every
// index from the renumbered records.
#include <cstring>

#include "util/ascii.h"
#include "zeldbf/index.h"
#include "zeldbf/table.h"

namespace zel {

zeldbf::IndexSet::IndexSet() = default;
zeldbf::IndexSet::~IndexSet() { release(); }

void zeldbf::IndexSet::release() {
    for (ndx* x : owned) delete x;
    for (list* c : cells) delete c;
    owned.clear();
    cells.clear();
    all.clear();
    active = nullptr;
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
    auto* file = som_new<ndxfile>();
    file->set_read_only(read_only_);
    int16_t rc = file->mopen(ev, ndx_name);
    if (rc != 0) {
        delete file;
        return rc;
    }
    auto* x = som_new<ndx>();
    x->adopt_nfile(true);
    rc = x->set(ev, file, this);
    if (rc != 0) {
        delete x;
        return rc;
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
        if (ascii::equal_ignoring_case(x->get_dosname(ev), name)) {
            indexes_.active = x;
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
    auto* x = som_new<ndx>();
    indexes_.busy = true;
    int16_t rc = x->create_index(ev, this, ndx_name, expression);
    indexes_.busy = false;
    reread_current(ev, current);
    if (rc != 0) {
        delete x;
        raise_error(ev, rc, "Failed to create index");
        return rc;
    }
    append_index(x, true);
    return 0;
}

int16_t zeldbf::buildindex(Environment* ev) {
    ZEL_TRACE("zeldbf", "buildindex");
    if (header_record_count() != 0) return 0;
    return fail(ev, 4, "No records to index");
}

int16_t zeldbf::find(Environment* ev, const char* key) {
    ZEL_TRACE("zeldbf", "find");
    if (!indexes_.active) {
        raise_error(ev, 1300, msg_ ? msg_.get() : "");
        return 1300;
    }
    if (!open_ok_) return not_open(ev);
    int32_t record = 0;
    int16_t rc = indexes_.active->seek(ev, key, &record);
    if (rc != 0) return rc;
    if (record == 0) return fail(ev, 1310, "record not found");
    if (record < 0 || static_cast<uint32_t>(record) > header_record_count()) return fail(ev, 1320, "end of file");
    indexes_.placed = record;
    rc = position_and_read(ev, record);
    if (rc != 0) return rc;
    if (index_count_ != 0) reset_index(ev, 0);
    return 0;
}

int16_t zeldbf::reindex(Environment* ev) {
    ZEL_TRACE("zeldbf", "reindex");
    if (!open_ok_) return not_open(ev);
    if (indexes_.all.empty()) return 0;
    if (read_only_) return read_only_refusal(ev);
    return rebuild_indexes(ev);
}

int16_t zeldbf::rebuild_indexes(Environment* ev) {
    const int32_t current = current_record_;
    int16_t first = 0;
    indexes_.busy = true;
    for (ndx* x : indexes_.all) {
        int16_t rc = x->Reindex(ev, this);
        if (rc != 0) {
            first = rc;
            break;
        }
    }
    indexes_.busy = false;
    reread_current(ev, current);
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
    raise_error(ev, 1, "Method not available");
    return 1;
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
    const size_t length = static_cast<size_t>(record_length()) + 1;
    if (indexes_.saved_record.size() < length) indexes_.saved_record.resize(length);
    std::memcpy(indexes_.saved_record.data(), record_.get(), length);
    for (zelfield* f : fld_root_)
        if (!f->somIsA(zelmemo::somClass())) f->set_filedata(ev);
    int16_t rc = 0;
    for (ndx* x : indexes_.all) {
        rc = x->room_for_insert(ev);
        if (rc != 0) break;
        if (x->is_unique_key(ev)) {
            x->build_key(ev, indexes_.key);
            const size_t n = x->is_numeric_key(ev) ? 8 : x->get_key_length(ev);
            bool test = !update || std::memcmp(indexes_.key, x->get_active_key(ev), n) != 0;
            if (test) {
                int32_t exists = x->key_exists(ev, indexes_.key);
                if (exists < 0) {
                    rc = static_cast<int16_t>(-exists);
                    break;
                }
                if (exists == 1) {
                    rc = update ? fail(ev, 2100, "Updating record would create duplicate key")
                                : fail(ev, 1900, "Writing record would create duplicate key");
                    break;
                }
            }
        }
        if (!update) x->set_control_record(ev, current_record_);
    }
    if (rc != 0) std::memcpy(record_.get(), indexes_.saved_record.data(), length);
    return rc;
}

// After the write: every index inserts or replaces the record's key; the
// first failure is the write's result, the other indexes are still kept.
int16_t zeldbf::index_after_write(Environment* ev, bool update) {
    if (indexes_.busy) return 0;
    int16_t first = 0;
    for (ndx* x : indexes_.all) {
        int16_t rc = update ? x->update_key(ev, current_record_) : x->write_key(ev, current_record_);
        if (first == 0) first = rc;
    }
    return first;
}

// Pack renumbered the records: every index is rebuilt, whatever the
// production index flag says, and an empty table leaves empty trees.
int16_t zeldbf::index_after_pack(Environment* ev) {
    if (indexes_.all.empty()) return 0;
    return rebuild_indexes(ev);
}

void zeldbf::index_close(Environment* ev) {
    for (ndx* x : indexes_.all) x->close_index(ev);
    indexes_.release();
    index_count_ = 0;
}

int16_t zeldbf::index_step(Environment* ev, int direction, int32_t* record) {
    ndx* x = indexes_.active;
    if (!x) return 1;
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
