// Julian day numbers, real days and YYYYMMDD digits (see zeldbf/calendar.h).
#include "zeldbf/calendar.h"

#include <chrono>

namespace zel::calendar {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// The years std::chrono's calendar holds, and the day numbers of their
// ends; from -4799 on dBASE's day formula and the calendar agree.
constexpr int kFirstChronoYear = -4799;
constexpr int kLastChronoYear = 32766;
constexpr int64_t kFirstChronoDay = -32044;   // -4800-03-01
constexpr int64_t kLastChronoDay = 13688960;  // 32766-12-31

// Day number of March 1 of `year`.
int64_t march_first(int64_t year) {
    if (year >= kFirstChronoYear && year <= kLastChronoYear) {
        const sys_days d{std::chrono::year{static_cast<int>(year)} / std::chrono::March / 1};
        return d.time_since_epoch().count() + kUnixEpoch;
    }
    // Far outside any date a file holds: the arithmetic the day formula
    // always used (its divisions truncate).
    const int64_t y = year + 4800;
    return 1 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
}

}  // namespace

int32_t julian_day(int year, int month, int day) {
    // Months are counted from March, so that February's leap day ends the
    // counted year; January and February belong to the year before.
    const int a = (14 - month) / 12;
    const int64_t m = static_cast<int64_t>(month) + 12 * a - 3;
    const int64_t jd = march_first(static_cast<int64_t>(year) - a) + (153 * m + 2) / 5 + day - 1;
    return static_cast<int32_t>(jd);
}

void civil_date(int32_t jd, int* year, int* month, int* day) {
    if (jd >= kFirstChronoDay && jd <= kLastChronoDay) {
        const year_month_day d{sys_days{days{static_cast<int64_t>(jd) - kUnixEpoch}}};
        *year = static_cast<int>(d.year());
        *month = static_cast<int>(static_cast<unsigned>(d.month()));
        *day = static_cast<int>(static_cast<unsigned>(d.day()));
        return;
    }
    // Outside those years: the inverse of the day formula, whose divisions
    // truncate (what it gives there is no calendar date).
    const int64_t a = static_cast<int64_t>(jd) + 32044;
    const int64_t b = (4 * a + 3) / 146097;
    const int64_t c = a - 146097 * b / 4;
    const int64_t d = (4 * c + 3) / 1461;
    const int64_t e = c - 1461 * d / 4;
    const int64_t m = (5 * e + 2) / 153;
    *day = static_cast<int>(e - (153 * m + 2) / 5 + 1);
    *month = static_cast<int>(m + 3 - 12 * (m / 10));
    *year = static_cast<int>(100 * b + d - 4800 + m / 10);
}

bool real_day(int year, int month, int day) {
    if (year < 1 || year > kLastChronoYear || month < 1 || month > 12 || day < 1 || day > 31) return false;
    return year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                          std::chrono::day{static_cast<unsigned>(day)}}
        .ok();
}

bool digits_date(const char* text, int* year, int* month, int* day) {
    int v[8];
    for (int i = 0; i < 8; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v[i] = text[i] - '0';
    }
    *year = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
    *month = v[4] * 10 + v[5];
    *day = v[6] * 10 + v[7];
    return true;
}

bool real_yyyymmdd(const char* text, size_t n) {
    int y = 0, m = 0, d = 0;
    return n == 8 && digits_date(text, &y, &m, &d) && real_day(y, m, d);
}

}  // namespace zel::calendar
