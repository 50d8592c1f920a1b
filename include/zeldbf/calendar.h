// The calendar of dBASE's dates: Julian day numbers (the day count of
// FoxPro's datetime columns and of date keys in indexes), real days of the
// proleptic Gregorian calendar and the YYYYMMDD text a date column stores.
// Every piece of the library that turns a date into a number, checks that a
// date exists or reads the eight digits goes through here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zeldbf/export.h"

namespace zel::calendar {

// Day number of 1970-01-01, the first and the last day of years 1 to 9999
// (the dates dBASE and FoxPro write).
inline constexpr int32_t kUnixEpoch = 2440588;
inline constexpr int32_t kFirstDay = 1721426;  // 0001-01-01
inline constexpr int32_t kLastDay = 5373484;   // 9999-12-31

// True for a day number of years 1 to 9999.
constexpr bool in_range(int32_t julian_day) { return julian_day >= kFirstDay && julian_day <= kLastDay; }

// The Julian day number of year/month/day. A month or a day beyond its end
// counts on from the March 1 the date's year begins with, as dBASE's day
// formula does: a damaged date (month 00, day 45) still has the number it
// always had in an index.
ZELDBF_API int32_t julian_day(int year, int month, int day);

// The calendar date of a day number: year, month and day.
ZELDBF_API void civil_date(int32_t julian_day, int* year, int* month, int* day);

// True when year/month/day is a day the calendar has, year 1 or later.
ZELDBF_API bool real_day(int year, int month, int day);

// The year, month and day of the eight digits YYYYMMDD at `text` (8 bytes
// are read); false when one of them is no digit.
ZELDBF_API bool digits_date(const char* text, int* year, int* month, int* day);

// True when the n bytes are exactly YYYYMMDD of a real day.
ZELDBF_API bool real_yyyymmdd(const char* text, size_t n);

}  // namespace zel::calendar
