// Fuzz target for MDX files: the input is a production index (file header,
// tag table, tag headers and node blocks) beside the fixed table of
// ndx_fuzz.h, whose production index flag is set. The table is opened
// read-only and every tag it could open is walked in key order both ways and
// searched; then it is opened for writing, every tag walked, searched and
// checked, appended to, updated, deleted from, changed by a second table
// object that adds and drops a tag, given one more tag, checked, packed and
// checked again, and its first tag dropped; then opened again and checked
// (index_fuzz.h, run_tag_file); finally every tag of the file is walked
// without a table. Whatever the bytes, every operation must return; the
// sanitizers catch the rest.
#include <cstdint>
#include <string>
#include <vector>

#include "index_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<unsigned char> table_bytes = [] {
        dbftest::Table table = fuzz::ndx_fuzz_table();
        table.production_flag = 1;
        return dbftest::build(table);
    }();
    fuzz::run_tag_file(data, size, table_bytes, "t.mdx", "NAME+CITY");
    {
        // Every tag of the file alone, as the index tools read it.
        const std::string index_file = fuzz::path("t.mdx");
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
