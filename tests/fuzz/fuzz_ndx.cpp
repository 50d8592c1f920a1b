// Fuzz target for NDX files: the input is an index file (anchor and node
// blocks) over the fixed table of ndx_fuzz.h. The index is attached read-only
// and searched and walked in key order both ways; then attached for writing,
// searched, walked, appended to, updated, deleted from, checked, packed and
// checked again; and finally its tree is walked without a table. Whatever the
// bytes, every operation must return; the sanitizers catch the rest.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "ndx_fuzz.h"

namespace {

constexpr int kMaxSteps = 512;

// Search texts: prefixes, texts longer than any key, numbers whose "%f" text
// is hundreds of characters, dates, and the input's own first bytes.
void search(zel::Environment* ev, zel::zeldbf& t, const uint8_t* data, size_t size) {
    static const std::string texts[] = {"",         "alpha",  "b",        "zzzz",       "   ",
                                        "12.25",    "-3",     "1e308",    "-1e308",     "nan",
                                        "20260315", "19000101", "gamma 3", std::string(150, 'x'),
                                        std::string(320, '9')};
    for (const std::string& text : texts)
        if (t.find(ev, text.c_str()) == 0) fuzz::read_fields(ev, t);
    std::string raw(reinterpret_cast<const char*>(data), size < 120 ? size : 120);
    raw.resize(std::strlen(raw.c_str()));
    if (t.find(ev, raw.c_str()) == 0) fuzz::read_fields(ev, t);
}

// Key order forward from the first key, then back from the end; then back
// and forth from a record reached by GoTo.
void walk_index(zel::Environment* ev, zel::zeldbf& t, const char* name) {
    if (t.use_index(ev, name) <= 0) return;
    int steps = 0;
    while (steps++ < kMaxSteps && t.Read(ev) == 0) fuzz::read_fields(ev, t);
    steps = 0;
    while (steps++ < kMaxSteps && t.Read_prev(ev) == 0) fuzz::read_fields(ev, t);
    if (t.GoTo(ev, fuzz::kNdxTableRecords / 2) == 0) {
        for (int i = 0; i < 8 && t.Read(ev) == 0; ++i) fuzz::read_fields(ev, t);
        for (int i = 0; i < 16 && t.Read_prev(ev) == 0; ++i) fuzz::read_fields(ev, t);
    }
}

void check(zel::Environment* ev, zel::zeldbf& t) {
    if (zel::ndx* x = t.index_at(0)) {
        std::string report;
        fuzz::consume_value(x->check(ev, &t, &report));
        fuzz::consume(report.c_str());
    }
}

bool visit(void* ctx, const unsigned char* key, int32_t record) {
    int* left = static_cast<int*>(ctx);
    fuzz::consume_value(static_cast<long>(key[0]) + record);
    return --*left > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<unsigned char> table_bytes = dbftest::build(fuzz::ndx_fuzz_table());
    fuzz::clear_work_dir();
    const std::string table_file = fuzz::path("t.dbf");
    const std::string index_file = fuzz::path("i.ndx");
    fuzz::write_file(table_file, table_bytes.data(), table_bytes.size());
    fuzz::write_file(index_file, data, size);
    {
        // Read-only: searches and walks work, every change is refused.
        zel::Environment ev;
        zel::zeldbf t;
        t.set_read_only(true);
        t.Open(&ev, table_file.c_str());
        if (t.attach_index(&ev, index_file.c_str()) == 0) {
            walk_index(&ev, t, index_file.c_str());
            search(&ev, t, data, size);
            if (t.GoTo(&ev, 1) == 0) t.Update(&ev);
            t.Write(&ev);
            t.reindex(&ev);
        }
        t.Close(&ev);
    }
    std::string memo_text = "memo";
    {
        zel::Environment ev;
        zel::zeldbf t;
        t.Open(&ev, table_file.c_str());
        if (t.attach_index(&ev, index_file.c_str()) == 0) {
            walk_index(&ev, t, index_file.c_str());
            search(&ev, t, data, size);
            // Appends: new values, then a copy of record 1 (equal keys).
            fuzz::put_fields(&ev, t, memo_text.data());
            t.Write(&ev);
            if (t.GoTo(&ev, 1) == 0) t.Write(&ev);
            // Key changes of records found through the index and by number.
            if (t.find(&ev, "beta") == 0) {
                fuzz::put_fields(&ev, t, memo_text.data());
                t.Update(&ev);
            }
            for (int32_t r : {2, 7, fuzz::kNdxTableRecords}) {
                if (t.GoTo(&ev, r) != 0) continue;
                if (zel::zelfield* f = t.field(&ev, r % 6)) f->put(&ev, r % 2 ? "alpha" : "20270101");
                t.Update(&ev);
            }
            if (t.GoTo(&ev, 5) == 0) t.Delete(&ev);
            walk_index(&ev, t, index_file.c_str());
            check(&ev, t);
            t.Pack(&ev);
            walk_index(&ev, t, index_file.c_str());
            check(&ev, t);
        }
        t.Close(&ev);
    }
    {
        // The tree alone, as the index tools read it.
        zel::Environment ev;
        zel::ndxfile file;
        file.set_read_only(true);
        if (file.mopen(&ev, index_file.c_str()) == 0) {
            zel::ndx x;
            if (x.set_file_only(&ev, &file) == 0) {
                int left = 4 * kMaxSteps;
                x.walk(&ev, visit, &left);
                std::string report;
                fuzz::consume_value(x.check(&ev, nullptr, &report));
            }
            x.close_index(&ev);
        }
    }
    return 0;
}
