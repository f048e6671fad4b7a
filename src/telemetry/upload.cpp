/*
 * Decides what becomes of a batch after an upload attempt. classify_upload maps the result and its
 * HTTP status to an outcome and an error text, and reads the JSON body just for the count of a 2xx
 * and the disabled marker of a 403. On a 429 it passes the Retry-After text through
 * parse_retry_after, and retry_delay_ms turns such a hint, or else the retry count, into a wait.
 * Nothing here keeps state: clock, retry count and jitter come from the caller.
 */
#include "telemetry/upload.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/json/reader.h"
#include "platform/time/rfc3339.h"

namespace velkor::telemetry {

namespace json = platform::json;

namespace {

std::string status_error(std::uint16_t status) { return "ingest responded " + std::to_string(status); }

// The body's JSON object, when it is one.
std::optional<json::Value> json_object(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// A readable accepted count wins. Failing that, a true deduplicated flag yields 0, so a repeated
// batch reports a known zero and not an unknown count. None still classifies as Ok.
std::optional<std::uint64_t> accepted_count(std::string_view body) {
  const std::optional<json::Value> object = json_object(body);
  if (!object) return std::nullopt;
  if (const json::Value* accepted = object->find("accepted")) {
    if (auto count = json::read_u64(*accepted)) return *count;
  }
  if (const json::Value* dedup = object->find("deduplicated"); dedup != nullptr && dedup->is_bool() && dedup->as_bool()) {
    return 0;
  }
  return std::nullopt;
}

bool says_disabled(std::string_view body) {
  const std::optional<json::Value> object = json_object(body);
  if (!object) return false;
  const json::Value* error = object->find("error");
  return error != nullptr && error->is_string() && error->as_string() == "telemetry_disabled";
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string UploadOutcome::display() const {
  const auto some = [](auto value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
  };
  switch (kind) {
    case Kind::Ok:
      return "Ok { accepted: " + some(accepted) + " }";
    case Kind::Retry:
      return "Retry { after_ms: " + some(after_ms) + " }";
    case Kind::Drop:
      return "Drop";
    case Kind::AuthHalt:
      return "AuthHalt";
    case Kind::Disabled:
      break;
  }
  return "Disabled";
}

std::optional<std::int64_t> parse_retry_after(std::string_view value, std::int64_t now_ms) {
  std::string_view text = trim(value);
  // from_chars takes no plus sign, so one is removed first. "++5" leaves "+5", which fails the
  // digit test and falls through to the date parser.
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (error == std::errc{} && end == digits.data() + digits.size()) {
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // Saturates before multiplying, since the product could wrap: 120 gives 120000, while a
      // value above kMax / 1000 gives kMax. Digits that overflow 64 bits fail the check above and
      // give none.
      return static_cast<std::int64_t>(seconds > kMax / 1000 ? kMax : seconds * 1000);
    }
    return std::nullopt;
  }
  const std::optional<std::int64_t> at_s = platform::time::parse_http_date(text);
  if (!at_s) return std::nullopt;
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
  // The clamp precedes the multiplication so that the product fits in int64.
  const std::int64_t at_ms = std::clamp(*at_s, -kMaxSeconds, kMaxSeconds) * 1000;
  return at_ms > now_ms ? at_ms - now_ms : 0;
}

ClassifiedUpload classify_upload(const UploadResult& result, std::int64_t now_ms) {
  using Kind = UploadOutcome::Kind;
  if (!result) return {{Kind::Retry, std::nullopt, std::nullopt}, result.error()};
  const UploadResponse& response = *result;
  const std::uint16_t status = response.status;
  if (status >= 200 && status <= 299) return {{Kind::Ok, accepted_count(response.body), std::nullopt}, std::nullopt};
  if (status == 401) return {{Kind::AuthHalt, std::nullopt, std::nullopt}, status_error(status)};
  if (status == 403) {
    // The marker is checked first because a 403 without it halts just like a 401.
    if (says_disabled(response.body)) {
      return {{Kind::Disabled, std::nullopt, std::nullopt}, "ingest responded 403 (telemetry_disabled)"};
    }
    return {{Kind::AuthHalt, std::nullopt, std::nullopt}, status_error(status)};
  }
  if (status == 408 || (status >= 500 && status <= 599)) {
    return {{Kind::Retry, std::nullopt, std::nullopt}, status_error(status)};
  }
  if (status == 429) {
    std::optional<std::int64_t> after;
    if (response.retry_after) after = parse_retry_after(*response.retry_after, now_ms);
    return {{Kind::Retry, std::nullopt, after}, status_error(status)};
  }
  return {{Kind::Drop, std::nullopt, std::nullopt}, status_error(status)};
}

std::int64_t retry_delay_ms(std::optional<std::int64_t> after_ms, std::uint32_t consecutive_retries,
                            std::uint32_t jitter) {
  if (after_ms) return std::clamp<std::int64_t>(*after_ms, 0, kMaxRetryDelayMs);
  // Capping the shift at 20 keeps it in range for large retry counts. Counts 0, 1 and 9 give 1000,
  // 2000 and 512000 ms; 10 would give 1024000 and is cut to 900000. Jitter is added after the cap,
  // so the longest wait is 900999 ms.
  const std::int64_t growing = std::min<std::int64_t>(std::int64_t{1000} << std::min<std::uint32_t>(consecutive_retries, 20),
                                                      kMaxRetryDelayMs);
  return growing + jitter % 1000;
}

}  // namespace velkor::telemetry
