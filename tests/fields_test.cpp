// Field objects bound to a record buffer built by hand.
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "test_util.h"

using namespace zel;

namespace {

// A field of the given class bound to its own record area.
template <class F>
struct Bound {
    // Members are destroyed in reverse order, so the environment passed to each field call is
    // built before the field and outlives it.
    Environment ev;
    std::unique_ptr<F> f{som_new<F>()};
    std::vector<char> record;
    // The record gets eight '#' bytes more than the field needs, so a write past the field shows
    // up as a changed '#'. The descriptor is zeroed first; the name sits at byte 0, the type at
    // 11, the length at 16 and the decimals at 17. Length and decimals go into one byte each, so
    // both must stay within 0 to 255.
    Bound(const char* name, char type, int length, int decimals = 0) : record(static_cast<size_t>(length) + 8, '#') {
        unsigned char d[32] = {};
        // A name shorter than 11 characters leaves zero bytes behind it, which end it inside the
        // descriptor; the cap keeps a long one from running into the type byte.
        std::memcpy(d, name, std::min<size_t>(std::strlen(name), 11));
        d[11] = static_cast<unsigned char>(type);
        d[16] = static_cast<unsigned char>(length);
        d[17] = static_cast<unsigned char>(decimals);
        // The field works on this memory from here on, so the vector must not be resized while the
        // field is in use.
        f->set_field(&ev, d, record.data());
    }
    // Changes only the record bytes, not the value the field holds; a get or read_buffer must
    // follow to see them there. The copy is unchecked, so the text may be at most the field length
    // plus eight bytes. Shorter text leaves the remaining '#' bytes in place.
    void set_record(const std::string& v) { std::memcpy(record.data(), v.data(), v.size()); }
    // Reads the raw record without going through the field's value, so a test can tell a changed
    // value from a stored one.
    std::string area() { return std::string(record.data(), static_cast<size_t>(f->get_length(&ev))); }
    // Builds a string from the pointer get_buffer returns, so it must not be used where that is
    // null, as it is for a freshly defined memo.
    std::string buffer() { return f->get_buffer(&ev); }
};

// Captures what print_field writes to a file descriptor by handing it that of a temporary file and
// reading the file back. At most 511 bytes are kept. The string is built from the byte count, so
// trailing blanks survive, as in "ab    ".
std::string printed(zelfield* f, Environment* ev) {
    FILE* tmp = std::tmpfile();
    f->print_field(ev, fileno(tmp));
    std::fflush(tmp);
    // Writing through the descriptor moved the shared file offset to the end; without going back
    // to the start, the read would find nothing.
    std::rewind(tmp);
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, tmp);
    std::fclose(tmp);
    return std::string(buf, n);
}

}  // namespace

// The name is upper-cased, ends at the first zero byte, loses trailing blanks and keeps at most
// ten characters: "a1_b\0zz" gives "A1_B", and the eleven letters up to K lose the K.
TEST(Field, SetFieldTakesTheDescriptor) {
    struct Case {
        const char* raw;  // 11 name bytes
        const char* name;
    };
    const Case cases[] = {
        {"NAME\0\0\0\0\0\0\0", "NAME"},
        {"name  \0\0\0\0\0", "NAME"},
        {"ABCDEFGHIJK", "ABCDEFGHIJ"},
        {"a1_b\0zz\0\0\0\0", "A1_B"},
    };
    for (const Case& c : cases) {
        Environment ev;
        zelfield f;
        unsigned char d[32] = {};
        std::memcpy(d, c.raw, 11);
        d[11] = 'N';
        // A value above 127 shows that the length byte is read as unsigned; as a signed char it
        // would come out as -56.
        d[16] = 200;
        d[17] = 3;
        char area[256];
        EXPECT_EQ(f.set_field(&ev, d, area), 0);
        EXPECT_STREQ(f.get_name(&ev), c.name);
        EXPECT_EQ(f.get_length(&ev), 200);
        EXPECT_EQ(f.get_dec_point(&ev), 3);
        EXPECT_EQ(f.get_type(&ev), 'N');
        EXPECT_EQ(f.get_data_ptr(&ev), area);
        // Binding only records where the data is. The value stays empty until it is fetched, which
        // is also why the uninitialized area does no harm here.
        EXPECT_STREQ(f.get_buffer(&ev), "");
    }
}

