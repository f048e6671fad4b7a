/*
 * Checks the resolved settings field by field and stops at the first unusable one, so with both a
 * bad app_id and a zero max_buffered_records only "app_id" is reported.
 */
#include "protocol/telemetry_settings.h"

#include <algorithm>

namespace velkor::protocol {

namespace {

constexpr std::uint64_t kMaxBatchBytes = 1'048'576;

// Present, non-empty and printable ASCII: it travels in an HTTP header.
bool usable_header_text(const std::optional<std::string>& text) {
  // Control characters such as CR and LF would break a header line; bytes from 0x80 up fail
  // whether char is signed or not.
  return text && !text->empty() &&
         std::all_of(text->begin(), text->end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

std::optional<std::string_view> validate_telemetry_config(const TelemetrySettings& settings) {
  if (!usable_header_text(settings.api_key)) return "api_key";
  if (!usable_header_text(settings.app_id)) return "app_id";
  if (settings.app_version.empty()) return "app_version";
  if (settings.max_batch_bytes < 1 || settings.max_batch_bytes > kMaxBatchBytes) return "max_batch_bytes";
  if (settings.max_buffered_records == 0) return "max_buffered_records";
  if (settings.flush_interval_ms < 1'000) return "flush_interval_ms";
  return std::nullopt;
}

}  // namespace velkor::protocol
