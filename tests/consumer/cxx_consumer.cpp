// A program written against zel::cxx (zeldbf/cxx.hpp) as an application
// would write it:
//   cxx_consumer write DIR    creates DIR/cxx.dbf, fills and checks it
//   cxx_consumer read TABLE   prints every record of a Visual FoxPro table
//                             with the columns MAYBE (I, nullable), ID (I),
//                             PRICE (Y), RATIO (B), STAMP (T), NAME (C)
// Exit status 0 when every check holds; tests/interop/cxx_interop.py reads
// the written table with dbfread and compares the printed values.
#include <zeldbf/cxx.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Counts failed checks over the whole run; write turns a nonzero count into exit status 1.
int failures = 0;

// A failed check is printed and counted but does not stop the run, so one run reports each check
// that fails.
void expect(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "cxx_consumer: %s\n", what.c_str());
        ++failures;
    }
}

// The values of record i (0-based) of the written table.
std::string name_of(int i) {
    std::string digits = std::to_string(i);
    // Pads to three digits so that text order matches number order up to 999: 7 gives "name 007",
    // which sorts before "name 010". The size test keeps the unsigned subtraction from wrapping
    // once there are more than three digits.
    return "name " + std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits;
}
double amount_of(int i) { return i * 1000.01; }
// Needs 64 bits and fills the 12 places of QTY exactly: i = 999 gives 100007911081.
int64_t quantity_of(int i) { return 100000000000 + int64_t(i) * 7919; }
zel::cxx::Date born_of(int i) {
    // Adding days to a sys_days carries over months and leap years: i = 60 gives 2000-03-01.
    return zel::cxx::Date{std::chrono::sys_days(std::chrono::year{2000} / 1 / 1) + std::chrono::days(i)};
}

