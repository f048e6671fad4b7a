// The live-configuration records of the engine in their boundary form,
// laid over the core's own configuration sections: AckConfig (16 bytes),
// DedupConfig (16 bytes: the Bloom settings are not carried and read back
// as their defaults), RetryConfig (41 bytes) and RelayConfig (6 bytes).
// Field lists only.
#pragma once

#include <string_view>
#include <tuple>

#include "ffi/boundary/value_codec.h"
#include "ffi/records/boundary_enums.h"
#include "protocol/protocol_config.h"

namespace velkor::ffi {

template <>
struct RecordTraits<protocol::AckConfig> {
  using R = protocol::AckConfig;
  static constexpr std::string_view name = "AckConfig";
  static constexpr auto fields = std::tuple{&R::default_timeout_ms, &R::max_pending_acks};
};

template <>
struct RecordTraits<protocol::DedupConfig> {
  using R = protocol::DedupConfig;
  static constexpr std::string_view name = "DedupConfig";
  static constexpr auto fields = std::tuple{&R::max_tracked_messages, &R::retention_time_secs};
};

template <>
struct RecordTraits<protocol::RetryConfig> {
  using R = protocol::RetryConfig;
  static constexpr std::string_view name = "RetryConfig";
  static constexpr auto fields =
      std::tuple{&R::max_retries,            &R::initial_delay_ms,
                 &R::max_delay_ms,           &R::backoff_multiplier,
                 &R::outbox_max_lifetime_ms, &R::pending_message_max_lifetime_ms,
                 &R::budget_enabled};
};

template <>
struct RecordTraits<protocol::RelaySettings> {
  using R = protocol::RelaySettings;
  static constexpr std::string_view name = "RelayConfig";
  static constexpr auto fields = std::tuple{&R::min_battery_percent, &R::relaying_enabled, &R::priority};
};

}  // namespace velkor::ffi
