/*
 * Converts between Unix time and RFC 3339 text. Both formatters split their input into floored
 * seconds and a non-negative fraction, then share format_utc, which gets the date from
 * civil_from_days. The parser works left to right on one position and gathers date, time, fraction
 * and offset. It leaves the range checks on date and time to unix_seconds, then scales to
 * nanoseconds with overflow checks.
 */
#include "platform/time/rfc3339.h"

#include <fmt/format.h>

#include "platform/time/civil_date.h"
#include "platform/time/date_fields.h"

namespace velkor::platform::time {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds toward negative infinity for a positive b, where plain division rounds toward zero: -1 by
// 1000 gives -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b < 0) --q;
  return q;
}

// `nanos` is the fraction of the second, 0 to 999,999,999.
std::string format_utc(std::int64_t seconds, std::int64_t nanos, UtcSuffix suffix) {
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  // Flooring keeps this within 0 to 86399 before the epoch too: second -1 is day -1, second 86399,
  // printed as 23:59:59.
  const std::int64_t of_day = seconds - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day, of_day / 3600,
                                of_day / 60 % 60, of_day % 60);
  // The fewest of 3, 6 or 9 digits that hold the fraction exactly.
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    // A fraction of 1,500,000 ns lands here and prints as .001500.
    fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
  }
  out.append(suffix == UtcSuffix::Z ? "Z" : "+00:00");
  return out;
}

}  // namespace

std::string format_rfc3339(std::int64_t unix_nanos, UtcSuffix suffix) {
  std::int64_t fraction = unix_nanos % kNanosPerSecond;
  if (fraction < 0) fraction += kNanosPerSecond;
  return format_utc(floor_div(unix_nanos, kNanosPerSecond), fraction, suffix);
}

std::string format_rfc3339_millis(std::int64_t unix_millis, UtcSuffix suffix) {
  // -1 ms has remainder -1, which becomes 999 and pairs with the floored second -1:
  // 1969-12-31T23:59:59.999Z.
  std::int64_t fraction = unix_millis % 1000;
  if (fraction < 0) fraction += 1000;
  return format_utc(floor_div(unix_millis, 1000), fraction * 1'000'000, suffix);
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  DateFields f;
  const auto year = read_digits(text, pos, 4);
  if (!year || !read_literal(text, pos, "-")) return std::nullopt;
  const auto month = read_digits(text, pos, 2);
  if (!month || !read_literal(text, pos, "-")) return std::nullopt;
  const auto day = read_digits(text, pos, 2);
  if (!day || !(read_literal(text, pos, "T") || read_literal(text, pos, "t"))) return std::nullopt;
  const auto hour = read_digits(text, pos, 2);
  if (!hour || !read_literal(text, pos, ":")) return std::nullopt;
  const auto minute = read_digits(text, pos, 2);
  if (!minute || !read_literal(text, pos, ":")) return std::nullopt;
  const auto second = read_digits(text, pos, 2);
  if (!second) return std::nullopt;
  f = {*year, *month, *day, *hour, *minute, *second};

  // Digits beyond the ninth are below a nanosecond and are dropped.
  std::int64_t fraction = 0;
  if (read_literal(text, pos, ".")) {
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) fraction = fraction * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales short fractions up to nanoseconds: .5 is read as 5 and multiplied eight times to
    // 500,000,000.
    for (std::size_t d = digits; d < 9; ++d) fraction *= 10;
  }

  std::int64_t offset = 0;
  if (!(read_literal(text, pos, "Z") || read_literal(text, pos, "z"))) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const std::int64_t sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto offset_hours = read_digits(text, pos, 2);
    if (!offset_hours || *offset_hours > 23 || !read_literal(text, pos, ":")) return std::nullopt;
    const auto offset_minutes = read_digits(text, pos, 2);
    if (!offset_minutes || *offset_minutes > 59) return std::nullopt;
    // The offset says how far local time is ahead of UTC, so it is subtracted below: 10:00+02:00
    // is 08:00 UTC.
    offset = sign * (*offset_hours * 3600 + *offset_minutes * 60);
  }
  if (pos != text.size()) return std::nullopt;

  const auto local = unix_seconds(f, 59);
  if (!local) return std::nullopt;
  // Before the epoch, step from the next whole second down so that the
  // earliest representable instant does not overflow on the way.
  std::int64_t seconds = *local - offset;
  std::int64_t rest = fraction;
  // A quarter second before the epoch, seconds -1 and fraction 750,000,000 become 0 and
  // -250,000,000. The lowest 64-bit value needs this, as its floored second, -9223372037, times a
  // billion does not fit.
  if (seconds < 0 && fraction > 0) {
    seconds += 1;
    rest = fraction - kNanosPerSecond;
  }
  std::int64_t nanos;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &nanos) || __builtin_add_overflow(nanos, rest, &nanos)) {
    return std::nullopt;
  }
  return nanos;
}

}  // namespace velkor::platform::time