// FoxPro and Clipper keep the high byte of a long character field's length
// in its decimal count; the descriptor written back keeps both bytes.
TEST(Field, LongCharacterFieldLength) {
    Environment ev;
    zelfield f;
    unsigned char d[32] = {'N', 'O', 'T', 'E'};
    d[11] = 'C';
    // The low byte is 44 and the high byte 1, so the length is 1 * 256 + 44 = 300. The decimal
    // count is then reported as 0, because its byte has been used up by the length.
    d[16] = 44;
    d[17] = 1;
    std::vector<char> area(300, 'x');
    f.set_field(&ev, d, area.data());
    EXPECT_EQ(f.get_length(&ev), 300);
    EXPECT_EQ(f.get_dec_point(&ev), 0);
    EXPECT_EQ(std::string(f.get(&ev)), std::string(300, 'x'));
    unsigned char back[32] = {};
    f.get_field(&ev, back);
    EXPECT_EQ(back[16], 44);
    EXPECT_EQ(back[17], 1);
}

TEST(Field, GetRefreshesFromRecordPutOnlyChangesTheValue) {
    Bound<zelcharacter> b("NAME", 'C', 5);
    b.set_record("hello");
    // The field keeps a value apart from the record, and binding or changing the record does not
    // fill it. The steps below move data one way at a time: get and read_buffer from record to
    // value, put from caller to value, set_filedata from value to record.
    EXPECT_EQ(b.buffer(), "");
    EXPECT_STREQ(b.f->get(&b.ev), "hello");
    b.f->put(&b.ev, "ab");  // short text: stops at its terminator, blank-padded
    EXPECT_EQ(b.buffer(), "ab   ");
    EXPECT_EQ(b.area(), "hello");
    // get loads the record again, so the "ab   " that was put but not stored is lost.
    EXPECT_STREQ(b.f->get(&b.ev), "hello");
    // Eleven characters go into a field of five: a character column cuts the text instead of
    // refusing it.
    b.f->put(&b.ev, "toolongtext");
    EXPECT_EQ(b.buffer(), "toolo");
    b.f->set_filedata(&b.ev);
    EXPECT_EQ(b.area(), "toolo");
    EXPECT_EQ(b.record[5], '#');  // nothing beyond the field
    b.f->read_buffer(&b.ev);
    EXPECT_EQ(b.buffer(), "toolo");
}

