// Interest patterns: which documents of a space this device wants. A
// pattern is "*" alone or a document name with at most one trailing "*",
// which then matches every name beginning with the text before it.
// Matching is byte-wise and case-sensitive. Pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol_error.h"

namespace velkor::data_sync {

inline constexpr std::size_t kMaxInterestPatterns = 32;

// Space name → the patterns declared for it, in the order given. No entry:
// every document is wanted; an empty list: none.
using SpaceInterest = std::map<std::string, std::vector<std::string>, std::less<>>;

// The count limit, then each pattern's form; InvalidArgument on a refusal.
std::expected<void, protocol::ProtocolError> check_interest_patterns(std::span<const std::string> patterns);

bool pattern_matches(std::string_view pattern, std::string_view doc);

bool doc_in_interest(const SpaceInterest& interest, std::string_view space, std::string_view doc);

}  // namespace velkor::data_sync
