// Fuzz target for MDX files: the input is a production index (file header,
// tag table, tag headers and node blocks) beside the fixed table of
// ndx_fuzz.h, whose production index flag is set. The table is opened
// read-only and every tag it could open is walked in key order both ways and
// searched; then it is opened for writing, every tag walked and searched,
// appended to, updated, deleted from, given one more tag, checked, packed
// and checked again, and its first tag dropped; finally every tag of the
// file is walked without a table. Whatever the bytes, every operation must
// return; the sanitizers catch the rest.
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
    static const std::string texts[] = {"",         "alpha",    "b",       "zzzz",  "   ",  "12.25",
                                        "-3",       "1e308",    "-1e308",  "nan",   "Bern", "20260315",
                                        "19000101", "gamma 3",  std::string(150, 'x'), std::string(320, '9')};
    for (const std::string& text : texts)
        if (t.find(ev, text.c_str()) == 0) fuzz::read_fields(ev, t);
    std::string raw(reinterpret_cast<const char*>(data), size < 120 ? size : 120);
    raw.resize(std::strlen(raw.c_str()));
    if (t.find(ev, raw.c_str()) == 0) fuzz::read_fields(ev, t);
}

// The names of the tags the table opened, in list order (an index list
// may change under the walks, so the names are taken first).
std::vector<std::string> tag_names(zel::Environment* ev, zel::zeldbf& t) {
    std::vector<std::string> names;
    for (int i = 0; i < t.index_count(); ++i)
        if (zel::ndx* x = t.index_at(i)) names.emplace_back(x->get_dosname(ev));
    return names;
}

// Key order forward from the first key, then back from the end; then back
// and forth from a record reached by GoTo; then the searches.
void walk_tag(zel::Environment* ev, zel::zeldbf& t, const std::string& name, const uint8_t* data, size_t size) {
    if (t.use_index(ev, name.c_str()) <= 0) return;
    int steps = 0;
    while (steps++ < kMaxSteps && t.Read(ev) == 0) fuzz::read_fields(ev, t);
    steps = 0;
    while (steps++ < kMaxSteps && t.Read_prev(ev) == 0) fuzz::read_fields(ev, t);
    if (t.GoTo(ev, fuzz::kNdxTableRecords / 2) == 0) {
        for (int i = 0; i < 8 && t.Read(ev) == 0; ++i) fuzz::read_fields(ev, t);
        for (int i = 0; i < 16 && t.Read_prev(ev) == 0; ++i) fuzz::read_fields(ev, t);
    }
    search(ev, t, data, size);
}

void walk_all(zel::Environment* ev, zel::zeldbf& t, const uint8_t* data, size_t size) {
    for (const std::string& name : tag_names(ev, t)) walk_tag(ev, t, name, data, size);
    t.use_index(ev, "");
}

void check_all(zel::Environment* ev, zel::zeldbf& t) {
    for (int i = 0; i < t.index_count(); ++i) {
        zel::ndx* x = t.index_at(i);
        if (!x || !x->ready()) continue;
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
    static const std::vector<unsigned char> table_bytes = [] {
        dbftest::Table table = fuzz::ndx_fuzz_table();
        table.production_flag = 1;
        return dbftest::build(table);
    }();
    fuzz::clear_work_dir();
    const std::string table_file = fuzz::path("t.dbf");
    const std::string index_file = fuzz::path("t.mdx");
    fuzz::write_file(table_file, table_bytes.data(), table_bytes.size());
    fuzz::write_file(index_file, data, size);
    {
        // Read-only: walks and searches work, every change is refused.
        zel::Environment ev;
        zel::zeldbf t;
        t.set_read_only(true);
        t.Open(&ev, table_file.c_str());
        if (t.index_count() > 0) {
            walk_all(&ev, t, data, size);
            if (t.GoTo(&ev, 1) == 0) t.Update(&ev);
            t.Write(&ev);
            t.add_tag(&ev, "MORE", "CITY");
            t.reindex(&ev);
        }
        t.Close(&ev);
    }
    std::string memo_text = "memo";
    {
        zel::Environment ev;
        zel::zeldbf t;
        t.Open(&ev, table_file.c_str());
        if (t.index_count() > 0) {
            walk_all(&ev, t, data, size);
            // Appends: new values, then a copy of record 1 (equal keys).
            fuzz::put_fields(&ev, t, memo_text.data());
            t.Write(&ev);
            if (t.GoTo(&ev, 1) == 0) t.Write(&ev);
            // Key changes of records found through a tag and by number.
            const std::vector<std::string> names = tag_names(&ev, t);
            if (t.use_index(&ev, names.front().c_str()) > 0 && t.find(&ev, "beta") == 0) {
                fuzz::put_fields(&ev, t, memo_text.data());
                t.Update(&ev);
            }
            t.use_index(&ev, "");
            for (int32_t r : {2, 7, fuzz::kNdxTableRecords}) {
                if (t.GoTo(&ev, r) != 0) continue;
                if (zel::zelfield* f = t.field(&ev, r % 6)) f->put(&ev, r % 2 ? "alpha" : "20270101");
                t.Update(&ev);
            }
            if (t.GoTo(&ev, 5) == 0) t.Delete(&ev);
            // A new tag placed after whatever the file claims to hold.
            t.add_tag(&ev, "MORE", "NAME+CITY");
            walk_all(&ev, t, data, size);
            check_all(&ev, t);
            t.Pack(&ev);
            walk_all(&ev, t, data, size);
            check_all(&ev, t);
            t.drop_tag(&ev, names.front().c_str());
            check_all(&ev, t);
        }
        t.Close(&ev);
    }
    {
        // Every tag of the file alone, as the index tools read it; the
        // input again, as the walks above may have changed the file.
        fuzz::write_file(index_file, data, size);
        zel::Environment ev;
        zel::mdxfile file;
        file.set_read_only(true);
        if (file.mopen(&ev, index_file.c_str()) == 0) {
            file.read_anchor(&ev, nullptr);
            if (file.check_header(&ev) == 0) {
                const int16_t count = file.get_tag_count(&ev);
                for (int16_t slot = 0; slot < count; ++slot) {
                    zel::mdx x;
                    x.set_tag_pos(&ev, slot);
                    if (x.set_file_only(&ev, &file) == 0) {
                        int left = 4 * kMaxSteps;
                        x.walk(&ev, visit, &left);
                        std::string report;
                        fuzz::consume_value(x.check(&ev, nullptr, &report));
                    }
                    x.close_index(&ev);
                }
            }
            file.mclose(&ev);
        }
    }
    return 0;
}
