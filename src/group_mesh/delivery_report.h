// RelayGroupDeliveryReport: the Internet relay's answer to a broadcast,
// handed in by the host as JSON: whom it delivered to, whom it pushed to
// and whom it missed. Value type; the reader is pure.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_error.h"

namespace velkor::group_mesh {

struct RelayGroupDeliveryMiss {
  std::string username;
  std::string reason;  // empty when the relay gave none
  friend bool operator==(const RelayGroupDeliveryMiss&, const RelayGroupDeliveryMiss&) = default;
};

struct RelayGroupDeliveryReport {
  std::string group_id;
  std::string message_id;
  std::vector<std::string> delivered;
  std::vector<std::string> pushed;
  std::vector<RelayGroupDeliveryMiss> missed;

  // One object (white space around it only), keys in any order, unknown
  // ones ignored, a repeated key refused; the three lists may be absent.
  static std::expected<RelayGroupDeliveryReport, platform::json::JsonError> parse(std::string_view text);
  friend bool operator==(const RelayGroupDeliveryReport&, const RelayGroupDeliveryReport&) = default;
};

}  // namespace velkor::group_mesh
