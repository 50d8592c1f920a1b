// The rules several parts of the library and zdbf share: the calendar (day
// numbers, real days, YYYYMMDD), the truth of logical bytes, ASCII letter
// case, CSV quoting, UTF-8 characters and the field type table's classes
// and definition rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "util/ascii.h"
#include "zeldbf/calendar.h"
#include "zeldbf/codepage.h"
#include "zeldbf/csv.h"
#include "zeldbf/field_types.h"
#include "zeldbf/logical.h"

namespace {

using namespace zel;

// The day formula dBASE's date keys were always numbered by, as a
// reference for dates the calendar does not have.
int64_t formula_day(int64_t year, int64_t month, int64_t day) {
    // a is 1 for January and February, which moves them to the end of the year before, so a leap
    // day comes last and m counts from March as 0. Division truncates toward zero: a stays 0 for
    // months 3 to 25 and turns negative from 26 on, and the numbers of damaged months depend on
    // that.
    const int64_t a = (14 - month) / 12;
    const int64_t y = year + 4800 - a;
    const int64_t m = month + 12 * a - 3;
    // (153 * m + 2) / 5 is the number of days before month m, counted from March: 0, 31, 61 for m
    // = 0, 1, 2. For 2000-02-29, y is 6799 and m is 11, so 29 + 337 + 2481635 + 1699 - 67 + 16 -
    // 32045 = 2451604.
    return day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
}

TEST(Calendar, DayNumbersOfRealAndDamagedDates) {
    struct Case {
        int year, month, day;
        int32_t jd;
    };
    // The two ends of the calendar's range, its Unix epoch, and days next to a February's end:
    // 2000 has a 29th, 1900 has none.
    const Case cases[] = {
        {1970, 1, 1, calendar::kUnixEpoch}, {1, 1, 1, calendar::kFirstDay}, {9999, 12, 31, calendar::kLastDay},
        {2000, 2, 29, 2451604},             {2000, 3, 1, 2451605},           {1900, 3, 1, 2415080},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(calendar::julian_day(c.year, c.month, c.day), c.jd) << c.year << "-" << c.month << "-" << c.day;
        int y = 0, m = 0, d = 0;
        calendar::civil_date(c.jd, &y, &m, &d);
        // Folding a date into one number, 2000-02-29 into 20000229, checks year, month and day of
        // the way back in one comparison.
        EXPECT_EQ(y * 10000 + m * 100 + d, c.year * 10000 + c.month * 100 + c.day);
    }
    // Broken dates an index may meet in a record (month 00 or 13 to 99,
    // day 00 or past the month's end, year 0) keep the number the formula
    // gives them, so that keys written before still compare the same.
    for (int year : {0, 1, 1899, 2024, 9999})
        for (int month = 0; month <= 99; ++month)
            for (int day : {0, 1, 29, 30, 31, 45, 99})
                ASSERT_EQ(calendar::julian_day(year, month, day), formula_day(year, month, day))
                    << year << "-" << month << "-" << day;
}

TEST(Calendar, RealDaysAndDigits) {
    struct Case {
        const char* text;
        bool real;
    };
    // The century years show the 400 rule: 2000 is a leap year, 1900 is not. Year 0, month 13, 31
    // April and day 00 are no real days, and a text of seven or nine digits fails on its length
    // alone.
    const Case cases[] = {
        {"20000229", true},  {"19000229", false}, {"20240229", true},  {"20230229", false}, {"00010101", true},
        {"00000101", false}, {"20231301", false}, {"20230431", false}, {"20230100", false}, {"99991231", true},
        {"2023-1-1", false}, {"2023010", false},  {"202301011", false}, {"        ", false}, {"00000000", false},
    };
    for (const Case& c : cases) EXPECT_EQ(calendar::real_yyyymmdd(c.text, std::strlen(c.text)), c.real) << c.text;
    int y = 0, m = 0, d = 0;
    // digits_date only splits eight digits and does not ask whether the day exists: month 99 and
    // day 45 pass, while a blank among the digits is refused.
    ASSERT_TRUE(calendar::digits_date("20239945", &y, &m, &d));
    EXPECT_EQ(y * 10000 + m * 100 + d, 20239945);
    EXPECT_FALSE(calendar::digits_date("2023 945", &y, &m, &d));
    EXPECT_FALSE(calendar::in_range(calendar::kFirstDay - 1));
    EXPECT_FALSE(calendar::in_range(calendar::kLastDay + 1));
}

TEST(Logical, TruthOfEachByte) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // strchr also finds the NUL that ends its string, so without "&& c" the byte 0 would count
        // as true.
        const Truth either = std::strchr("TtYy", c) && c ? Truth::kTrue
                             : std::strchr("FfNn", c) && c ? Truth::kFalse
                                                           : Truth::kUnknown;
        // With kCapitals the small letters t, y, f and n are unknown, no longer true or false.
        const Truth capitals = std::strchr("TY", c) && c ? Truth::kTrue
                               : std::strchr("FN", c) && c ? Truth::kFalse
                                                           : Truth::kUnknown;
        EXPECT_EQ(logical_truth(c), either) << b;
        EXPECT_EQ(logical_truth(c, LogicalCase::kCapitals), capitals) << b;
    }
}

