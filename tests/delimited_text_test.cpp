// Delimited text export and import against reference versions of the same
// work done the slow way: numbers printed with snprintf ("%ld", "%f",
// "%8.8ld") over strtol and strtod, and values stored character by
// character through put_field.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "test_util.h"

using namespace zel;
using dbftest::Table;
using testutil::OpenTable;

namespace {

std::string file_text(const std::string& path) {
    auto b = dbftest::read_file(path);
    return std::string(b.begin(), b.end());
}

// The field text print_field writes for a value buffer holding `value`.
std::string reference_text(char type, int decimals, const std::string& value) {
    char text[512];
    switch (type) {
        case 'N':
            if (decimals == 0)
                std::snprintf(text, sizeof text, "%ld", std::strtol(value.c_str(), nullptr, 10));
            else
                std::snprintf(text, sizeof text, "%f", std::strtod(value.c_str(), nullptr));
            return text;
        case 'D': {
            long v = std::strtol(value.c_str(), nullptr, 10);
            std::snprintf(text, sizeof text, "%8.8ld", static_cast<long>(static_cast<int32_t>(v)));
            text[8] = '\0';
            return text;
        }
        default:
            return value;
    }
}

// Number texts of every shape a field may hold: random integers and reals
// of many magnitudes and precisions, exact halves at the sixth decimal,
// and texts strtod reads in its own ways.
std::string random_number(std::mt19937_64& rng, int width) {
    static const char* const odd[] = {"", "-", ".", "+", "+5", "+-5", "-0", "  -0.0", "1e400", "-1e400",
                                      "1e-400", "inf", "-inf", "nan", "-nan", "0x1p3", "0X10", "1,5",
                                      "12abc", "99999999999999999999", "-9223372036854775809", ".5e1",
                                      "1e", "1e+", "5.", "  7  ", "1.0000005", "2.5e-7", "-0.0000005",
                                      "123456789.1234565", "0.0078125", "-0.0234375", "1e22", "4.35"};
    std::string s;
    char buf[64];
    switch (rng() % 6) {
        case 0:
            s = odd[rng() % (sizeof odd / sizeof odd[0])];
            break;
        case 1: {
            long long v = static_cast<long long>(rng() % 2000000000000000000ull) - 1000000000000000000ll;
            std::snprintf(buf, sizeof buf, "%lld", v / static_cast<long long>(1 + rng() % 1000000000));
            s = buf;
            break;
        }
        case 2: {
            // k / 2^m: exact binary values, many of them halves at the 7th decimal.
            double v = static_cast<double>(rng() % 100000) / static_cast<double>(1u << (rng() % 24));
            std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(rng() % 16), (rng() & 1) ? -v : v);
            s = buf;
            break;
        }
        case 3: {
            double v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 90);
            std::snprintf(buf, sizeof buf, "%.*g", static_cast<int>(1 + rng() % 17), (rng() & 1) ? -v : v);
            s = buf;
            break;
        }
        case 4: {
            std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(rng() % 8),
                          static_cast<double>(rng() % 100000000) / 1000.0);
            s = buf;
            break;
        }
        default: {
            // Bytes of any kind.
            s.resize(rng() % 8);
            for (char& c : s) c = " 0123456789.-+eE"[rng() % 16];
        }
    }
    if (static_cast<int>(s.size()) > width) s.resize(static_cast<size_t>(width));
    return s;
}

