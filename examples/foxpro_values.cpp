// Prints the I, Y, T and B values of a Visual FoxPro table:  zeldbf_foxpro_values prices.dbf
#include <zeldbf/cxx.hpp>

#include <iostream>

int main(int argc, char** argv) try {
    if (argc != 2) return std::cerr << "usage: zeldbf_foxpro_values TABLE.DBF\n", 2;
    auto table = zel::cxx::Table::open(argv[1], {.read_only = true});
    for (const zel::cxx::Record& r : table.records())
        std::cout << r.get<int64_t>("ID") << ' ' << r.get<std::string>("PRICE") << ' ' << r.get<std::string>("STAMP")
                  << ' ' << r.get<double>("RATIO") << '\n';
} catch (const zel::cxx::Error& e) {
    std::cerr << "error " << e.code() << ": " << e.what() << '\n';
    return 1;
}