int write(const std::string& dir) {
    using zel::cxx::Table;
    Table t = Table::create(dir + "/cxx.dbf", {{"NAME", 'C', 20}, {"AMT", 'N', 12, 2}, {"QTY", 'N', 12},
                                                {"BORN", 'D'}, {"OK", 'L'}, {"NOTE", 'M'}});
    for (int i = 0; i < 1000; ++i) {
        uint32_t n = t.append({{"NAME", name_of(i)}, {"AMT", amount_of(i)}, {"QTY", quantity_of(i)},
                               {"BORN", born_of(i)}, {"OK", i % 3 == 0}, {"NOTE", "memo of " + name_of(i)}});
        expect(n == uint32_t(i + 1), "append returned " + std::to_string(n));
    }
    // Record 1001 gets only a NAME; the loop below checks that its other columns read as blank.
    t.append({{"NAME", "partly"}});
    for (const zel::cxx::Record& r : t.records()) {
        // Record numbers start at 1 and i at 0, so i == 1000 is the partly given record.
        const int i = int(r.number()) - 1;
        if (i == 1000) {
            // The same blank AMT reads as nullopt through optional and as 0.0 through plain
            // double.
            expect(r.get<std::optional<double>>("AMT") == std::nullopt && r.get<double>("AMT") == 0.0 &&
                       !r.get<std::optional<zel::cxx::Date>>("BORN") && !r.get<std::optional<bool>>("OK") &&
                       r.get<std::string>("NOTE").empty(),
                   "the partly given record is not blank");
            continue;
        }
        expect(r.get<std::string>("NAME") == name_of(i), "NAME of record " + std::to_string(i + 1));
        // The column keeps two decimals while the product is a binary double, so a difference
        // below half a cent is accepted.
        expect(r.get<double>("AMT") == amount_of(i) || std::abs(r.get<double>("AMT") - amount_of(i)) < 0.005,
               "AMT of record " + std::to_string(i + 1));
        expect(r.get<std::string>("AMT") == [&] {
            char text[32];
            std::snprintf(text, sizeof text, "%.2f", amount_of(i));
            return std::string(text);
        }(), "AMT text of record " + std::to_string(i + 1));
        expect(r.get<int64_t>("QTY") == quantity_of(i), "QTY of record " + std::to_string(i + 1));
        expect(r.get<zel::cxx::Date>("BORN") == born_of(i), "BORN of record " + std::to_string(i + 1));
        expect(r.get<bool>("OK") == (i % 3 == 0), "OK of record " + std::to_string(i + 1));
        expect(r.get<std::string>("NOTE") == "memo of " + name_of(i), "NOTE of record " + std::to_string(i + 1));
    }
    t.add_tag("NAMES", "NAME");
    // Record i has number i + 1, so the key "name 500" belongs to record 501.
    auto found = t.find("NAMES", "name 500");
    expect(found && found->number() == 501 && found->get<int64_t>("QTY") == quantity_of(500), "find name 500");
    // An existing key, "name 500", is a prefix of this one, so a match on the leading characters
    // alone would show up here.
    expect(!t.find("NAMES", "name 5000"), "find of a key not there");
    std::string previous;
    uint32_t in_order = 0;
    for (const zel::cxx::Record& r : t.records("NAMES")) {
        expect(previous <= r.get<std::string>("NAME"), "tag order");
        previous = r.get<std::string>("NAME");
        ++in_order;
    }
    expect(in_order == 1001, "the tag holds " + std::to_string(in_order) + " records");
    // Returns the code of the zel::cxx::Error that f throws, or 0 when f throws nothing.
    auto code = [](auto&& f) {
        try {
            f();
        } catch (const zel::cxx::Error& e) {
            return e.code();
        }
        return 0;
    };
    expect(code([&] { t.append({{"NOSUCH", 1}}); }) == zel::codes::kNoSuchField, "unknown field");
    // With two decimals 1e12 takes 16 characters, and AMT has 12.
    expect(code([&] { t.append({{"AMT", 1e12}}); }) == zel::codes::kValueRefused, "number too wide");
    // The chrono calendar types can hold February 30 without complaint, so the refusal has to come
    // from append.
    expect(code([&] { t.append({{"BORN", zel::cxx::Date{std::chrono::year{2023} / 2 / 30}}}); }) ==
               zel::codes::kValueRefused,
           "a date that does not exist");
    expect(code([&] { (void)Table::open(dir + "/none.dbf"); }) == zel::codes::kFileNotFound, "a missing file");
    const uint32_t doomed = t.append({{"NAME", "doomed"}});
    t.remove(doomed);
    // 1001 records plus the doomed one: this also shows that the three refused appends added
    // nothing. The removed record counts until pack drops it.
    expect(t.size() == 1002, "size counts the deleted record");
    t.pack();
    expect(t.size() == 1001, "size after pack");
    t.close();
    std::printf("cxx_consumer: %s\n", failures ? "FAILED" : "all holds");
    return failures ? 1 : 0;
}

int read(const std::string& path) {
    zel::cxx::Table t = zel::cxx::Table::open(path);
    for (const zel::cxx::Record& r : t.records()) {
        auto maybe = r.get<std::optional<int64_t>>("MAYBE");
        auto stamp = r.get<std::optional<zel::cxx::DateTime>>("STAMP");
        // 17 significant digits let a reader recover the exact double of RATIO. A null STAMP
        // prints as -1.
        std::printf("%u MAYBE=%s ID=%lld PRICE=%s PRICE_DOUBLE=%.4f RATIO=%.17g STAMP_MS=%lld NAME=%s\n", r.number(),
                    maybe ? std::to_string(*maybe).c_str() : "null", static_cast<long long>(r.get<int64_t>("ID")),
                    r.get<std::string>("PRICE").c_str(), r.get<double>("PRICE"), r.get<double>("RATIO"),
                    stamp ? static_cast<long long>(stamp->time_since_epoch().count()) : -1LL,
                    r.get<std::string>("NAME").c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // argc is tested first, so argv[1] is only read when it exists.
    if (argc != 3 || (std::string(argv[1]) != "write" && std::string(argv[1]) != "read")) {
        std::fprintf(stderr, "usage: %s write DIR | read TABLE\n", argv[0]);
        return 2;
    }
    try {
        return std::string(argv[1]) == "write" ? write(argv[2]) : read(argv[2]);
    } catch (const zel::cxx::Error& e) {
        std::fprintf(stderr, "cxx_consumer: error %d: %s\n", e.code(), e.what());
        return 1;
    }
}
