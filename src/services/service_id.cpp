/*
 * Screens a service id through ordered checks and returns the first failing rule's message, or an
 * empty success value.
 */
#include "services/service_id.h"

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace velkor::services {

std::expected<void, std::string> check_service_id(std::string_view service_id) {
  if (service_id.empty()) return std::unexpected("service ID cannot be empty");
  if (platform::text::trim_unicode_whitespace(service_id).empty()) {
    return std::unexpected("service ID cannot be whitespace-only");
  }
  // Counts bytes, not characters: 256 passes, 257 fails. 300 spaces never get here, being refused
  // above as whitespace-only.
  if (service_id.size() > kMaxServiceIdBytes) {
    return std::unexpected(fmt::format("service ID exceeds maximum length of {}", kMaxServiceIdBytes));
  }
  // Every reserved control prefix starts with two underscores.
  if (service_id.starts_with("__")) {
    return std::unexpected("service ID cannot start with '__' (reserved for protocol internals)");
  }
  return {};
}

}  // namespace velkor::services
