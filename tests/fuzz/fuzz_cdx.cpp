// Fuzz target for FoxPro compound indexes (CDX): the input is the structural
// CDX of the FoxPro table of cdx_fuzz.h (tag directory, tag headers and
// nodes). The table is opened read-only and every tag it took up walked in
// key order both ways and searched, every change refused; then it is opened
// for writing: every tag walked, searched and checked, appended to, updated,
// deleted from, changed by a second table object that adds and drops a tag,
// given one more tag, packed, checked, its first tag dropped, and opened
// again and checked; finally every tag of the directory is walked without a
// table. Whatever the bytes, every operation must return; the sanitizers
// catch the rest.
#include <cstdint>
#include <string>
#include <vector>

#include "cdx_fuzz.h"
#include "index_fuzz.h"
#include "zeldbf/cdx.h"

namespace {

std::vector<std::string> tag_names(zel::Environment* ev, zel::zeldbf& t) {
    std::vector<std::string> names;
    for (int i = 0; i < t.index_count(); ++i)
        if (zel::ndx* x = t.index_at(i)) names.emplace_back(x->get_dosname(ev));
    return names;
}

void walk_all(zel::Environment* ev, zel::zeldbf& t, const uint8_t* data, size_t size) {
    for (const std::string& name : tag_names(ev, t))
        if (fuzz::walk_key_order(ev, t, name.c_str())) fuzz::search(ev, t, data, size);
    t.use_index(ev, "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<unsigned char> table_bytes = dbftest::build(fuzz::cdx_fuzz_table());
    fuzz::clear_work_dir();
    const std::string table_file = fuzz::path("t.dbf");
    const std::string index_file = fuzz::path("t.cdx");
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
            fuzz::check_indexes(&ev, t);
            const std::vector<std::string> names = tag_names(&ev, t);
            fuzz::edit_records(&ev, t, names.front().c_str(), memo_text);
            {
                // A second table object of the process changes the same
                // files and the tag directory; the first follows it.
                zel::Environment bev;
                zel::zeldbf b;
                b.Open(&bev, table_file.c_str());
                std::string other_text = "other";
                if (b.index_count() > 0) fuzz::edit_records(&bev, b, names.front().c_str(), other_text);
                b.add_tag(&bev, "OTHER", "CITY");
                walk_all(&ev, t, data, size);
                fuzz::edit_records(&ev, t, names.front().c_str(), memo_text);
                b.drop_tag(&bev, "OTHER");
                fuzz::edit_records(&ev, t, names.front().c_str(), memo_text);
                b.Close(&bev);
            }
            t.add_tag(&ev, "MORE", "NAME+CITY FOR AMOUNT > 3");
            walk_all(&ev, t, data, size);
            fuzz::check_indexes(&ev, t);
            t.Pack(&ev);
            walk_all(&ev, t, data, size);
            fuzz::check_indexes(&ev, t);
            t.drop_tag(&ev, names.front().c_str());
            fuzz::check_indexes(&ev, t);
        }
        t.Close(&ev);
    }
    {
        // Opened again after the writes: what they left is read back.
        zel::Environment ev;
        zel::zeldbf t;
        t.Open(&ev, table_file.c_str());
        if (t.index_count() > 0) {
            walk_all(&ev, t, data, size);
            fuzz::check_indexes(&ev, t);
        }
        t.Close(&ev);
    }
    {
        // Every tag of the input's directory alone, as the index tools
        // read it.
        fuzz::write_file(index_file, data, size);
        zel::Environment ev;
        zel::cdxfile file;
        file.set_read_only(true);
        if (file.open_file(&ev, index_file.c_str()) == 0) {
            const std::vector<zel::cdxfile::Tag> tags = file.tags();
            for (const zel::cdxfile::Tag& tag : tags) {
                zel::cdx x;
                if (x.open_file_only(&ev, &file, tag) == 0) fuzz::walk_tree_alone(&ev, x);
                x.close_index(&ev);
            }
        }
        file.mclose(&ev);
    }
    return 0;
}
