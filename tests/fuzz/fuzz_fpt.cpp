// Fuzz target for FoxPro memo files (.fpt): the input is the memo file of a
// small fixed table whose records reference its blocks (every block near
// the start, the last ones, one past the end, the header's next free block,
// and one reference made of the input's last bytes). An odd input length
// makes the table a FoxPro 2 table (ten-digit references), an even one a
// Visual FoxPro table (4-byte references). The memos are read, rewritten,
// appended, packed and read again.
#include <string>
#include <vector>

#include "dbf_builder.h"
#include "fuzz_common.h"
#include "memo_fuzz.h"

namespace {

uint32_t be_at(const uint8_t* data, size_t size, size_t at, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | (at + i < size ? data[at + i] : 0);
    return v;
}

std::string reference(uint32_t block, bool vfp) {
    if (!vfp) {
        char digits[16];
        std::snprintf(digits, sizeof(digits), "%10u", block);
        return digits;
    }
    std::string r(4, '\0');
    for (int i = 0; i < 4; ++i) r[static_cast<size_t>(i)] = static_cast<char>(block >> (8 * i));
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::clear_work_dir();
    const bool vfp = size % 2 == 0;
    const std::string table_file = fuzz::path("t.dbf");
    fuzz::write_file(fuzz::path("t.fpt"), data, size);

    uint32_t block_size = be_at(data, size, 6, 2);
    if (block_size == 0) block_size = 64;
    const uint32_t blocks = static_cast<uint32_t>((size + block_size - 1) / block_size);
    const uint32_t first = (512 + block_size - 1) / block_size;
    std::vector<uint32_t> refs = {0};
    for (uint32_t b = first; b < first + 12 && b <= blocks + 1; ++b) refs.push_back(b);
    for (uint32_t b : {blocks - 1, blocks, blocks + 1, be_at(data, size, 0, 4), 1u}) refs.push_back(b);

    dbftest::Table table;
    table.version = vfp ? 0x30 : 0xF5;
    table.bytes_after_terminator = vfp ? 263 : 0;
    const int ref_length = vfp ? 4 : 10;
    table.fields = {{"NAME", 'C', 6}, {"NOTE", 'M', ref_length}, {"CNT", 'I', 4}, {"MORE", 'M', ref_length}};
    for (size_t i = 0; i < refs.size(); ++i)
        table.records.push_back({"r" + std::to_string(i), reference(refs[i], vfp), std::string("\x07\0\0\0", 4),
                                 reference(refs[(i + 1) % refs.size()], vfp)});
    std::string raw(static_cast<size_t>(ref_length), ' ');
    if (size >= raw.size()) raw.assign(reinterpret_cast<const char*>(data + size - raw.size()), raw.size());
    table.records.push_back({"raw", raw, std::string(4, '\0'), reference(0, vfp)});
    table.deleted = {false, true};
    std::vector<unsigned char> bytes = dbftest::build(table);
    fuzz::write_file(table_file, bytes.data(), bytes.size());

    std::string long_text(600, 'x');
    std::string binary(300, '\0');
    for (size_t i = 0; i < binary.size(); i += 3) binary[i] = static_cast<char>(i);
    {
        zel::Environment ev;
        zel::zeldbf t;
        t.Open(&ev, table_file.c_str());
        fuzz::walk(&ev, t);
        zel::zelfield* note = t.field_by_name(&ev, "NOTE");
        zel::zelfield* more = t.field_by_name(&ev, "MORE");
        std::string text;
        for (int32_t r = 1; r <= t._get_record_count(&ev) && note; ++r)
            if (t.GoTo(&ev, r) == 0) note->get_text(&ev, text);
        if (note && more) {
            if (t.GoTo(&ev, 2) == 0) {
                note->put_text(&ev, "short memo\r\n");
                t.Update(&ev);
            }
            if (t.GoTo(&ev, 3) == 0) {
                note->set_buffer(&ev, long_text.data());
                if (auto* m = dynamic_cast<zel::zelmemo*>(more))
                    m->set_buffer_bytes(&ev, binary.data(), static_cast<int32_t>(binary.size()));
                t.Write(&ev);
                t.Delete(&ev);
            }
        }
        t.Pack(&ev);
        fuzz::walk(&ev, t);
        fuzz::append_and_read_again(&ev, t, note, long_text, table_file, [](zel::zeldbf&) {});
    }
    return 0;
}
