/*
 * Reads the three HTTP date layouts by trying one reader after another on the whole text. Each
 * reader walks it left to right with a position of its own, fills a DateFields and succeeds only
 * if nothing is left over. Field ranges are not judged by the readers; unix_seconds does that once
 * a layout has matched. Sun, 06 Nov 1994 08:49:37 GMT comes out as 784111777.
 */
#include <array>

#include "platform/time/date_fields.h"
#include "platform/time/rfc3339.h"

namespace velkor::platform::time {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Moves pos past the first name that matches; no name in these tables begins another, so their
// order cannot change the match. index receives the 1-based place, so Nov gives 11.
template <std::size_t N>
bool read_name(std::string_view text, std::size_t& pos, const std::array<std::string_view, N>& names, int* index) {
  for (std::size_t i = 0; i < N; ++i) {
    if (read_literal(text, pos, names[i])) {
      if (index != nullptr) *index = static_cast<int>(i) + 1;
      return true;
    }
  }
  return false;
}

// Stores the three fields only after all of them were read. 08:61:00 passes here and is turned
// down later by unix_seconds.
bool read_time(std::string_view text, std::size_t& pos, DateFields& f) {
  const auto hour = read_digits(text, pos, 2);
  if (!hour || !read_literal(text, pos, ":")) return false;
  const auto minute = read_digits(text, pos, 2);
  if (!minute || !read_literal(text, pos, ":")) return false;
  const auto second = read_digits(text, pos, 2);
  if (!second) return false;
  f.hour = *hour;
  f.minute = *minute;
  f.second = *second;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imf_fixdate(std::string_view text, DateFields& f) {
  std::size_t pos = 0;
  // Sunday gets past Sun here but then fails on the comma, which leaves the text to the next form.
  if (!read_name(text, pos, kShortDays, nullptr) || !read_literal(text, pos, ", ")) return false;
  const auto day = read_digits(text, pos, 2);
  if (!day || !read_literal(text, pos, " ") || !read_name(text, pos, kMonths, &f.month)) return false;
  if (!read_literal(text, pos, " ")) return false;
  const auto year = read_digits(text, pos, 4);
  if (!year || !read_literal(text, pos, " ") || !read_time(text, pos, f)) return false;
  f.day = *day;
  f.year = *year;
  return read_literal(text, pos, " GMT") && pos == text.size();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool rfc850_date(std::string_view text, DateFields& f) {
  std::size_t pos = 0;
  if (!read_name(text, pos, kLongDays, nullptr) || !read_literal(text, pos, ", ")) return false;
  const auto day = read_digits(text, pos, 2);
  if (!day || !read_literal(text, pos, "-") || !read_name(text, pos, kMonths, &f.month)) return false;
  if (!read_literal(text, pos, "-")) return false;
  const auto year = read_digits(text, pos, 2);
  if (!year || !read_literal(text, pos, " ") || !read_time(text, pos, f)) return false;
  f.day = *day;
  // Two-digit years: 70 to 99 are 1970 to 1999, the rest 2000 to 2069.
  f.year = *year >= 70 ? 1900 + *year : 2000 + *year;
  return read_literal(text, pos, " GMT") && pos == text.size();
}

// "Sun Nov  6 08:49:37 1994"
bool asctime_date(std::string_view text, DateFields& f) {
  std::size_t pos = 0;
  if (!read_name(text, pos, kShortDays, nullptr) || !read_literal(text, pos, " ")) return false;
  if (!read_name(text, pos, kMonths, &f.month) || !read_literal(text, pos, " ")) return false;
  std::optional<int> day;
  // The space after the month is already consumed, so a second one means a padded one-digit day:
  // two spaces and 6, against one space and 16.
  if (read_literal(text, pos, " ")) {
    day = read_digits(text, pos, 1);
  } else {
    day = read_digits(text, pos, 2);
  }
  if (!day || !read_literal(text, pos, " ") || !read_time(text, pos, f) || !read_literal(text, pos, " ")) return false;
  const auto year = read_digits(text, pos, 4);
  if (!year) return false;
  f.day = *day;
  f.year = *year;
  return pos == text.size();
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  for (auto* form : {imf_fixdate, rfc850_date, asctime_date}) {
    // Fresh fields for each try, because a reader that fails midway may already have set the
    // month.
    DateFields f;
    // The first layout that matches decides: 31 Feb in it gives nothing, and no other form is
    // tried.
    if (form(text, f)) return unix_seconds(f, 60);
  }
  return std::nullopt;
}

}  // namespace velkor::platform::time
