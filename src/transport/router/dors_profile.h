// The fixed per-kind constants of DORS scoring: signal source, bandwidth
// reference and default, energy base, bonuses, battery class and the seven
// term weights. Constant data.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "protocol/transport_type.h"

namespace velkor::transport::router {

struct DorsProfile {
  std::optional<float> fixed_signal;  // none: the signal comes from RSSI
  float bandwidth_reference;          // bits per second that score 100
  float bandwidth_default;
  float bandwidth_default_online;     // with prefer_online
  float energy_base;
  float base_bonus;
  float base_bonus_online;            // with prefer_online
  float internet_preference_bonus;    // when the message asks for the internet
  float extended_energy_bias;
  bool power_hungry;
  // signal, hop_budget, bandwidth, headroom, energy, delivery, backlog
  std::array<float, 7> weights;
};

inline const DorsProfile& dors_profile(protocol::TransportType kind) {
  static const std::array<DorsProfile, protocol::kTransportTypeCount> profiles{{
      // Internet
      {60.0F, 10'000'000.0F, 50.0F, 70.0F, 60.0F, 10.0F, 25.0F, 50.0F, 0.0F, true,
       {0.0F, 0.0F, 0.35F, 0.15F, 0.10F, 0.30F, 0.10F}},
      // BLE
      {std::nullopt, 150'000.0F, 40.0F, 40.0F, 90.0F, 0.0F, 0.0F, -40.0F, 5.0F, false,
       {0.30F, 0.15F, 0.0F, 0.15F, 0.30F, 0.05F, 0.05F}},
      // Wi-Fi Direct
      {std::nullopt, 2'000'000.0F, 90.0F, 90.0F, 40.0F, 0.0F, 0.0F, 0.0F, -10.0F, true,
       {0.0F, 0.20F, 0.35F, 0.20F, 0.0F, 0.15F, 0.10F}},
      // Reticulum
      {std::nullopt, 2'700.0F, 20.0F, 20.0F, 75.0F, 0.0F, 0.0F, -40.0F, 0.0F, false,
       {0.05F, 0.20F, 0.05F, 0.15F, 0.25F, 0.30F, 0.0F}},
      // Nostr
      {50.0F, 1'000'000.0F, 40.0F, 40.0F, 55.0F, 5.0F, 5.0F, 30.0F, 0.0F, true,
       {0.0F, 0.0F, 0.20F, 0.20F, 0.15F, 0.35F, 0.10F}},
  }};
  return profiles[static_cast<std::size_t>(kind)];
}

}  // namespace velkor::transport::router