// put on a typed column stores the column's own form of the text (what
// another program reads back), or refuses it with the value unchanged.
TEST(TypedFields, PutStoresTheColumnsFormOrRefuses) {
    // Appends byte by byte, because binary column values contain zero bytes at which a string
    // built from a C literal would end.
    auto bytes = [](std::initializer_list<int> v) {
        std::string s;
        for (int b : v) s.push_back(static_cast<char>(b));
        return s;
    };
    struct Case {
        char type;
        int length, decimals;
        const char* text;
        std::string stored;  // the record area after put and set_filedata; empty: refused
        const char* message = "";
    };
    const Case cases[] = {
        {'N', 6, 2, "3.5", "  3.50"},
        {'N', 6, 2, " -1.005 ", " -1.01"},
        {'N', 5, 0, "42", "   42"},
        {'N', 5, 0, "", "     "},
        {'N', 6, 2, "9.995", " 10.00"},
        {'N', 6, 2, "-0.001", "  0.00"},
        {'N', 3, 0, "000000000000000000000000000000000000000000000000000000000000000000000000000000007", "  7"},
        {'N', 5, 1, ".25", "  0.3"},
        {'N', 4, 1, "-9.96", "", "Value -9.96 for field V does not fit"},
        {'F', 8, 3, "+7", "   7.000"},
        {'N', 4, 0, "12345", "", "Value 12345 for field V does not fit"},
        {'N', 6, 2, "12abc", "", "Value 12abc for field V is no number"},
        {'D', 8, 0, "2018-06-11", "20180611"},
        {'D', 8, 0, "20240229", "20240229"},
        {'D', 8, 0, "", "        "},
        {'D', 8, 0, "00000000", "00000000"},
        {'D', 8, 0, "2023-02-31", "", "Value 2023-02-31 for field V is no date"},
        {'D', 8, 0, "June 11", "", "Value June 11 for field V is no date"},
        {'L', 1, 0, "t", "T"},
        {'L', 1, 0, "?", "?"},
        {'L', 1, 0, "", " "},
        {'L', 1, 0, "true", "", "Value true for field V is no logical"},
        {'I', 4, 0, "42", bytes({42, 0, 0, 0})},
        {'I', 4, 0, "-2", bytes({0xFE, 0xFF, 0xFF, 0xFF})},
        {'I', 4, 0, "", bytes({0, 0, 0, 0})},
        {'I', 4, 0, "4294967296", "", "Value 4294967296 for field V is no number"},
        {'Y', 8, 4, "3.5", bytes({0xB8, 0x88, 0, 0, 0, 0, 0, 0})},
        {'B', 8, 0, "0.25", bytes({0, 0, 0, 0, 0, 0, 0xD0, 0x3F})},
        {'T', 8, 0, "2021-02-03 04:05:06", bytes({0x71, 0x86, 0x25, 0, 0x50, 0x65, 0xE0, 0})},  // day 2459249, 14706000 ms
        {'T', 8, 0, "", bytes({0, 0, 0, 0, 0, 0, 0, 0})},
        {'T', 8, 0, "2021-02-03 25:00:00", "", "Value 2021-02-03 25:00:00 for field V is no number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.type) + " '" + c.text + "'");
        Environment ev;
        // The length takes part in choosing the class, so it has to be given before the descriptor
        // is bound.
        std::unique_ptr<zelfield> f(field_type(c.type).make(static_cast<unsigned>(c.length)));
        unsigned char d[32] = {'V'};
        d[11] = static_cast<unsigned char>(c.type);
        d[16] = static_cast<unsigned char>(c.length);
        d[17] = static_cast<unsigned char>(c.decimals);
        // One extra '#' behind the field is checked at the end of each case to catch a write that
        // is too long.
        std::vector<char> record(static_cast<size_t>(c.length) + 1, '#');
        f->set_field(&ev, d, record.data());
        // Loads the '#' bytes as the current value. If put then refuses the text, set_filedata
        // must leave exactly these bytes in the record, which proves the old value was kept.
        f->get(&ev);
        const int32_t rc = f->put(&ev, c.text);
        f->set_filedata(&ev);
        const std::string area(record.data(), static_cast<size_t>(c.length));
        // An empty string can mark refusal because accepted cases fill the whole column: even
        // empty input gives blanks or zero bytes, so their expected text has a length above zero.
        if (c.stored.empty()) {
            EXPECT_EQ(rc, zelfield::kNotAValue);
            EXPECT_STREQ(ev.error_message(), c.message);
            EXPECT_EQ(area, std::string(static_cast<size_t>(c.length), '#'));  // unchanged
        } else {
            EXPECT_EQ(rc, 0) << ev.error_message();
            EXPECT_EQ(area, c.stored);
        }
        EXPECT_EQ(record.back(), '#');
    }
}

TEST(Field, CallersTextIsNeverWrittenOrOverread) {
    Bound<zelcharacter> b("NAME", 'C', 8);
    char mine[] = "abc";
    // Lends the field an array of four bytes although the field is eight long. Neither read_buffer
    // nor put may write into it, since eight bytes would run past its end.
    b.f->set_buffer(&b.ev, mine);
    b.set_record("recorded");
    b.f->read_buffer(&b.ev);
    b.f->put(&b.ev, "zzzzzzzz");
    EXPECT_STREQ(mine, "abc");
    // The text is read up to its terminator and the other five positions are filled with blanks,
    // so nothing behind the small array is touched.
    b.f->set_filedata(&b.ev);
    EXPECT_EQ(b.area(), "abc     ");
}

TEST(Field, PutFieldBuildsValues) {
    Bound<zelfield> b("X", 'C', 5);
    // put_field sets one character and returns its position. Starting at position 0 begins a new
    // value, with the rest blank, which is why the later 'q' leaves nothing of "abc".
    EXPECT_EQ(b.f->put_field(&b.ev, 'a', 0), 0);
    EXPECT_EQ(b.f->put_field(&b.ev, 'b', 1), 1);
    EXPECT_EQ(b.f->put_field(&b.ev, 'c', 2), 2);
    EXPECT_EQ(b.buffer(), "abc  ");
    // A position outside 0 to 4 changes nothing and returns the field length, for a negative
    // position as well as for one past the end.
    EXPECT_EQ(b.f->put_field(&b.ev, 'z', 5), 5);
    EXPECT_EQ(b.f->put_field(&b.ev, 'z', -1), 5);
    EXPECT_EQ(b.buffer(), "abc  ");
    EXPECT_EQ(b.f->put_field(&b.ev, 'q', 0), 0);
    EXPECT_EQ(b.buffer(), "q    ");
}

TEST(Field, AddFieldChecksNames) {
    struct Case {
        const char* in;
        int32_t rc;
        const char* after;
    };
    // A valid name starts with a letter, goes on with letters, digits or underscores and has one
    // to ten characters; otherwise the result is 3000. An eleven-character name is refused before
    // it is touched, but a bad character is found on the way: "ab-c" is left as "AB-c".
    const Case cases[] = {
        {"abc_1", 0, "ABC_1"},  {"1ABC", 3000, "1ABC"},      {"", 3000, ""},
        {"A-B", 3000, "A-B"},   {"abcdefghijk", 3000, "abcdefghijk"},
        {"ab-c", 3000, "AB-c"}, {"abcdefghij", 0, "ABCDEFGHIJ"},
    };
    for (const Case& c : cases) {
        Environment ev;
        zelfield f;
        // add_field upper-cases the text in place, so it needs a writable copy and not the
        // literal.
        std::string text = c.in;
        EXPECT_EQ(f.add_field(&ev, text.data()), c.rc) << c.in;
        EXPECT_EQ(text, c.after);
    }
}

TEST(Field, GetFieldFillsOnlyItsBytes) {
    Environment ev;
    zelnumeric f;
    f.define(&ev, "amount", 10, 2);
    unsigned char d[32];
    // The 0xEE pattern shows which bytes get_field writes: name, type, length and decimals. The
    // others keep what the caller had there, so a caller that wants them zero must clear the
    // descriptor first.
    std::memset(d, 0xEE, sizeof(d));
    f.get_field(&ev, d);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d), 6), "AMOUNT");
    for (int i = 6; i < 11; ++i) EXPECT_EQ(d[i], 0);
    EXPECT_EQ(d[11], 'N');
    EXPECT_EQ(d[16], 10);
    EXPECT_EQ(d[17], 2);
    for (int i : {12, 13, 14, 15, 18, 25, 31}) EXPECT_EQ(d[i], 0xEE) << i;
}