TEST(Ascii, CaseOfEachByte) {
    // Bytes from 128 up must come back unchanged, whatever the locale says of them, or letters of
    // a code page would be damaged.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        EXPECT_EQ(ascii::upper(c), b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : c) << b;
        EXPECT_EQ(ascii::lower(c), b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c) << b;
    }
}

TEST(Csv, FieldsQuotedWhereTheyMustBe) {
    // A comma, a quote, a line feed or a carriage return makes a field quoted, and quotes inside
    // are doubled: a lone quote becomes four. The lengths 5 and 7 keep the NUL inside the last
    // pair from ending the strings.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"plain text", "plain text"}, {"a,b", "\"a,b\""},     {"\"", "\"\"\"\""},
        {"x\"y\"", "\"x\"\"y\"\"\""}, {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""},
        {std::string("nul\0,", 5), std::string("\"nul\0,\"", 7)},
    };
    for (const auto& [in, want] : cases) {
        std::string out;
        // put_field hands its output to the callback in pieces, so the pieces are joined before
        // comparing.
        csv::put_field(in.data(), in.size(), [&out](const char* p, size_t n) { out.append(p, n); });
        EXPECT_EQ(out, want) << in;
    }
}

TEST(Text, Utf8SequenceLengths) {
    // A length of 0 means no valid character starts here: a sequence cut short, an overlong form
    // (C0 AF), a surrogate (ED A0 80), a value past U+10FFFF (F4 90 80 80), a lone continuation
    // byte, or FF.
    const std::pair<std::string, size_t> cases[] = {
        {"a", 1},           {"\xC3\xA9", 2},      {"\xC3", 0},         {"\xC0\xAF", 0},         {"\xE2\x82\xAC", 3},
        {"\xED\xA0\x80", 0}, {"\xF0\x9F\x98\x80", 4}, {"\xF4\x90\x80\x80", 0}, {"\x80", 0}, {"\xFF", 0},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text::utf8_sequence_length(in.data(), in.size()), want) << in;
}

TEST(FieldTypes, ClassesAndDefinitionsByLetter) {
    struct Column {
        char letter;
        unsigned length;
        bool binary, typed_text;
    };
    const Column columns[] = {
        {'I', 4, true, true},   {'I', 8, false, false}, {'Y', 8, true, true},  {'T', 8, true, true},
        {'T', 4, false, false}, {'B', 8, true, true},   {'B', 10, false, false}, {'V', 20, false, true},
        {'C', 10, false, false}, {'N', 8, false, false}, {'M', 10, false, false}, {'0', 1, false, false},
    };
    for (const Column& c : columns) {
        EXPECT_EQ(binary_column(c.letter, c.length), c.binary) << c.letter << c.length;
        EXPECT_EQ(typed_text_column(c.letter, c.length), c.typed_text) << c.letter << c.length;
    }
    struct Definition {
        char letter;
        bool has_length;
        long length;
        bool has_decimals;
        long decimals;
        bool fits;
    };
    // C needs a length of 1 to 255 and takes no decimals, not even 0. N 10 takes 8 decimals but
    // not 9, and N 1 fits with 0. D and M stand without a length, and L is refused when given one,
    // even its real 1.
    const Definition definitions[] = {
        {'C', true, 1, false, 0, true},    {'C', true, 255, false, 0, true}, {'C', true, 256, false, 0, false},
        {'C', true, 0, false, 0, false},   {'C', false, 0, false, 0, false}, {'C', true, 10, true, 0, false},
        {'N', true, 10, true, 8, true},    {'N', true, 10, true, 9, false},  {'N', true, 1, true, 0, true},
        {'N', true, 5, false, 0, true},    {'F', true, 3, true, -1, false},  {'D', false, 0, false, 0, true},
        {'L', true, 1, false, 0, false},   {'M', false, 0, false, 0, true},  {'I', false, 0, false, 0, false},
        {'X', true, 10, false, 0, false},
    };
    for (const Definition& d : definitions)
        EXPECT_EQ(definition_fits(d.letter, d.has_length, d.length, d.has_decimals, d.decimals), d.fits)
            << d.letter << " " << d.length << " " << d.decimals;
}

}  // namespace
