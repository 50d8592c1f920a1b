// IndexSet: what a zeldbf keeps of its indexes, out of the public header.
//
// The attached indexes in list order (and those the table created and
// frees), the list cells handed out, the active index, the production index
// file (MDX, or a FoxPro table's structural CDX), the state of a record's
// index steps, and the "indexes in flux" marker's state (index_marker.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zeldbf/table.h"

namespace zel {
class ndx;
class mdxfile;
class cdxfile;
}  // namespace zel

namespace zel::dbf {

struct IndexSet {
    IndexSet();
    ~IndexSet();
    void release();
    std::vector<ndx*> all;    // list order
    std::vector<ndx*> owned;  // created by this table
    std::vector<list*> cells;       // the index list handed out
    ndx* active = nullptr;
    mdxfile* mdx_file = nullptr;  // the production index, owned
    cdxfile* cdx_file = nullptr;  // a FoxPro table's structural CDX, owned
    int32_t mdx_handle = 0;
    bool busy = false;              // a rebuild reads the records: no steps
    int32_t placed = 0;             // record the active index was last placed on
    std::vector<char> saved_record;
    unsigned char key[256] = {};
    // An Update: the indexes whose only entry of a key the record gave up,
    // and those keys (kVacatedKeySize bytes apart), for index_hand_over.
    static constexpr size_t kVacatedKeySize = 256;
    std::vector<ndx*> vacated;
    std::vector<unsigned char> vacated_keys;
    // The "indexes in flux" marker beside the table (index_marker.cpp).
    bool marked = false;             // the marker names this table's indexes
    bool dirty = false;              // an index step failed: keep the marker
    bool repair_production = false;  // a stale marker: rebuild the tags at Open
    bool stale_read_only = false;    // a stale marker on a read-only open
    std::vector<std::string> stale;  // NDX files to rebuild when attached
    // Shared mode: this table opened an index step in the marker (its
    // first line says so until the step ends), and a repair after a
    // writer that died inside its step keeps the fields' values.
    bool step_open = false;
    bool keep_fields = false;
    // The tag table a stale marker logged before a drop_tag that did
    // not finish (tag count, then 32 bytes per descriptor), put back
    // at Open before the tags are read.
    std::vector<unsigned char> tag_log;
    // Files a stale marker named as made for a moment that were gone when
    // it was found: a CDX written anew that took its place (a first CDX
    // whose table header may not say so yet).
    std::vector<std::string> vanished;
    // A failed tag change whose logged table could not be put back: tag
    // changes and index writes are refused until the table is reopened.
    bool tags_unsettled = false;
    // The production index's tag count as this table last saw it, and the
    // writes other objects of the process had made to the file then.
    int16_t tags_seen = 0;
    uint64_t mdx_writes_seen = 0;
};

}  // namespace zel::dbf
