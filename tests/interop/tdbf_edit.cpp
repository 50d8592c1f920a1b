// Changes a table that TDbf wrote (NAME C 20, CITY C 10, AMT N 10.2,
// UID C 8, with its production MDX) through the library, for the TDbf
// interop check:
//   tdbf_edit TABLE APPENDS
// appends APPENDS records, gives every seventh record of the table new
// NAME, CITY and AMT values (every index must then pass its check), deletes
// every eleventh and packs. New CITY and UID values are unique, as the
// table's unique tags need. Exit status 0 when every step succeeded.
#include <zeldbf/zeldbf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
int failures = 0;

void put(zel::Environment& ev, zel::zeldbf& table, const char* field, const char* value) {
    for (int32_t i = 0; i < table._get_field_count(&ev); ++i) {
        zel::zelfield* f = table.field(&ev, i);
        if (std::strcmp(f->get_name(&ev), field) == 0) {
            f->put(&ev, value);
            return;
        }
    }
    ++failures;
}

void check(zel::Environment& ev, int16_t rc, const char* what, int32_t n) {
    if (rc == 0) return;
    if (++failures <= 5) std::fprintf(stderr, "tdbf_edit: %s %d: %d %s\n", what, n, rc, ev.error_message());
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    zel::Environment ev;
    zel::zeldbf table;
    if (table.Open(&ev, argv[1]) != 0) {
        std::fprintf(stderr, "tdbf_edit: %d %s\n", ev.error_code(), ev.error_message());
        return 1;
    }
    const int appends = std::atoi(argv[2]);
    const int32_t old_count = table._get_record_count(&ev);
    char text[32];
    for (int i = 1; i <= appends; ++i) {
        std::snprintf(text, sizeof text, "A%05d", (i * 37) % 10007);
        put(ev, table, "NAME", text);
        std::snprintf(text, sizeof text, "A%05d", i);
        put(ev, table, "CITY", text);
        std::snprintf(text, sizeof text, "%.2f", ((i * 13) % 3000) / 4.0 - 200);
        put(ev, table, "AMT", text);
        std::snprintf(text, sizeof text, "V%06d", i);
        put(ev, table, "UID", text);
        check(ev, table.Write(&ev), "append", i);
    }
    for (int32_t r = 1; r <= old_count; r += 7) {
        check(ev, table.GoTo(&ev, r), "goto", r);
        std::snprintf(text, sizeof text, "M%05d", (r * 101) % 9973);
        put(ev, table, "NAME", text);
        std::snprintf(text, sizeof text, "B%05d", r);
        put(ev, table, "CITY", text);
        std::snprintf(text, sizeof text, "%.2f", (r % 500) * 1.25 - 300);
        put(ev, table, "AMT", text);
        check(ev, table.Update(&ev), "update", r);
    }
    // Right after the key updates (before the pack rebuilds anything), every
    // tag holds every record, or for a unique tag the first of each key.
    for (int i = 0; i < table.index_count(); ++i) {
        std::string report;
        if (table.index_at(i)->check(&ev, &table, &report)) continue;
        if (++failures <= 5)
            std::fprintf(stderr, "tdbf_edit: after the updates, tag %s: %s\n", table.index_at(i)->get_dosname(&ev),
                         report.c_str());
    }
    const int32_t count = table._get_record_count(&ev);
    for (int32_t r = 1; r <= count; r += 11) {
        check(ev, table.GoTo(&ev, r), "goto", r);
        check(ev, table.Delete(&ev), "delete", r);
    }
    check(ev, table.Pack(&ev), "pack", 0);
    check(ev, table.Close(&ev), "close", 0);
    return failures ? 1 : 0;
}
