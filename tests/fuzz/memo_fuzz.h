// The memo fuzz targets share this body: the input is a memo file, and a
// small fixed table beside it references blocks of that file (every block
// near the start, the last ones, one past the end, the header's next free
// block, and one reference whose ten bytes are the input's last ten bytes).
// The memos are read, rewritten, appended, packed and read again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbf_builder.h"
#include "fuzz_common.h"

namespace fuzz {

inline uint32_t le32_at(const uint8_t* data, size_t size, size_t at) {
    if (at + 4 > size) return 0;
    return static_cast<uint32_t>(data[at]) | (static_cast<uint32_t>(data[at + 1]) << 8) |
           (static_cast<uint32_t>(data[at + 2]) << 16) | (static_cast<uint32_t>(data[at + 3]) << 24);
}

// The block numbers the companion table's records reference.
inline std::vector<uint32_t> referenced_blocks(const uint8_t* data, size_t size, bool dbase_iv) {
    uint32_t block_size = 512;
    if (dbase_iv) {
        uint32_t claimed = le32_at(data, size, 20);
        if (claimed >= 8 && claimed <= 65536) block_size = claimed;
    }
    uint32_t blocks = static_cast<uint32_t>((size + block_size - 1) / block_size);
    const uint32_t first_blocks = blocks < 16 ? blocks : 16;
    std::vector<uint32_t> refs = {0};
    for (uint32_t b = 1; b <= first_blocks; ++b) refs.push_back(b);
    for (uint32_t b : {blocks - 1, blocks, blocks + 1, le32_at(data, size, 0)})
        if (b > first_blocks) refs.push_back(b);
    return refs;
}

// The last steps of every memo target: record 1 appended again with the
// memo `text` in `note` (when the table has it), the table closed, then
// opened again (set up by `prepare`) and walked.
template <class Prepare>
void append_and_read_again(zel::Environment* ev, zel::zeldbf& t, zel::zelfield* note, std::string& text,
                           const std::string& table_file, Prepare prepare) {
    if (note && t.GoTo(ev, 1) == 0) {
        note->set_buffer(ev, text.data());
        t.Write(ev);
    }
    t.Close(ev);
    zel::Environment again_ev;
    zel::zeldbf again;
    again.Open(&again_ev, table_file.c_str());
    prepare(again);
    walk(&again_ev, again);
    again.Close(&again_ev);
}

inline void run_memo_case(const uint8_t* data, size_t size, bool dbase_iv) {
    clear_work_dir();
    const std::string table_file = path("t.dbf");
    write_file(path("t.dbt"), data, size);

    dbftest::Table table;
    table.version = dbase_iv ? 0x8B : 0x83;
    table.fields = dbftest::schema("NAME C 6, NOTE M, DAYS N 4, MORE M");
    std::vector<uint32_t> refs = referenced_blocks(data, size, dbase_iv);
    for (size_t i = 0; i < refs.size(); ++i) {
        uint32_t other = refs[(i + 1) % refs.size()];
        table.records.push_back({"r" + std::to_string(i), std::to_string(refs[i]), "7",
                                 std::to_string(other)});
    }
    std::string raw_reference(10, ' ');
    if (size >= 10) raw_reference.assign(reinterpret_cast<const char*>(data + size - 10), 10);
    table.records.push_back({"raw", raw_reference, "1", "0"});
    table.deleted = {false, true};
    std::vector<unsigned char> bytes = dbftest::build(table);
    write_file(table_file, bytes.data(), bytes.size());

    // Texts of lengths around block boundaries; they outlive the tables.
    std::string short_text = "short memo\r\n";
    std::string long_text(600, 'x');
    std::string boundary_text(1023, 'y');  // its end mark straddles two blocks
    std::string binary(700, '\0');           // memo contents are bytes
    for (size_t i = 0; i < binary.size(); i += 3) binary[i] = static_cast<char>(i);
    bool length_includes_header = size % 2 == 1;
    {
        zel::Environment ev;
        zel::zeldbf t;
        t.Open(&ev, table_file.c_str());
        if (dbase_iv) t.set_memo_length_includes_header(length_includes_header);
        walk(&ev, t);
        zel::zelfield* note = t.field_by_name(&ev, "NOTE");
        zel::zelfield* more = t.field_by_name(&ev, "MORE");
        if (note && more) {
            if (t.GoTo(&ev, 1) == 0) {
                note->set_buffer(&ev, short_text.data());
                t.Update(&ev);
            }
            if (t.GoTo(&ev, 3) == 0) {
                note->set_buffer(&ev, long_text.data());
                more->set_buffer(&ev, boundary_text.data());
                t.Update(&ev);
                t.Delete(&ev);
            }
            if (t.GoTo(&ev, 4) == 0) {
                note->set_buffer(&ev, boundary_text.data());
                if (auto* memo = dynamic_cast<zel::zelmemo*>(more))
                    memo->set_buffer_bytes(&ev, binary.data(), static_cast<int32_t>(binary.size()));
                t.Write(&ev);
            }
        }
        zel::zeldbf other;  // a second object on the same files sees the pack
        other.Open(&ev, table_file.c_str());
        if (dbase_iv) other.set_memo_length_includes_header(length_includes_header);
        t.Pack(&ev);
        walk(&ev, t);
        walk(&ev, other);
        other.Close(&ev);
        append_and_read_again(&ev, t, note, long_text, table_file, [&](zel::zeldbf& again) {
            if (dbase_iv) again.set_memo_length_includes_header(length_includes_header);
        });
    }
}

}  // namespace fuzz
