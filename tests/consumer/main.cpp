// Prints the version of the headers and the number of records of a table:
//   consumer TABLE.DBF
#include <zeldbf/version.h>
#include <zeldbf/zeldbf.h>

#include <cstdio>

static_assert(ZELDBF_VERSION_MAJOR >= 0 && ZELDBF_VERSION_MINOR >= 0 && ZELDBF_VERSION_PATCH >= 0);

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
    int read = 0;
    while (table.Read(&ev) == 0) ++read;
    std::printf("zeldbf %s (%d.%d.%d): %d records read\n", ZELDBF_VERSION, ZELDBF_VERSION_MAJOR, ZELDBF_VERSION_MINOR,
                ZELDBF_VERSION_PATCH, read);
    return table.Close(&ev) == 0 ? 0 : 1;
}