TEST(Field, PrintFieldByType) {
    struct Case {
        char type;
        int length;
        int decimals;
        const char* value;
        const char* out;
    };
    // A numeric column with decimals prints with six of them whatever its own count, so "12.50"
    // gives "12.500000"; without decimals it prints as an integer. A blank date prints as eight
    // zeros, and character text keeps its padding.
    const Case cases[] = {
        {'N', 7, 2, "  12.50", "12.500000"}, {'N', 6, 0, "    42", "42"},
        {'F', 6, 0, "   -42", "-42"},        {'D', 8, 0, "19990228", "19990228"},
        {'D', 8, 0, "        ", "00000000"}, {'C', 6, 0, "ab    ", "ab    "},
        {'L', 1, 0, "T", "T"},
    };
    for (const Case& c : cases) {
        Bound<zelfield> b("X", c.type, c.length, c.decimals);
        b.set_record(c.value);
        b.f->read_buffer(&b.ev);
        EXPECT_EQ(printed(b.f.get(), &b.ev), c.out) << c.type << " " << c.value;
    }
}

TEST(List, CellsLinkAndNeverOwn) {
    Environment ev;
    list a, b;
    EXPECT_EQ(a.get_prev(&ev), nullptr);
    EXPECT_EQ(a.get_next(&ev), nullptr);
    EXPECT_EQ(a.get_this(&ev), nullptr);
    // The item and both cells live on the stack, and the item is destroyed before the cells. A
    // cell that deleted or used its pointers on destruction would fail here.
    zelfield item;
    a.set_next(&ev, &b);
    b.set_prev(&ev, &a);
    b.set_this(&ev, &item);
    EXPECT_EQ(a.get_next(&ev), &b);
    EXPECT_EQ(b.get_prev(&ev), &a);
    EXPECT_EQ(b.get_this(&ev), &item);
}

// A defined field has no record behind it, and its starting value depends on the class: empty for
// character and numeric, "F" for logical, eight zeros for date and a null buffer for memo.
TEST(TypedFields, DefineInitializers) {
    Environment ev;
    zelcharacter c;
    c.define(&ev, "cust_name  ", 30);
    EXPECT_STREQ(c.get_name(&ev), "CUST_NAME");
    EXPECT_EQ(c.get_type(&ev), 'C');
    EXPECT_EQ(c.get_length(&ev), 30);
    EXPECT_EQ(c.get_dec_point(&ev), 0);
    EXPECT_STREQ(c.get_buffer(&ev), "");
    EXPECT_EQ(c.get_data_ptr(&ev), nullptr);

    zellogical l;
    l.define(&ev, "ok");
    EXPECT_EQ(l.get_length(&ev), 1);
    EXPECT_STREQ(l.get_buffer(&ev), "F");
    // Anything other than zero counts as true and is stored as "T".
    l.put_boolean(&ev, 7);
    EXPECT_STREQ(l.get_buffer(&ev), "T");
    l.put_boolean(&ev, 0);
    EXPECT_STREQ(l.get_buffer(&ev), "F");

    zeldate d;
    d.define(&ev, "birth");
    EXPECT_STREQ(d.get_name(&ev), "BIRTH");
    EXPECT_EQ(d.get_type(&ev), 'D');
    EXPECT_EQ(d.get_length(&ev), 8);
    EXPECT_STREQ(d.get_buffer(&ev), "00000000");

    zelnumeric n;
    n.define(&ev, "amount", 10, 2);
    EXPECT_STREQ(n.get_name(&ev), "AMOUNT");
    EXPECT_EQ(n.get_type(&ev), 'N');
    EXPECT_EQ(n.get_length(&ev), 10);
    EXPECT_EQ(n.get_dec_point(&ev), 2);
    EXPECT_STREQ(n.get_buffer(&ev), "");

    zelmemo m;
    m.define(&ev, "notes");
    EXPECT_STREQ(m.get_name(&ev), "NOTES");
    EXPECT_EQ(m.get_type(&ev), 'M');
    EXPECT_EQ(m.get_length(&ev), 10);
    EXPECT_EQ(m.get_buffer(&ev), nullptr);
}

