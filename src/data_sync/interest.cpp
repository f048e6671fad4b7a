/*
 * Decides whether a document is wanted, reading a trailing `*` as a prefix match and any other
 * pattern as an exact name.
 */
#include "data_sync/interest.h"

#include <algorithm>

#include "datastore/data_names.h"

namespace velkor::data_sync {

std::expected<void, protocol::ProtocolError> check_interest_patterns(std::span<const std::string> patterns) {
  if (patterns.size() > kMaxInterestPatterns) {
    return std::unexpected(protocol::ProtocolError::invalid_argument(
        "at most " + std::to_string(kMaxInterestPatterns) + " interest patterns per space, got " +
        std::to_string(patterns.size())));
  }
  for (const std::string& pattern : patterns) {
    // Taken before the name check, because stripping the star from a lone `*` would leave an empty
    // name to validate.
    if (pattern == "*") continue;
    std::string_view name = pattern;
    if (name.ends_with('*')) name.remove_suffix(1);
    if (auto valid = datastore::validate_data_name(name); !valid) {
      return std::unexpected(protocol::ProtocolError::invalid_argument(
          "an interest pattern is a document name with an optional trailing `*`: " + pattern + " " +
          valid.error().display()));
    }
  }
  return {};
}

bool pattern_matches(std::string_view pattern, std::string_view doc) {
  // `notes*` matches `notes` itself as well as `notes-2`. A lone `*` leaves an empty prefix, which
  // every name begins with, so it needs no case of its own.
  if (pattern.ends_with('*')) return doc.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == doc;
}

bool doc_in_interest(const SpaceInterest& interest, std::string_view space, std::string_view doc) {
  const auto entry = interest.find(space);
  if (entry == interest.end()) return true;
  return std::ranges::any_of(entry->second, [&](const std::string& pattern) { return pattern_matches(pattern, doc); });
}

}  // namespace velkor::data_sync
