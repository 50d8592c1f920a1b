// Fuzz target for the table parser: the input is a DBF file. The table is
// opened read-only and walked; then opened for writing (with a second object
// on the same file), walked both ways, edited (Update, Delete, Undelete,
// Write), packed, closed, and opened again to read what was written. Whatever the bytes,
// every operation must return; the sanitizers catch the rest.
#include <cstdint>
#include <string>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::clear_work_dir();
    const std::string file = fuzz::path("t.dbf");
    fuzz::write_file(file, data, size);

    std::string memo_text = "memo text";  // outlives the tables that point at it
    {
        // Read-only: the walk works, every writing operation is refused.
        zel::Environment ev;
        zel::zeldbf t;
        t.set_read_only(true);
        t.Open(&ev, file.c_str());
        fuzz::walk(&ev, t);
        if (t.GoTo(&ev, 1) == 0) {
            fuzz::put_fields(&ev, t, memo_text.data());
            t.Update(&ev);
            t.Delete(&ev);
        }
        t.Write(&ev);
        t.Pack(&ev);
        t.Close(&ev);
    }
    {
        zel::Environment ev;
        zel::zeldbf t, other;
        // The input's length picks the access mode of the editing object.
        t.set_shared(size % 2 == 1);
        t.set_read_ahead(size % 4 < 2);
        t.Open(&ev, file.c_str());
        other.Open(&ev, file.c_str());  // a second object on the same file
        fuzz::walk(&ev, t);

        int32_t count = t._get_record_count(&ev);
        if (t.GoTo(&ev, 1) == 0) {
            fuzz::put_fields(&ev, t, memo_text.data());
            t.Update(&ev);
        }
        if (t.GoTo(&ev, 2) == 0) {
            t.Delete(&ev);
            t.Undelete(&ev);
            t.Delete(&ev);
        }
        if (count > 2 && t.GoTo(&ev, count) == 0) t.Delete(&ev);
        fuzz::put_fields(&ev, t, memo_text.data());
        t.Write(&ev);
        fuzz::walk(&ev, other);
        t.Pack(&ev);
        fuzz::walk(&ev, t);
        fuzz::walk(&ev, other);  // sees the packed table
        t.Close(&ev);
        other.Close(&ev);
        // Operations on a closed table only report that it is not open.
        t.Read(&ev);
        t.Update(&ev);
    }
    {
        zel::Environment ev;
        zel::zeldbf t;
        t.Open(&ev, file.c_str());
        fuzz::walk(&ev, t);
        t.Close(&ev);
    }
    return 0;
}