TEST(DelimitedNumbers, ExportPrintsWhatPrintfPrinted) {
    dbftest::TempDir d;
    Table src;
    src.fields = dbftest::schema("I N 20, R N 20.6, S N 12.2, W D, F F 20.10, C C 4");
    std::mt19937_64 rng(20261225);
    const int widths[] = {20, 20, 12, 8, 20, 4};
    for (int r = 0; r < 4000; ++r) {
        std::vector<std::string> values;
        for (int f = 0; f < 6; ++f) {
            if (f == 3) {
                std::string date(8, ' ');
                for (char& c : date) c = "0123456789- +"[rng() % (rng() % 4 ? 10 : 13)];
                values.push_back(date);
            } else if (f == 5) {
                values.push_back("ab");
            } else {
                values.push_back(random_number(rng, widths[f]));
            }
        }
        src.records.push_back(values);
    }
    dbftest::write_table(d.file("n.dbf"), src);
    std::string expected;
    {
        // The record bytes as the fields hold them, through the slow path.
        OpenTable t(d.file("n.dbf"));
        const char types[] = {'N', 'N', 'N', 'D', 'N', 'C'};
        const int decimals[] = {0, 6, 2, 0, 10, 0};
        for (int32_t r = 1; r <= t->_get_record_count(&t.ev); ++r) {
            ASSERT_EQ(t->GoTo(&t.ev, r), 0);
            for (int f = 0; f < 6; ++f) {
                if (f > 0) expected += ',';
                const char* v = t->field(&t.ev, f)->get_buffer(&t.ev);
                expected += reference_text(types[f], decimals[f], v ? v : "");
            }
            expected += "\r\n";
        }
    }
    OpenTable t(d.file("n.dbf"));
    ASSERT_EQ(t->export_(&t.ev, d.file("n.txt").c_str(), ','), 0);
    const std::string got = file_text(d.file("n.txt"));
    ASSERT_EQ(got.size(), expected.size());
    // Line by line, so that a difference names its values.
    size_t a = 0;
    while (a < got.size()) {
        size_t e = got.find("\r\n", a);
        ASSERT_EQ(got.substr(a, e - a), expected.substr(a, e - a));
        a = e + 2;
    }
}

// Lines of any bytes (NUL, CR, the delimiter, values longer than their
// field, a last line without line feed) appended by import give the same
// file and leave the same field values as put_field character by character
// and one Write per line.
TEST(DelimitedImport, SameRecordsAsOneCharacterAtATime) {
    dbftest::TempDir d;
    Table src;
    src.fields = dbftest::schema("A C 5, B C 1, W D, OK L, TEXT C 12");
    dbftest::write_table(d.file("a.dbf"), src);
    dbftest::write_table(d.file("b.dbf"), src);
    std::mt19937_64 rng(7);
    std::string text;
    const char alphabet[] = {'a', 'b', 'Z', '1', ' ', ';', ';', '\r', '\n', '\0', 'x', 'T'};
    for (int i = 0; i < 20000; ++i) text.push_back(alphabet[rng() % sizeof alphabet]);
    text += "tail;t;2026";  // no line feed
    {
        std::FILE* f = std::fopen(d.file("in.txt").c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    OpenTable a(d.file("a.dbf"));
    ASSERT_EQ(a->import(&a.ev, d.file("in.txt").c_str(), ';'), 0);
    OpenTable b(d.file("b.dbf"));
    const int32_t count = b->_get_field_count(&b.ev);
    int32_t field = 0, position = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ';') {
            ++field;
            position = 0;
            if (field >= count) {
                while (i < text.size() && text[i] != '\n') ++i;
                if (i == text.size()) break;
                ASSERT_EQ(b->Write(&b.ev), 0);
                field = 0;
            }
        } else if (c == '\n') {
            ASSERT_EQ(b->Write(&b.ev), 0);
            field = position = 0;
        } else if (c != '\r' && field < count) {
            position = b->field(&b.ev, field)->put_field(&b.ev, c, position) + 1;
        }
    }
    ASSERT_GT(a->_get_record_count(&a.ev), 1000);
    ASSERT_EQ(a->_get_record_count(&a.ev), b->_get_record_count(&b.ev));
    for (int32_t f = 0; f < count; ++f) {
        zelfield* fa = a->field(&a.ev, f);
        zelfield* fb = b->field(&b.ev, f);
        EXPECT_EQ(std::string(fa->get_buffer(&a.ev), static_cast<size_t>(fa->get_length(&a.ev))),
                  std::string(fb->get_buffer(&b.ev), static_cast<size_t>(fb->get_length(&b.ev))));
    }
    a->Close(&a.ev);
    b->Close(&b.ev);
    EXPECT_EQ(dbftest::read_file(d.file("a.dbf")), dbftest::read_file(d.file("b.dbf")));
}

}  // namespace
