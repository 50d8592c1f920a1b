// Creates a table, appends 1,000 records, adds a tag and finds a key:
//   zeldbf_create_and_find NEW.DBF
#include <zeldbf/cxx.hpp>

#include <iostream>

using namespace std::chrono;

int main(int argc, char** argv) try {
    if (argc != 2) return std::cerr << "usage: zeldbf_create_and_find NEW.DBF\n", 2;
    // AMT is 10 wide with 2 decimals, which the largest value below, 1000 * 1000.01 = 1000010.00,
    // fills exactly.
    auto t = zel::cxx::Table::create(
        argv[1], {{"NAME", 'C', 20}, {"AMT", 'N', 10, 2}, {"BORN", 'D'}, {"OK", 'L'}, {"NOTE", 'M'}});
    // Record 998, the one searched for below, gets AMT 998009.98, BORN 2002-09-25 and OK true,
    // since 998 is even.
    for (int i = 1; i <= 1000; ++i)
        t.append({{"NAME", "name " + std::to_string(i)}, {"AMT", i * 1000.01},
                  {"BORN", sys_days(2000y / 1 / 1) + days(i)}, {"OK", i % 2 == 0}, {"NOTE", "memo " + std::to_string(i)}});
    t.add_tag("NAME", "NAME");
    // The search names the tag, so add_tag has to come first; an empty result skips the print.
    if (auto r = t.find("NAME", "name 998"))
        std::cout << "record " << r->number() << ": " << r->get<std::string>("AMT") << ' ' << r->get<std::string>("BORN")
                  << ' ' << r->get<bool>("OK") << ' ' << r->get<std::string>("NOTE") << '\n';
    std::cout << t.size() << " records\n";
} catch (const zel::cxx::Error& e) {
    std::cerr << "error " << e.code() << ": " << e.what() << '\n';
    return 1;
}
