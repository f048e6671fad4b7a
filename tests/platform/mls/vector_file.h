// Test-only access to the public MLS and HPKE vector files: parses them
// with the project's JSON reader and reads hex, text and integer members.
// Plain functions; a missing or malformed member fails the calling test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/json/value.h"

namespace velkor::platform::mls::testing {

// The parsed file under the vectors directory (null after a failure).
json::Value load_vectors(const std::string& relative_path);

Bytes hex_member(const json::Value& object, std::string_view name);
std::string text_member(const json::Value& object, std::string_view name);
std::uint64_t u64_member(const json::Value& object, std::string_view name);

}  // namespace velkor::platform::mls::testing
