// Edits a table with one attached NDX index, for the interop checks:
//   ndx_edit TABLE INDEX KEYFIELD
// appends 40 records, changes the key of every third record, deletes every
// fifth and packs. Exit status 0 when every step succeeded.
#include <zeldbf/zeldbf.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    zel::Environment ev;
    zel::zeldbf table;
    if (table.Open(&ev, argv[1]) != 0 || table.attach_index(&ev, argv[2]) != 0) {
        std::fprintf(stderr, "ndx_edit: %d %s\n", ev.error_code(), ev.error_message());
        return 1;
    }
    zel::zelfield* key = table.field_by_name(&ev, argv[3]);
    if (!key) return 1;
    const bool numeric = key->get_type(&ev) == 'N';
    int failures = 0;
    for (int i = 0; i < 40; ++i) {
        std::string v = numeric ? std::to_string(500 + i * 7 % 13) : std::string("k").append(std::to_string(i * 7 % 13));
        key->put(&ev, v.c_str());
        failures += table.Write(&ev) != 0;
    }
    const int32_t count = table._get_record_count(&ev);
    for (int32_t r = 1; r <= count; r += 3) {
        failures += table.GoTo(&ev, r) != 0;
        std::string v = numeric ? std::to_string(r * 3 % 17) : std::string("u").append(std::to_string(r % 11));
        key->put(&ev, v.c_str());
        failures += table.Update(&ev) != 0;
    }
    for (int32_t r = 1; r <= count; r += 5) {
        failures += table.GoTo(&ev, r) != 0;
        failures += table.Delete(&ev) != 0;
    }
    failures += table.Pack(&ev) != 0;
    failures += table.Close(&ev) != 0;
    if (failures) std::fprintf(stderr, "ndx_edit: %d steps failed: %s\n", failures, ev.error_message());
    return failures ? 1 : 0;
}
