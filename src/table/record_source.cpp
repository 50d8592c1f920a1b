// zeldbf: the table as the index code sees it.
#include "index/record_source.h"

#include "table/table_file.h"
#include "zeldbf/table.h"

namespace zel {

RecordSource& zeldbf::record_source() {
    file_->records.table = this;
    return file_->records;
}

RecordSource& record_source_of(zeldbf& table) { return table.record_source(); }

namespace dbf {

int32_t TableRecords::record_count(Environment* ev) { return table->_get_record_count(ev); }
int16_t TableRecords::go_to(Environment* ev, int32_t record) { return table->GoTo(ev, record); }
int16_t TableRecords::rewind(Environment* ev) { return table->goto_rec(ev, 1); }
int16_t TableRecords::load_next(Environment* ev) { return table->read_rec(ev); }
int32_t TableRecords::field_count(Environment* ev) { return table->_get_field_count(ev); }
zelfield* TableRecords::field_at(Environment* ev, int32_t position) { return table->field(ev, position); }
zelfield* TableRecords::field_named(Environment* ev, const char* name) { return table->field_by_name(ev, name); }
unsigned char TableRecords::language_driver() { return table->header_fields().language_driver; }
int TableRecords::attached_count() { return table->index_count(); }
ndx* TableRecords::attached_at(int position) { return table->index_at(position); }

}  // namespace dbf
}  // namespace zel
