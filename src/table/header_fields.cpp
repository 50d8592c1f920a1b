// zeldbf: the header image's fields as a typed view.
#include "io/coding.h"
#include "table/dbf_format.h"
#include "zeldbf/table.h"

namespace zel {

TableHeader zeldbf::header_fields() const {
    TableHeader h{};
    h.version = header_[dbf::kVersion];
    h.month = header_[dbf::kMonth];
    h.day = header_[dbf::kDay];
    // Three zero bytes carry no date: year, month and day stay 0.
    const bool dated = header_[dbf::kYear] != 0 || h.month != 0 || h.day != 0;
    h.year = dated ? dbf::year_of_byte(header_[dbf::kYear]) : 0;
    h.record_count = io::decode_u32(header_ + dbf::kRecordCount);
    h.header_length = io::decode_u16(header_ + dbf::kHeaderLength);
    h.record_length = io::decode_u16(header_ + dbf::kRecordLength);
    h.production_index = header_[dbf::kProductionIndex] != 0;
    h.language_driver = header_[dbf::kLanguageDriver];
    return h;
}

// Changes only the header image; nothing is written to the file here.
void zeldbf::set_production_index_flag(bool on) { header_[dbf::kProductionIndex] = on ? 1 : 0; }

void zeldbf::set_language_driver(unsigned char id) { header_[dbf::kLanguageDriver] = id; }

}  // namespace zel
