// Collation tables of MDX character keys (derived from TDbf): their shape,
// the choice by language driver byte and the comparison through them.
#include <gtest/gtest.h>

#include <set>

#include "index/collation.h"

using zel::index::collate;
using zel::index::Collation;
using zel::index::collation_of_driver;

namespace {
int cmp(const Collation& c, const char* a, const char* b) {
    return collate(c.weight, reinterpret_cast<const unsigned char*>(a), reinterpret_cast<const unsigned char*>(b),
                   std::char_traits<char>::length(a));
}
}  // namespace

TEST(Collation, DriversChooseTablesBytesOrUnknown) {
    struct Case {
        unsigned char driver;
        bool table;
        bool known;
    } cases[] = {{0x00, false, true}, {0x58, true, true},  {0x59, true, true},  {0x61, true, true},
                 {0x01, false, true}, {0x03, false, true}, {0x57, false, true}, {0x26, false, true},
                 {0xC9, false, true}, {0xF0, false, false}, {0x05, false, false}};
    for (const Case& c : cases) {
        const Collation got = collation_of_driver(c.driver);
        EXPECT_EQ(got.weight != nullptr, c.table) << int(c.driver);
        EXPECT_EQ(got.known, c.known) << int(c.driver);
    }
}

TEST(Collation, WesternWindowsOrdersCaseAndAccentsBesideTheirLetter) {
    const Collation c = collation_of_driver(0x58);
    ASSERT_NE(c.weight, nullptr);
    std::set<int> weights(c.weight + 1, c.weight + 256);
    EXPECT_EQ(weights.size(), 255u);  // every byte its own weight
    EXPECT_EQ(c.weight[0], 0);
    EXPECT_LT(cmp(c, "a", "A"), 0);
    EXPECT_LT(cmp(c, "A", "b"), 0);
    EXPECT_LT(cmp(c, "e", "\xE9"), 0);  // e, then e acute, before f
    EXPECT_LT(cmp(c, "\xE9", "f"), 0);
    EXPECT_GT(cmp(c, "Zeta", "alpha"), 0);  // not byte order
    EXPECT_LT(cmp(c, " ", "\x01"), 0);      // the blank before control bytes
}

TEST(Collation, CaseInsensitiveDriverHoldsCasesEqual) {
    const Collation c = collation_of_driver(0x61);
    ASSERT_NE(c.weight, nullptr);
    EXPECT_EQ(cmp(c, "Smith8", "SMITH8"), 0);
    EXPECT_EQ(cmp(c, "miller", "MILLER"), 0);
    EXPECT_LT(cmp(c, "adams", "Baker"), 0);
    EXPECT_NE(cmp(c, "a", "b"), 0);
}

TEST(Collation, ByteOrderWithoutTable) {
    const Collation c = collation_of_driver(0xC9);
    EXPECT_LT(cmp(c, "B", "a"), 0);
    EXPECT_GT(cmp(c, "\xE0", "\xC0"), 0);
}
