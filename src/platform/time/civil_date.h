// Proleptic Gregorian calendar arithmetic on days since 1970-01-01 (internal
// to the time component). Pure functions.
#pragma once

#include <cstdint>

namespace velkor::platform::time {

struct CivilDate {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

std::int64_t days_from_civil(std::int64_t year, int month, int day);
CivilDate civil_from_days(std::int64_t days);
int days_in_month(std::int64_t year, int month);

}  // namespace velkor::platform::time
