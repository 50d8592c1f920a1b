// What the index code needs of a table: its records and their fields. The
// table layer implements it (record_source_of); the index code reaches a
// table only through it and never sees the table's own header.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "zeldbf/frame.h"

namespace zel {

class zeldbf;
class zelfield;
class ndx;

class RecordSource {
public:
    virtual ~RecordSource() = default;
    // Records the header counts (deleted ones too).
    virtual int32_t record_count(Environment* ev) = 0;
    // Makes record `record` the current one, its fields loaded, as the
    // table's GoTo does (the table's indexes follow); 0 or the code.
    virtual int16_t go_to(Environment* ev, int32_t record) = 0;
    // Sequential loading for a rebuild: rewind positions before record 1,
    // each load_next then loads the next record into the fields without
    // moving the table's indexes. 0, a warning or a code.
    virtual int16_t rewind(Environment* ev) = 0;
    virtual int16_t load_next(Environment* ev) = 0;
    // The table's columns, by position (0-based) and by name.
    virtual int32_t field_count(Environment* ev) = 0;
    virtual zelfield* field_at(Environment* ev, int32_t position) = 0;
    virtual zelfield* field_named(Environment* ev, const char* name) = 0;
    // The language driver byte of the table's header.
    virtual unsigned char language_driver() = 0;
    // The indexes attached to the table (position 0 to count - 1).
    virtual int attached_count() = 0;
    virtual ndx* attached_at(int position) = 0;
    // Shared mode: other processes may change the files between steps.
    virtual bool shared() = 0;
    // The table holds the "indexes in flux" marker for its indexes, so an
    // index may hold back writes a kill would leave for the rebuild.
    virtual bool holds_marker() = 0;
    // The stored records, read past the fields: the record length, the
    // count the header gave when last read, and the bytes of record
    // `record` (1-based) into `buf` (record_length bytes; the bytes read, or
    // -1). The fields' data pointers lie in record_buffer() at the offsets
    // their columns have in a stored record.
    virtual size_t record_length() = 0;
    virtual uint32_t stored_record_count() = 0;
    virtual ssize_t read_stored(int32_t record, char* buf) = 0;
    virtual const char* record_buffer() = 0;
};

// The record source of `table`; defined by the table layer.
RecordSource& record_source_of(zeldbf& table);

}  // namespace zel
