// Opens a table, walks it, changes a value, appends a record, deletes one and
// packs. Run it on a copy: it changes the file.
//   zeldbf_example people.dbf
#include <zeldbf/zeldbf.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s TABLE.DBF\n", argv[0]);
        return 2;
    }
    zel::Environment ev;
    zel::zeldbf table;
    if (table.Open(&ev, argv[1]) != 0) {
        std::fprintf(stderr, "open failed: %d %s\n", ev.error_code(), ev.error_message());
        return 1;
    }
    auto* name = table.field_by_name(&ev, "name");
    auto* age = static_cast<zel::zelnumeric*>(table.field_by_name(&ev, "age"));
    if (!name || !age) {
        std::fprintf(stderr, "the table needs the fields NAME (C) and AGE (N)\n");
        table.Close(&ev);
        return 1;
    }

    // Walk forwards: Read returns 1100 at the end.
    while (table.Read(&ev) == 0)
        std::printf("%d %s %d\n", table._get_current_record(&ev), name->get(&ev), age->get_long(&ev));

    // Change a value of record 1 and write it back.
    table.GoTo(&ev, 1);
    age->put_long(&ev, age->get_long(&ev) + 1);
    table.Update(&ev);

    // Append: a blank record, then the values; they become the new last record.
    table.blank_record(&ev);
    name->put(&ev, "Zoe");
    if (age->put(&ev, "33") != 0) std::fprintf(stderr, "%s\n", ev.error_message());
    if (table.Write(&ev) != 0) std::fprintf(stderr, "append failed: %s\n", ev.error_message());

    // Delete record 2, then pack the table.
    table.GoTo(&ev, 2);
    table.Delete(&ev);
    table.Pack(&ev);
    std::printf("records after pack: %d\n", table._get_record_count(&ev));
    table.Close(&ev);
    return 0;
}
