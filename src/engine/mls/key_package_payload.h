// The JSON payload of a "__MLS_KEY_PKG__" control message: the sender's key
// package and its capability advert. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/json/json_error.h"

namespace velkor::engine {

inline constexpr std::string_view kKeyPackageMessagePrefix = "__MLS_KEY_PKG__";

// Version lists are numbers 0 to 255, kept as bytes.
struct KeyPackagePayload {
  std::string user_id;
  Bytes key_package_data;
  std::uint64_t remaining_lifetime_ms = 0;
  std::uint64_t timestamp_ms = 0;
  bool session_reset = false;
  Bytes wire_versions;
  Bytes env_versions;
  Bytes rich_versions;
  Bytes data_versions;
  Bytes ctrl_versions;
  std::optional<std::string> nostr_pubkey;  // written only when present
  friend bool operator==(const KeyPackagePayload&, const KeyPackagePayload&) = default;
};

// Whether two payloads carry the same package, reset flag and advert; the
// send time and the remaining lifetime they state may differ.
bool same_package_and_advert(const KeyPackagePayload& a, const KeyPackagePayload& b);

// Compact JSON, keys in field order.
std::string write_key_package_payload(const KeyPackagePayload& payload);
// Object form only; "user_id" and "key_package_data" are required, the
// rest default; one JSON value with nothing but white space around it.
std::expected<KeyPackagePayload, platform::json::JsonError> read_key_package_payload(std::string_view text);

}  // namespace velkor::engine
