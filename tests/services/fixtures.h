// Shared helpers of the mesh-services tests: a registry on a manual clock,
// padded payloads of an exact size, and log-line lookups.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log/log.h"
#include "platform/time/clock.h"
#include "services/service_registry.h"

namespace velkor::services::testing {

struct RegistryFixture {
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  ServiceRegistry registry{clock};
};

// `json` (an object) with an extra "pad" member making it exactly `size`
// bytes long. REQUIRES: size >= json.size() + 10.
inline std::string padded_to(std::string json, std::size_t size) {
  const std::string head = R"(,"pad":")";
  const std::size_t fill = size - json.size() - head.size() - 1;
  json.insert(json.size() - 1, head + std::string(fill, 'x') + "\"");
  return json;
}

inline bool logged(const platform::log::CaptureSink& sink, std::string_view message) {
  const auto records = sink.records();
  return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.message == message; });
}

inline std::string field_of(const platform::log::CaptureSink& sink, std::string_view message, std::string_view name) {
  for (const auto& record : sink.records()) {
    if (record.message != message) continue;
    for (const auto& field : record.fields) {
      if (field.name == name) return field.value;
    }
  }
  return "<absent>";
}

}  // namespace velkor::services::testing
