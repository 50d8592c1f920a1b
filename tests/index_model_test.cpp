// The model test of both index kinds: long random runs of appends,
// key-changing updates, deletes and packs on a table with a character index
// over few distinct values and a numeric one (two NDX files, or two tags of
// the production MDX file). Every so many steps each index must pass its
// check and hold exactly one entry per record, in the key order a multimap
// of the current keys gives.
#include <map>
#include <random>
#include <set>

#include "index_checks.h"
#include "test_util.h"

using namespace zel;
using dbftest::Table;
using testutil::check_all;
using testutil::OpenTable;

namespace {

struct IndexKind {
    const char* name;
    std::vector<unsigned> seeds;
    int letters;      // distinct first letters of the NAME keys
    int amounts;      // AMOUNT keys are 0 .. amounts - 1
    int check_every;  // steps between two comparisons with the model
};

void PrintTo(const IndexKind& kind, std::ostream* out) { *out << kind.name; }

// A table NAME C 4, AMOUNT N 6 in its own directory with an index over each
// column; `use` makes one of them the active index.
class IndexedTable {
public:
    explicit IndexedTable(const IndexKind& kind) : mdx_(std::string(kind.name) == "mdx") {
        Table t;
        t.fields = dbftest::schema("NAME C 4, AMOUNT N 6");
        t.production_flag = mdx_ ? 1 : 0;
        path_ = dir_.file("t.dbf");
        dbftest::write_table(path_, t);
        if (mdx_) {
            Environment ev;
            mdx maker;
            maker.create(&ev, path_.c_str());
        }
    }
    const std::string& path() const { return path_; }
    // Creates the index over NAME and the one over AMOUNT.
    int16_t create(OpenTable& o) {
        if (mdx_) {
            int16_t rc = o->add_tag(&o.ev, "C", "NAME");
            return rc != 0 ? rc : o->add_tag(&o.ev, "N", "AMOUNT");
        }
        int16_t rc = o->createindex(&o.ev, dir_.file("c.ndx").c_str(), "NAME");
        return rc != 0 ? rc : o->createindex(&o.ev, dir_.file("n.ndx").c_str(), "AMOUNT");
    }
    void use(OpenTable& o, bool by_name) {
        if (mdx_)
            o->use_index(&o.ev, by_name ? "c" : "n");
        else
            o->use_index(&o.ev, dir_.file(by_name ? "c.ndx" : "n.ndx").c_str());
    }

private:
    dbftest::TempDir dir_;
    std::string path_;
    bool mdx_;
};

// Record numbers in the order of the active index.
std::vector<int32_t> index_order(OpenTable& t) {
    std::vector<int32_t> out;
    while (t->Read(&t.ev) == 0) out.push_back(t->_get_current_record(&t.ev));
    return out;
}

// "" when `order` names every record once and their keys, as `key` gives
// them, run in the order of `model` (the keys of all records).
template <class Key, class KeyOf>
std::string compare_order(const std::vector<int32_t>& order, const std::multimap<Key, int>& model, KeyOf key) {
    if (order.size() != model.size())
        return std::to_string(order.size()) + " entries for " + std::to_string(model.size()) + " records";
    if (std::set<int32_t>(order.begin(), order.end()).size() != order.size()) return "a record appears twice";
    auto it = model.begin();
    for (size_t i = 0; i < order.size(); ++i, ++it)
        if (!(key(order[i]) == it->first)) return "entry " + std::to_string(i + 1) + " out of key order";
    return "";
}

class IndexModel : public ::testing::TestWithParam<IndexKind> {};

TEST_P(IndexModel, RandomOperationsAgainstAMultimap) {
    const IndexKind& kind = GetParam();
    for (unsigned seed : kind.seeds) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        IndexedTable f(kind);
        OpenTable o(f.path());
        ASSERT_EQ(f.create(o), 0) << o.ev.error_message();
        std::vector<std::pair<std::string, int>> rows;  // by record number - 1
        std::vector<bool> dead;
        const unsigned letters = static_cast<unsigned>(kind.letters), amounts = static_cast<unsigned>(kind.amounts);
        auto name = [&] {
            return std::string(1, static_cast<char>('a' + rng() % letters)) + std::to_string(rng() % 3);
        };
        for (int step = 0; step < 1500; ++step) {
            auto op = static_cast<unsigned>(rng() % 100);
            if (op < 50 || rows.empty()) {
                std::string n = name();
                int a = static_cast<int>(rng() % amounts);
                o.f("NAME")->put(&o.ev, n.c_str());
                o.f("AMOUNT")->put(&o.ev, std::to_string(a).c_str());
                ASSERT_EQ(o->Write(&o.ev), 0);
                rows.push_back({n, a});
                dead.push_back(false);
            } else if (op < 85) {
                int r = static_cast<int>(rng() % rows.size()) + 1;
                ASSERT_EQ(o->GoTo(&o.ev, r), 0);
                std::string n = name();
                int a = static_cast<int>(rng() % amounts);
                o.f("NAME")->put(&o.ev, n.c_str());
                o.f("AMOUNT")->put(&o.ev, std::to_string(a).c_str());
                ASSERT_EQ(o->Update(&o.ev), 0);
                rows[static_cast<size_t>(r - 1)] = {n, a};
            } else if (op < 97) {
                int r = static_cast<int>(rng() % rows.size()) + 1;
                ASSERT_EQ(o->GoTo(&o.ev, r), 0);
                ASSERT_EQ(o->Delete(&o.ev), 0);
                dead[static_cast<size_t>(r - 1)] = true;
            } else {
                ASSERT_EQ(o->Pack(&o.ev), 0);
                std::vector<std::pair<std::string, int>> kept;
                for (size_t i = 0; i < rows.size(); ++i)
                    if (!dead[i]) kept.push_back(rows[i]);
                rows = kept;
                dead.assign(rows.size(), false);
            }
            if (step % kind.check_every != kind.check_every - 1) continue;
            ASSERT_EQ(check_all(o), "") << "step " << step;
            auto padded = [&](int32_t r) {
                std::string p = rows[static_cast<size_t>(r - 1)].first;
                p.resize(4, ' ');
                return p;
            };
            std::multimap<std::string, int> by_name;
            std::multimap<int, int> by_amount;
            for (size_t i = 0; i < rows.size(); ++i) {
                by_name.insert({padded(static_cast<int32_t>(i + 1)), static_cast<int>(i + 1)});
                by_amount.insert({rows[i].second, static_cast<int>(i + 1)});
            }
            f.use(o, true);
            ASSERT_EQ(compare_order(index_order(o), by_name, padded), "") << "NAME, step " << step;
            f.use(o, false);
            ASSERT_EQ(compare_order(index_order(o), by_amount,
                                    [&](int32_t r) { return rows[static_cast<size_t>(r - 1)].second; }),
                      "")
                << "AMOUNT, step " << step;
            o->use_record_order();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, IndexModel,
                         ::testing::Values(IndexKind{"ndx", {1u, 2u, 3u}, 5, 50, 100},
                                           IndexKind{"mdx", {11u, 12u}, 4, 40, 150}),
                         [](const ::testing::TestParamInfo<IndexKind>& param_info) { return std::string(param_info.param.name); });

}  // namespace
