// TableFile: what a zeldbf holds of its DBF file, out of the public header.
//
// The open file itself, the position of the next record transfer, the
// read-ahead window over the record area, the counters that tell whether
// another object of the process wrote the file since the table last looked,
// the lock state of a writing operation, and the "indexes in flux" marker
// file (index_marker.cpp). Destroying it closes both files, which releases
// every lock held through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "index/record_source.h"
#include "table/index_set.h"
#include "io/file.h"
#include "zeldbf/table.h"

namespace zel {

// The table's side of RecordSource: each call goes to the table's own
// operations (record_source.cpp).
class zeldbf::TableRecords final : public RecordSource {
public:
    zeldbf* table = nullptr;  // set by zeldbf::record_source
    int32_t record_count(Environment* ev) override;
    int16_t go_to(Environment* ev, int32_t record) override;
    int16_t rewind(Environment* ev) override;
    int16_t load_next(Environment* ev) override;
    int32_t field_count(Environment* ev) override;
    zelfield* field_at(Environment* ev, int32_t position) override;
    zelfield* field_named(Environment* ev, const char* name) override;
    unsigned char language_driver() override;
    int attached_count() override;
    ndx* attached_at(int position) override;
    bool shared() override;
    bool holds_marker() override;
    size_t record_length() override;
    uint32_t stored_record_count() override;
    ssize_t read_stored(int32_t record, char* buf) override;
    const char* record_buffer() override;
};

}  // namespace zel

namespace zel::dbf {


class TableFile {
public:
    io::File handle;
    int64_t position = 0;  // file position of the next transfer
    // Read-ahead window over the record area, filled on sequential reads.
    std::unique_ptr<char[]> window;
    int64_t window_offset = 0;
    size_t window_len = 0;
    int64_t last_read_end = -1;
    uint64_t header_foreign_seen = 0;  // foreign writes when the count was last read
    uint64_t window_foreign_seen = 0;  // foreign writes when the window was filled
    bool memo_locked = false;          // lock_for_write locked the memo file too
    int16_t uncached_indexes = -1;     // indexes kept out of the block cache (shared mode)
    // The "indexes in flux" marker beside the table: open while this table
    // holds it. Other processes write it, so its reads never come from the
    // block cache.
    io::File marker;
    zeldbf::TableRecords records;
    TableFile() { marker.set_cached(false); }
};

// `path` when that file exists, else the file beside it whose name differs
// only in letter case (the index files a table names), else empty.
std::string file_in_any_case(const std::string& path);

}  // namespace zel::dbf

namespace zel {

// The table's small steps over its file state, inline where every record
// transfer passes.
inline int16_t zeldbf::follow_replacement(Environment* ev) {
    return file_->handle.replaced() || shared_ ? reopen_if_replaced(ev) : 0;
}
inline bool zeldbf::header_may_be_stale() const {
    return shared_ || file_->handle.foreign_writes() != file_->header_foreign_seen;
}
inline void zeldbf::drop_window() { file_->window_len = 0; }

}  // namespace zel
