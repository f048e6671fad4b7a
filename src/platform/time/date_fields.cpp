/*
 * Turns text into numbers step by step: the readers advance a shared position only on success, and
 * unix_seconds range-checks the collected fields before computing.
 */
#include "platform/time/date_fields.h"

#include "platform/time/civil_date.h"

namespace velkor::platform::time {

std::optional<std::int64_t> unix_seconds(const DateFields& f, int max_second) {
  // The month goes first because days_in_month indexes a table with it.
  if (f.month < 1 || f.month > 12) return std::nullopt;
  if (f.day < 1 || f.day > days_in_month(f.year, f.month)) return std::nullopt;
  if (f.hour > 23 || f.minute > 59 || f.second > max_second) return std::nullopt;
  const std::int64_t days = days_from_civil(f.year, f.month, f.day);
  return days * 86'400 + f.hour * 3'600 + f.minute * 60 + f.second;
}

std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // Tested in this order so that the unsigned subtraction cannot wrap.
  if (pos > text.size() || text.size() - pos < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool read_literal(std::string_view text, std::size_t& pos, std::string_view literal) {
  // substr throws when pos is past the end, hence the first test.
  if (pos > text.size() || text.substr(pos).substr(0, literal.size()) != literal) return false;
  pos += literal.size();
  return true;
}

}  // namespace velkor::platform::time
