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

// IMF-fixdate, RFC 850 and asctime forms; returns Unix seconds.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace velkor::platform::time
