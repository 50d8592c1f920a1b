// Prints two fields of every record:  zeldbf_walk people.dbf NAME AGE
#include <zeldbf/cxx.hpp>

#include <iostream>

int main(int argc, char** argv) try {
    // The comma operator prints the usage, then yields 2 as the exit code; 1 is kept for library
    // errors.
    if (argc != 4) return std::cerr << "usage: zeldbf_walk TABLE.DBF FIELD FIELD\n", 2;
    auto table = zel::cxx::Table::open(argv[1], {.read_only = true});
    for (const zel::cxx::Record& r : table.records())
        std::cout << r.number() << ' ' << r.get<std::string>(argv[2]) << ' ' << r.get<std::string>(argv[3]) << '\n';
} catch (const zel::cxx::Error& e) {
    // Rows printed before the error stay on standard output.
    std::cerr << "error " << e.code() << ": " << e.what() << '\n';
    return 1;
}
