// Fuzz target for Clipper NTX files: the input is an index file (header and
// pages) over the fixed table of ndx_fuzz.h. The index is attached read-only
// and searched and walked in key order both ways; then attached for writing,
// searched, walked, appended to, updated, deleted from, checked, changed by
// a second table object and walked and changed again, packed and checked
// again; and finally its tree is walked without a table. Whatever the
// bytes, every operation must return; the sanitizers catch the rest.
#include <cstdint>
#include <string>
#include <vector>

#include "index_fuzz.h"
#include "zeldbf/ntx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<unsigned char> table_bytes = dbftest::build(fuzz::ndx_fuzz_table());
    fuzz::clear_work_dir();
    const std::string table_file = fuzz::path("t.dbf");
    const std::string index_file = fuzz::path("i.ntx");
    fuzz::write_file(table_file, table_bytes.data(), table_bytes.size());
    fuzz::write_file(index_file, data, size);
    {
        // Read-only: searches and walks work, every change is refused.
        zel::Environment ev;
        zel::zeldbf t;
        t.set_read_only(true);
        t.Open(&ev, table_file.c_str());
        if (t.attach_index(&ev, index_file.c_str()) == 0) {
            fuzz::walk_key_order(&ev, t, index_file.c_str());
            fuzz::search(&ev, t, data, size);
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
            fuzz::walk_key_order(&ev, t, index_file.c_str());
            fuzz::search(&ev, t, data, size);
            fuzz::edit_records(&ev, t, index_file.c_str(), memo_text);
            fuzz::walk_key_order(&ev, t, index_file.c_str());
            fuzz::check_indexes(&ev, t);
            {
                // A second table object of the process writes the same
                // files; the first follows what it did to the tree.
                zel::Environment bev;
                zel::zeldbf b;
                b.Open(&bev, table_file.c_str());
                if (b.attach_index(&bev, index_file.c_str()) == 0) {
                    std::string other_text = "other";
                    fuzz::edit_records(&bev, b, index_file.c_str(), other_text);
                    fuzz::walk_key_order(&ev, t, index_file.c_str());
                    fuzz::edit_records(&ev, t, index_file.c_str(), memo_text);
                    fuzz::check_indexes(&ev, t);
                }
                b.Close(&bev);
            }
            t.Pack(&ev);
            fuzz::walk_key_order(&ev, t, index_file.c_str());
            fuzz::check_indexes(&ev, t);
        }
        t.Close(&ev);
    }
    {
        // The tree alone, as the index tools read it.
        zel::Environment ev;
        zel::ntxfile file;
        file.set_read_only(true);
        if (file.mopen(&ev, index_file.c_str()) == 0) {
            zel::ntx x;
            if (x.set_file_only(&ev, &file) == 0) fuzz::walk_tree_alone(&ev, x);
            x.close_index(&ev);
        }
    }
    return 0;
}
