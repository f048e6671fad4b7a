// DorsDecisionRecord: what the transport manager hands its telemetry hook at
// each DORS step of a send (scored, selected, switched, escalation). Value
// type.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "transport/router/transport_score.h"
#include "protocol/transport_type.h"

namespace velkor::transport {

struct DorsDecisionRecord {
  static constexpr std::uint8_t kScored = 0;
  static constexpr std::uint8_t kSelected = 1;
  static constexpr std::uint8_t kSwitched = 2;
  static constexpr std::uint8_t kEscalation = 3;

  std::vector<router::TransportScore> scores;  // breakdowns with demoted totals lifted, when asked for
  std::optional<float> score;                  // normalised score of the chosen link
  std::uint64_t at_ms = 0;                     // wall clock, taken once per send
  std::uint8_t phase = kScored;
  std::optional<protocol::TransportType> from;
  std::optional<protocol::TransportType> to;
  // 0..5 a switch reason; 6..10 an escalation trigger (5 + its reason).
  std::optional<std::uint8_t> reason;

  friend bool operator==(const DorsDecisionRecord&, const DorsDecisionRecord&) = default;
};

using TelemetryHook = std::function<void(const DorsDecisionRecord&)>;

}  // namespace velkor::transport