TEST(Logical, RecordLetters) {
    // Only upper-case T and Y and the digit 1 read as true; lower-case letters from a record do
    // not, although a typed put accepts "t" and turns it into "T".
    const std::pair<const char*, int> cases[] = {{"T", 1}, {"Y", 1}, {"1", 1}, {"y", 0}, {"t", 0},
                                                 {"N", 0}, {"?", 0}, {" ", 0}, {"F", 0}};
    for (auto [letter, value] : cases) {
        Bound<zellogical> b("OK", 'L', 1);
        b.set_record(letter);
        EXPECT_EQ(b.f->get_boolean(&b.ev), value) << letter;
    }
    Bound<zellogical> b("OK", 'L', 1);
    b.set_record("F");
    b.f->put_boolean(&b.ev, 1);
    EXPECT_EQ(b.f->get_boolean(&b.ev), 0);  // get refreshes from the record
}

TEST(Date, ReadsComponents) {
    struct Case {
        const char* record;
        int year, month, day;
    };
    // Each part is read from its own columns up to the first character that is no digit. In "19
    // 50101" the year columns hold "19 5", which gives 19, while month and day are still 01. Blank
    // columns give 0.
    const Case cases[] = {{"19990228", 1999, 2, 28}, {"        ", 0, 0, 0}, {"19 50101", 19, 1, 1}};
    for (const Case& c : cases) {
        Bound<zeldate> b("D", 'D', 8);
        b.set_record(c.record);
        EXPECT_EQ(b.f->get_year(&b.ev), c.year) << c.record;
        EXPECT_EQ(b.f->get_month(&b.ev), c.month);
        EXPECT_EQ(b.f->get_day(&b.ev), c.day);
    }
}

TEST(Date, ChangesComponentsFromTheRecord) {
    struct Case {
        const char* record;
        std::function<void(zeldate*, Environment*)> change;
        const char* value;
    };
    // Each change starts from the record, so in the last case put_month reloads 1999 and the year
    // 2001 is lost. A month outside 1 to 12 leaves the value unfetched and empty, while a day
    // outside 1 to 31 leaves the record's date. Days are not checked against the month, so
    // February 31 passes. Years are written with four digits and cut to four characters: 12345
    // gives "1234" and -5 gives "-000".
    const Case cases[] = {
        {"19990228", [](zeldate* d, Environment* e) { d->put_month(e, 13); }, ""},
        {"19990228", [](zeldate* d, Environment* e) { d->put_month(e, 0); }, ""},
        {"19990228", [](zeldate* d, Environment* e) { d->put_day(e, 32); }, "19990228"},
        {"19990228", [](zeldate* d, Environment* e) { d->put_day(e, 0); }, "19990228"},
        {"19990228", [](zeldate* d, Environment* e) { d->put_day(e, 31); }, "19990231"},
        {"19990228", [](zeldate* d, Environment* e) { d->put_year(e, 7); }, "00070228"},
        {"19990228", [](zeldate* d, Environment* e) { d->put_year(e, -5); }, "-0000228"},
        {"19990228", [](zeldate* d, Environment* e) { d->put_year(e, 12345); }, "12340228"},
        {"        ", [](zeldate* d, Environment* e) { d->put_month(e, 3); }, "    03  "},
        {"19990228", [](zeldate* d, Environment* e) { d->put_year(e, 2001); d->put_month(e, 5); }, "19990528"},
    };
    for (const Case& c : cases) {
        Bound<zeldate> b("D", 'D', 8);
        b.set_record(c.record);
        c.change(b.f.get(), &b.ev);
        EXPECT_EQ(b.buffer(), c.value) << c.record << " -> " << c.value;
    }
}

