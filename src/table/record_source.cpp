// zeldbf: the table as the index code sees it.
#include "index/record_source.h"

#include "table/table_file.h"
#include "zeldbf/table.h"

namespace zel {

RecordSource& zeldbf::record_source() {
    // The adapter is kept in file_ and pointed at this table on each call, so the returned
    // reference lasts no longer than file_ does.
    file_->records.table = this;
    return file_->records;
}

RecordSource& record_source_of(zeldbf& table) { return table.record_source(); }

int32_t zeldbf::TableRecords::record_count(Environment* ev) { return table->_get_record_count(ev); }
int16_t zeldbf::TableRecords::go_to(Environment* ev, int32_t record) { return table->GoTo(ev, record); }
// Only sets the position and reads nothing; each load_next then reads one record and moves on,
// deleted ones included.
int16_t zeldbf::TableRecords::rewind(Environment* ev) { return table->goto_rec(ev, 1); }
// Callers must stop by count: after the last record, a lone 0x1A end mark would load as a record
// padded with blanks.
int16_t zeldbf::TableRecords::load_next(Environment* ev) { return table->read_rec(ev); }
int32_t zeldbf::TableRecords::field_count(Environment* ev) { return table->_get_field_count(ev); }
zelfield* zeldbf::TableRecords::field_at(Environment* ev, int32_t position) { return table->field(ev, position); }
zelfield* zeldbf::TableRecords::field_named(Environment* ev, const char* name) { return table->field_by_name(ev, name); }
unsigned char zeldbf::TableRecords::language_driver() { return table->header_fields().language_driver; }
int zeldbf::TableRecords::attached_count() { return table->index_count(); }
ndx* zeldbf::TableRecords::attached_at(int position) { return table->index_at(position); }
bool zeldbf::TableRecords::shared() { return table->shared_; }
bool zeldbf::TableRecords::holds_marker() { return table->indexes_.marked; }
size_t zeldbf::TableRecords::record_length() { return table->record_length(); }
uint32_t zeldbf::TableRecords::stored_record_count() { return table->header_record_count(); }
ssize_t zeldbf::TableRecords::read_stored(int32_t record, char* buf) {
    // Leaves the record buffer, the fields and the file position alone, so a scan in progress is
    // undisturbed. Unlike read_rec, a short read is returned as is, without blank padding.
    return table->read_record_bytes(table->record_offset(record), buf, table->record_length());
}
const char* zeldbf::TableRecords::record_buffer() { return table->record_.get(); }

}  // namespace zel
