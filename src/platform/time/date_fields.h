// Checked assembly of calendar fields into Unix time, shared by the text
// date readers of this component (internal). Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::platform::time {

struct DateFields {
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Unix seconds of the fields read as UTC, or nothing when a field is out of
// range. `max_second` is 59, or 60 where a leap second may be written (it
// then counts as the first second of the next minute).
std::optional<std::int64_t> unix_seconds(const DateFields& fields, int max_second);

// Reads exactly `count` ASCII digits at `pos` and moves past them.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t count);

// Moves past `literal` when the text continues with it.
bool read_literal(std::string_view text, std::size_t& pos, std::string_view literal);

}  // namespace velkor::platform::time