TEST(Numeric, PutLongAndPutFloat) {
    struct Case {
        int length, decimals;
        std::function<void(zelnumeric*, Environment*)> put;
        const char* value;
    };
    // Values are right-aligned, and one that is too wide is cut on the right without an error,
    // unlike text given to put: 123 in two columns becomes "12", and 1234.50 in six becomes
    // "1234.5".
    const Case cases[] = {
        {5, 0, [](zelnumeric* n, Environment* e) { n->put_long(e, 42); }, "   42"},
        {5, 0, [](zelnumeric* n, Environment* e) { n->put_long(e, -7); }, "   -7"},
        {5, 0, [](zelnumeric* n, Environment* e) { n->put_long(e, 0); }, "    0"},
        {2, 0, [](zelnumeric* n, Environment* e) { n->put_long(e, 123); }, "12"},
        {6, 2, [](zelnumeric* n, Environment* e) { n->put_float(e, 3.5f); }, "  3.50"},
        {4, 0, [](zelnumeric* n, Environment* e) { n->put_float(e, 3.5f); }, "   4"},
        {8, 2, [](zelnumeric* n, Environment* e) { n->put_float(e, 0.1f); }, "    0.10"},
        {6, 2, [](zelnumeric* n, Environment* e) { n->put_float(e, 1234.5f); }, "1234.5"},
    };
    for (const Case& c : cases) {
        Bound<zelnumeric> b("N", 'N', c.length, c.decimals);
        c.put(b.f.get(), &b.ev);
        EXPECT_EQ(b.buffer(), c.value);
    }
}

TEST(Numeric, HugeValuesFitTheScratch) {
    // The largest size a descriptor byte can give. -FLT_MAX with 255 decimals takes a sign, 39
    // digits, a point and 255 decimals, 296 characters in all, so the formatted text is longer
    // than the field and must be cut to 255.
    Bound<zelnumeric> b("N", 'N', 255, 255);
    b.f->put_float(&b.ev, -FLT_MAX);
    EXPECT_EQ(b.buffer().size(), 255u);
    EXPECT_EQ(b.buffer()[0], '-');
    // INT32_MIN has no positive counterpart in 32 bits, so the conversion cannot simply negate it.
    b.f->put_long(&b.ev, INT32_MIN);
    EXPECT_EQ(b.buffer().size(), 255u);
}

TEST(Numeric, GetLongAndGetFloat) {
    struct Case {
        const char* record;
        int32_t as_long;
        float as_float;
    };
    // get_long drops the fraction and clamps to the 32-bit range. It also stops at the exponent
    // letter, so "1e300" is 1 as a long, while get_float reads the exponent and overflows to
    // infinity.
    const Case cases[] = {
        {"   12.50", 12, 12.5f},       {"        ", 0, 0.0f},        {"  -0042 ", -42, -42.0f},
        {" -12.75 ", -12, -12.75f},    {"99999999999", INT32_MAX, 1e11f},
        {"-99999999999", INT32_MIN, -1e11f}, {"1e300   ", 1, HUGE_VALF},
    };
    for (const Case& c : cases) {
        // The field is made exactly as long as the text, so no '#' filler becomes part of the
        // number.
        Bound<zelnumeric> b("N", 'N', static_cast<int>(std::strlen(c.record)));
        b.set_record(c.record);
        EXPECT_EQ(b.f->get_long(&b.ev), c.as_long) << c.record;
        EXPECT_FLOAT_EQ(b.f->get_float(&b.ev), c.as_float) << c.record;
    }
    Bound<zelnumeric> b("N", 'N', 5);
    b.set_record("   11");
    // The 99 is never stored, and get_long refreshes from the record, so the answer is 11.
    b.f->put_long(&b.ev, 99);
    EXPECT_EQ(b.f->get_long(&b.ev), 11);
}

