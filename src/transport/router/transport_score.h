// TransportScore: one link's DORS score, its seven terms (each 0..100) and
// the total; RankedTransport: a link with its total only. Value types.
#pragma once

#include "protocol/transport_type.h"

namespace velkor::transport::router {

using protocol::TransportType;

struct TransportScore {
  TransportType kind = TransportType::Internet;
  float signal = 0.0F;
  float hop_budget = 0.0F;
  float bandwidth = 0.0F;
  float headroom = 0.0F;
  float energy = 0.0F;
  float delivery = 0.0F;
  float backlog = 0.0F;
  float total = 0.0F;
  friend bool operator==(const TransportScore&, const TransportScore&) = default;
};

struct RankedTransport {
  TransportType kind = TransportType::Internet;
  float total = 0.0F;
  friend bool operator==(const RankedTransport&, const RankedTransport&) = default;
};

// Demoted totals lie below zero; wherever a score leaves the router it is
// reported as max(total + 10000, 0), other totals unchanged.
inline float normalized_score(float total) {
  if (total < 0.0F) {
    const float lifted = total + 10000.0F;
    return lifted > 0.0F ? lifted : 0.0F;
  }
  return total;
}

}  // namespace velkor::transport::router
