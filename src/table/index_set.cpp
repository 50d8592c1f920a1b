// The table's index state: its lifetime and small accessors.
#include "table/index_set.h"

#include "zeldbf/cdx.h"
#include "zeldbf/index.h"

namespace zel {

dbf::IndexSet::IndexSet() = default;
dbf::IndexSet::~IndexSet() { release(); }

// Whatever is freed is also cleared or nulled, so the destructor's call after an earlier release
// deletes nothing twice.
void dbf::IndexSet::release() {
    for (ndx* x : owned) delete x;
    for (list* c : cells) delete c;
    owned.clear();
    cells.clear();
    // Not deleted through this list: an attached index missing from owned outlives the table's
    // state.
    all.clear();
    active = nullptr;
    delete mdx_file;
    mdx_file = nullptr;
    delete cdx_file;
    cdx_file = nullptr;
}

// Drops only the choice of index; all of them stay attached.
void zeldbf::use_record_order() { indexes_.active = nullptr; }
ndx* zeldbf::active_index() const { return indexes_.active; }
mdxfile* zeldbf::production_index() const { return indexes_.mdx_file; }
cdxfile* zeldbf::structural_index() const { return indexes_.cdx_file; }
void zeldbf::index_write_failed() { indexes_.dirty = true; }

}  // namespace zel