// Number conversions give exactly what the printf and strto* families give,
// over random values, halves, extremes, negative zero and many widths.
TEST(Numeric, ConversionsMatchTheCLibrary) {
    std::vector<float> values = {0.0f, -0.0f, 0.5f, 1.5f, 2.5f, -2.5f, 0.125f, 0.375f, 1e-7f, 123456.789f,
                                 -98765.4321f, FLT_MAX, -FLT_MAX, FLT_MIN, 1e-45f, 16777216.0f,
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN()};
    // A fixed seed makes each run test the same values, so a failure can be repeated. The unsigned
    // arithmetic wraps at 32 bits by definition.
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < 3000; ++i) {
        uint32_t bits = next();
        float f;
        // Taking random bits as a float reaches subnormals, infinities and NaNs as well as
        // ordinary magnitudes.
        std::memcpy(&f, &bits, sizeof(f));
        values.push_back(f);
        // Eighths are exact in binary, so many of these values lie precisely halfway between two
        // results at 0, 1 or 2 decimals and test how ties are rounded.
        values.push_back(static_cast<float>(static_cast<int32_t>(next()) % 100000) / 8.0f);
    }
    std::vector<int32_t> longs = {0, 1, -1, INT32_MAX, INT32_MIN, 999, -999, 100000};
    for (int i = 0; i < 2000; ++i) longs.push_back(static_cast<int32_t>(next()));
    const int widths[] = {1, 3, 8, 10, 12, 20, 40, 255};
    for (int width : widths) {
        for (int decimals : {0, 1, 2, 3, 6, 15}) {
            if (decimals >= width) continue;
            Environment ev;
            zelnumeric n;
            n.define(&ev, "N", static_cast<int16_t>(width), static_cast<int16_t>(decimals));
            char expect[700];
            for (float v : values) {
                n.put_float(&ev, v);
                std::snprintf(expect, sizeof(expect), "%*.*f", width, decimals, static_cast<double>(v));
                std::string want(expect);
                // snprintf already pads to the width, so this only shortens text that is wider
                // than the field, which is how put_float treats it too.
                want.resize(static_cast<size_t>(width), ' ');
                ASSERT_EQ(std::string(n.get_buffer(&ev)), want) << v << " " << width << "." << decimals;
            }
            for (int32_t v : longs) {
                n.put_long(&ev, v);
                std::snprintf(expect, sizeof(expect), "%*d", width, v);
                std::string want(expect);
                want.resize(static_cast<size_t>(width), ' ');
                ASSERT_EQ(std::string(n.get_buffer(&ev)), want) << v << " " << width;
            }
        }
    }
    // Reading: every text a field may hold, as strtod and strtol read it.
    std::vector<std::string> texts = {"", " ", "  12.50", "-0", "-0.00", "+3", "+-3", "--3", " .5", "1e5",
                                      "1E-3", "0x1A", " 0X10", "inf", "-nan", "1.5abc", "abc", "99999999999999999999",
                                      "-99999999999999999999", "00000000000000000000000042", "1e400", "1e-400",
                                      "\t7", "3.", ".", "-", "2147483648", "-2147483649", "12 34"};
    for (int i = 0; i < 3000; ++i) {
        char t[64];
        std::snprintf(t, sizeof(t), "%*.*f", static_cast<int>(next() % 20), static_cast<int>(next() % 6),
                      static_cast<double>(static_cast<int32_t>(next())) / 1000.0);
        texts.push_back(t);
    }
    for (const std::string& text : texts) {
        Environment ev;
        zelnumeric n;
        n.define(&ev, "N", 40, 2);
        n.put(&ev, text.c_str());
        // The expected results come from the text the field holds, not from the input, because put
        // may reformat a number or refuse it and keep the old value. There is no record here, so
        // get has nothing to reload from.
        std::string value = n.get(&ev);
        double want = std::strtod(value.c_str(), nullptr);
        float got = n.get_float(&ev);
        // Converting a finite double beyond the float range is undefined in C++, so such values
        // are mapped to infinity by hand; 1e300 would be one.
        float want_f = std::isfinite(want) && std::fabs(want) > FLT_MAX ? (want > 0 ? HUGE_VALF : -HUGE_VALF)
                                                                        : static_cast<float>(want);
        // NaNs do not compare equal and may differ in their bits, so they are tested on their own.
        // Everything else is compared by bytes, which also tells -0 from 0.
        if (std::isnan(want_f))
            EXPECT_TRUE(std::isnan(got)) << text;
        else
            EXPECT_EQ(std::memcmp(&got, &want_f, sizeof(got)), 0) << text << " " << got << " " << want_f;
        long wl = std::strtol(value.c_str(), nullptr, 10);
        // Where long has 64 bits, strtol can return more than an int32_t holds, so the expectation
        // is clamped: 2147483648 becomes INT32_MAX.
        int32_t want_l = wl > INT32_MAX ? INT32_MAX : wl < INT32_MIN ? INT32_MIN : static_cast<int32_t>(wl);
        EXPECT_EQ(n.get_long(&ev), want_l) << text;
    }
}

// A value is taken from the record when it is asked for: reading another
// record and writing back what was never fetched keeps the record's bytes,
// and a value put before a read is replaced by the record's.
TEST(Field, ValuesFollowTheRecordBuffer) {
    Environment ev;
    zelcharacter c;
    unsigned char d[32] = {'A'};
    d[11] = 'C';
    d[16] = 4;
    char area[5] = "abcd";
    c.set_field(&ev, d, area);
    c.put(&ev, "zz");
    c.read_buffer(&ev);
    EXPECT_STREQ(c.get_buffer(&ev), "abcd");
    std::memcpy(area, "wxyz", 4);
    // read_buffer turns to the new record without fetching its value. If set_filedata wrote the
    // value seen earlier, "abcd" would overwrite "wxyz".
    c.read_buffer(&ev);
    c.set_filedata(&ev);
    EXPECT_EQ(std::string(area, 4), "wxyz");
    // Changing one character needs the other three, so the record's "wxyz" is fetched first and
    // becomes "wQyz".
    c.put_field(&ev, 'Q', 1);
    EXPECT_STREQ(c.get_buffer(&ev), "wQyz");
    c.set_filedata(&ev);
    EXPECT_EQ(std::string(area, 4), "wQyz");
}

