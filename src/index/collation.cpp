// The collation tables and the choice of a table by language driver byte.
#include "index/collation.h"

#include "zeldbf/codepage.h"

namespace zel::index {

namespace {
#include "index/collation_tables.inc"
}  // namespace

Collation collation_of_driver(unsigned char driver) {
    Collation c;
    c.driver = driver;
    if (driver == 0) return c;
    for (const CollationTable& t : kCollationTables)
        if (t.driver == driver) {
            c.weight = t.weight;
            return c;
        }
    // TDbf orders the keys of every other driver by bytes; a byte that
    // names no code page may be a driver of a program TDbf does not know.
    bool bytes = false;
    for (unsigned char d : kByteOrderDrivers) bytes = bytes || d == driver;
    c.known = bytes && codepage_of_language_driver(driver) != 0;
    return c;
}

}  // namespace zel::index
