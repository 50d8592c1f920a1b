// Fuzz target for FoxPro compound indexes (CDX): the input is the structural
// CDX of the FoxPro table of cdx_fuzz.h (tag directory, tag headers and
// nodes). The table is opened read-only and every tag it took up walked in
// key order both ways and searched, every change refused; then it is opened
// for writing: every tag walked, searched and checked, appended to, updated,
// deleted from, changed by a second table object that adds and drops a tag,
// given one more tag, packed, checked, its first tag dropped, and opened
// again and checked (index_fuzz.h, run_tag_file); finally every tag of the
// directory is walked without a table. Whatever the bytes, every operation
// must return; the sanitizers catch the rest.
#include <cstdint>
#include <string>
#include <vector>

#include "cdx_fuzz.h"
#include "index_fuzz.h"
#include "zeldbf/cdx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<unsigned char> table_bytes = dbftest::build(fuzz::cdx_fuzz_table());
    fuzz::run_tag_file(data, size, table_bytes, "t.cdx", "NAME+CITY FOR AMOUNT > 3");
    {
        // Every tag of the input's directory alone, as the index tools
        // read it.
        const std::string index_file = fuzz::path("t.cdx");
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