// The class a descriptor's letter and length make, the memo rule and the
// letter the bound field reports agree for every described type and for
// the lengths at which FoxPro's binary types change class.
TEST(FieldTypes, ClassMemoRuleAndLetterAgree) {
    struct Case {
        char letter;
        unsigned length;
        bool memo;   // bound as a memo column (get_type 'M')
        bool typed;  // one of the typed classes, not a plain zelfield
    };
    // For B, I, Y and T the length decides: B is a binary number at 8 bytes but a memo at 10, and
    // I, Y and T get their typed class at 4, 8 and 8 bytes and a plain zelfield at the other
    // lengths listed.
    const Case cases[] = {
        {'C', 10, false, true},  {'N', 5, false, true},  {'F', 8, false, true},  {'D', 8, false, true},
        {'L', 1, false, true},   {'M', 10, true, true},  {'G', 10, true, true},  {'P', 4, true, true},
        {'B', 8, false, true},   {'B', 10, true, true},  {'I', 4, false, true},  {'I', 3, false, false},
        {'Y', 8, false, true},   {'Y', 4, false, false}, {'T', 8, false, true},  {'T', 6, false, false},
        {'V', 10, false, false}, {'0', 1, false, false}, {'Q', 5, false, false}, {'X', 5, false, false},
    };
    for (const Case& c : cases) {
        Environment ev;
        std::unique_ptr<zelfield> f(field_type(c.letter).make(c.length));
        unsigned char d[32] = {'A'};
        d[11] = static_cast<unsigned char>(c.letter);
        d[16] = static_cast<unsigned char>(c.length);
        std::vector<char> area(c.length + 1, ' ');
        f->set_field(&ev, d, area.data());
        EXPECT_EQ(memo_column(c.letter, c.length), c.memo) << c.letter << c.length;
        EXPECT_EQ(dynamic_cast<zelmemo*>(f.get()) != nullptr, c.memo) << c.letter << c.length;
        // All memo-like columns report 'M' as their type, so G, P and the long B look alike here;
        // column_letter is what still gives the descriptor's own letter.
        EXPECT_EQ(f->get_type(&ev), c.memo ? 'M' : c.letter) << c.letter << c.length;
        EXPECT_EQ(f->column_letter(), c.letter) << c.letter << c.length;
        const zelfield& made = *f;
        // typeid on a reference to the base class gives the class the object really has, so this
        // tells a plain zelfield from one derived from it.
        EXPECT_EQ(typeid(made) != typeid(zelfield), c.typed) << c.letter << c.length;
    }
}

// Every type a new table can be made with defines a field of its own
// letter and the length it needs; the others define none.
TEST(FieldTypes, DefinableTypesMakeTheirOwnFields) {
    struct Case {
        char letter;
        int16_t length, decimals;
        int16_t want_length;
    };
    // D, L and M are given a length of 0 and still come out as 8, 1 and 10, so their length does
    // not depend on the caller.
    const Case cases[] = {{'C', 20, 0, 20}, {'N', 10, 2, 10}, {'F', 12, 3, 12},
                          {'D', 0, 0, 8},   {'L', 0, 0, 1},   {'M', 0, 0, 10}};
    for (const Case& c : cases) {
        Environment ev;
        const FieldType& t = field_type(c.letter);
        ASSERT_NE(t.define, FieldDefine::kNone) << c.letter;
        // ASSERT ends the test here, because the next step calls through this pointer.
        ASSERT_NE(t.define_new, nullptr) << c.letter;
        std::unique_ptr<zelfield> f(t.define_new(&ev, "NAME", c.length, c.decimals));
        EXPECT_EQ(f->get_type(&ev), c.letter);
        EXPECT_EQ(f->get_length(&ev), c.want_length) << c.letter;
        EXPECT_EQ(f->get_dec_point(&ev), c.decimals) << c.letter;
        EXPECT_STREQ(f->get_name(&ev), "NAME");
    }
    // These letters can still be bound from an existing descriptor, some of them to typed classes,
    // but have no define_new, so check it before calling.
    for (char letter : {'I', 'Y', 'T', 'B', 'V', 'G', 'P', '0', 'X'}) {
        EXPECT_EQ(field_type(letter).define, FieldDefine::kNone) << letter;
        EXPECT_EQ(field_type(letter).define_new, nullptr) << letter;
    }
}
