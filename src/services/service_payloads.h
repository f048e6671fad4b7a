// The service control prefixes, the four payload records behind them, their
// compact JSON writing and strict reading, the size limits and the status
// texts. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_error.h"
#include "services/service_records.h"

namespace velkor::services {

// Every content starting with the family marker goes to the services handler.
inline constexpr std::string_view kServicePrefixFamily = "__SVC_";
inline constexpr std::string_view kDiscoveryQueryPrefix = "__SVC_DISC_Q__";
inline constexpr std::string_view kDiscoveryResponsePrefix = "__SVC_DISC_R__";
inline constexpr std::string_view kRequestPrefix = "__SVC_REQ__";
inline constexpr std::string_view kResponsePrefix = "__SVC_RESP__";

// Byte lengths of UTF-8 text; a value equal to a limit is accepted.
inline constexpr std::size_t kMaxPayloadBytes = 131072;
inline constexpr std::size_t kMaxBodyBytes = 65536;
inline constexpr std::size_t kMaxMethodBytes = 256;

// `remaining_hops` a query starts with, and its reading default.
inline constexpr std::uint8_t kDiscoveryInitialHops = 10;

struct ServiceDiscoveryQueryPayload {
  std::string query_id{};
  std::string originator{};
  std::optional<std::string> service_id{};  // none: every service
  std::uint8_t remaining_hops = kDiscoveryInitialHops;
  friend bool operator==(const ServiceDiscoveryQueryPayload&, const ServiceDiscoveryQueryPayload&) = default;
};

struct ServiceDiscoveryResponsePayload {
  std::string query_id{};
  std::string service_id{};
  std::string version{};
  std::string provider_peer_id{};
  Capabilities capabilities{};
  std::uint8_t hop_count = 0;
  std::string originator{};  // empty when the responder named none
  friend bool operator==(const ServiceDiscoveryResponsePayload&, const ServiceDiscoveryResponsePayload&) = default;
};

struct ServiceRequestPayload {
  std::string request_id{};
  std::string service_id{};
  std::string method{};
  std::string body{};
  friend bool operator==(const ServiceRequestPayload&, const ServiceRequestPayload&) = default;
};

struct ServiceResponsePayload {
  std::string request_id{};
  std::string service_id{};
  std::string status{};
  std::string body{};
  friend bool operator==(const ServiceResponsePayload&, const ServiceResponsePayload&) = default;
};

// The payload after `prefix` when `content` starts with it byte for byte.
std::optional<std::string_view> payload_after(std::string_view content, std::string_view prefix);

// Exactly "ok", "not_found" or "error".
bool is_valid_status(std::string_view status);

// Compact JSON, members in field order, no white space. A query without a
// service id has no "service_id" member.
std::string write_payload(const ServiceDiscoveryQueryPayload& payload);
std::string write_payload(const ServiceDiscoveryResponsePayload& payload);
std::string write_payload(const ServiceRequestPayload& payload);
std::string write_payload(const ServiceResponsePayload& payload);

// Strict reading of one JSON object (or the positional array form) with
// only white space around it: unknown members are skipped, a repeated
// member fails, text fields must be strings, hop fields integers 0..255.
std::expected<ServiceDiscoveryQueryPayload, platform::json::JsonError> read_discovery_query(std::string_view json);
std::expected<ServiceDiscoveryResponsePayload, platform::json::JsonError> read_discovery_response(
    std::string_view json);
std::expected<ServiceRequestPayload, platform::json::JsonError> read_request(std::string_view json);
std::expected<ServiceResponsePayload, platform::json::JsonError> read_response(std::string_view json);

}  // namespace velkor::services
