// Fuzz target for MDX files: the input is a production index (file header,
// tag table, tag headers and node blocks) beside the fixed table of
// ndx_fuzz.h, whose production index flag is set. The table is opened
// read-only and every tag it could open is walked in key order both ways and
// searched; then it is opened for writing, every tag walked and searched,
// appended to, updated, deleted from, changed by a second table object that
// adds and drops a tag, given one more tag, checked, packed
// and checked again, and its first tag dropped; finally every tag of the
// file is walked without a table. Whatever the bytes, every operation must
// return; the sanitizers catch the rest.
#include <cstdint>
#include <string>
#include <vector>

#include "index_fuzz.h"

namespace {

// The names of the tags the table opened, in list order (an index list
// may change under the walks, so the names are taken first).
std::vector<std::string> tag_names(zel::Environment* ev, zel::zeldbf& t) {
    std::vector<std::string> names;
    for (int i = 0; i < t.index_count(); ++i)
        if (zel::ndx* x = t.index_at(i)) names.emplace_back(x->get_dosname(ev));
    return names;
}

// Every tag walked in key order and searched, then record order again.
void walk_all(zel::Environment* ev, zel::zeldbf& t, const uint8_t* data, size_t size) {
    for (const std::string& name : tag_names(ev, t))
        if (fuzz::walk_key_order(ev, t, name.c_str())) fuzz::search(ev, t, data, size);
    t.use_index(ev, "");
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
            const std::vector<std::string> names = tag_names(&ev, t);
            fuzz::edit_records(&ev, t, names.front().c_str(), memo_text);
            {
                // A second table object of the process changes the same
                // files and the tag table; the first follows it.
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
            // A new tag placed after whatever the file claims to hold.
            t.add_tag(&ev, "MORE", "NAME+CITY");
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
                    if (x.set_file_only(&ev, &file) == 0) fuzz::walk_tree_alone(&ev, x);
                    x.close_index(&ev);
                }
            }
            file.mclose(&ev);
        }
    }
    return 0;
}
