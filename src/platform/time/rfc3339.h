// RFC 3339 UTC timestamps and the HTTP-date parser used for Retry-After.
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::platform::time {

enum class UtcSuffix { Z, PlusZero };  // "Z" or "+00:00"

// "2024-01-02T03:04:05Z"; the fraction is written only when non-zero, with
// 3, 6 or 9 digits (the fewest that hold it exactly).
std::string format_rfc3339(std::int64_t unix_nanos, UtcSuffix suffix = UtcSuffix::Z);
std::string format_rfc3339_millis(std::int64_t unix_millis, UtcSuffix suffix = UtcSuffix::Z);

// Reads an RFC 3339 date-time ("T"/"Z" in either case, any number of
// fraction digits, "Z" or a numeric offset) as Unix nanoseconds. Nothing for
// malformed text, an impossible date, a leap second, or a time outside the
// nanosecond range (years 1677 to 2262).
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// IMF-fixdate, RFC 850 and asctime forms, names and "GMT" case-sensitive,
// no surrounding white space; returns Unix seconds. The day name is not
// checked against the date; an RFC 850 two-digit year of 70 or more is in
// the 1900s, below 70 in the 2000s; a leap second 60 counts as the next
// minute's first.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace velkor::platform::time
