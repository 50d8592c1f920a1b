// Edits a table with a production index, for the interop checks:
//   mdx_edit TABLE append|update|pack|drop TAG
// append: 40 records; update: every third record gets new values in every
// field; pack: every fifth record deleted, then Pack; drop: drop_tag TAG.
// Exit status 0 when every step succeeded.
#include <zeldbf/zeldbf.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {
// A value for field `f` that depends on `seed`.
std::string value(zel::Environment& ev, zel::zelfield* f, int seed) {
    switch (f->get_type(&ev)) {
        case 'N': return std::to_string(seed * 37 % 101 - 50) + ".5";
        case 'D': return "19" + std::to_string(70 + seed % 29) + "0" + std::to_string(1 + seed % 9) + "1" +
                         std::to_string(seed % 10);
        case 'C': return "e" + std::to_string(seed * 7 % 23);
        default: return "";
    }
}

void put_all(zel::Environment& ev, zel::zeldbf& table, int seed) {
    for (int32_t i = 0; i < table._get_field_count(&ev); ++i) {
        zel::zelfield* f = table.field(&ev, i);
        std::string v = value(ev, f, seed + i);
        if (!v.empty()) f->put(&ev, v.c_str());
    }
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    zel::Environment ev;
    zel::zeldbf table;
    if (table.Open(&ev, argv[1]) != 0) {
        std::fprintf(stderr, "mdx_edit: %d %s\n", ev.error_code(), ev.error_message());
        return 1;
    }
    const std::string step = argv[2];
    int failures = 0;
    if (step == "append") {
        for (int i = 0; i < 40; ++i) {
            put_all(ev, table, i);
            failures += table.Write(&ev) != 0;
        }
    } else if (step == "update") {
        const int32_t count = table._get_record_count(&ev);
        for (int32_t r = 1; r <= count; r += 3) {
            failures += table.GoTo(&ev, r) != 0;
            put_all(ev, table, r * 5);
            failures += table.Update(&ev) != 0;
        }
    } else if (step == "pack") {
        const int32_t count = table._get_record_count(&ev);
        for (int32_t r = 1; r <= count; r += 5) {
            failures += table.GoTo(&ev, r) != 0;
            failures += table.Delete(&ev) != 0;
        }
        failures += table.Pack(&ev) != 0;
    } else if (step == "drop" && argc == 4) {
        failures += table.drop_tag(&ev, argv[3]) != 0;
    } else {
        return 2;
    }
    failures += table.Close(&ev) != 0;
    if (failures) std::fprintf(stderr, "mdx_edit: %d steps failed: %s\n", failures, ev.error_message());
    return failures ? 1 : 0;
}
