// The deposit decision: whether a frame given up at the drop point is taken
// into custody, absorbed as already held, or refused, with the quota
// evictions it causes. Store-level; persistence and the receipt are the
// caller's. Not thread-safe (runs under the engine's protocol lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/message.h"
#include "reliability/custody/custody_refusal.h"
#include "reliability/custody/custody_store.h"

namespace velkor::reliability::custody {

// What the deposit reads of a frame the forwarding queue gave up.
struct CustodyDeposit {
  core::Message message;
  std::optional<std::string> arrival_peer;   // the neighbour that handed the frame over
  std::optional<std::string> custody_class;  // the message's "__custody" metadata value
};

struct CustodyDepositOutcome {
  enum class Kind { Taken, Absorbed, Refused };

  Kind kind = Kind::Refused;
  std::optional<CustodyRefusal> refusal;  // when Refused
  // Frames evicted for this deposit, in eviction order. The caller deletes
  // their stored records whatever the kind (only a taken deposit evicts
  // under a valid configuration).
  std::vector<Uuid> evicted;
};

// Runs the deposit checks in order, evicts per the quota rules (unless the
// configuration refuses when full), takes the frame at `now_ms`, counts and
// logs. `depositor_known`: the arrival peer has a confirmed session;
// `may_carry_traffic`: this device may carry traffic for others. A frame
// that is a redelivery copy of a held frame is the caller's to release
// before calling this.
CustodyDepositOutcome deposit_for_custody(CustodyStore& store, CustodyDeposit deposit, bool depositor_known,
                                          bool may_carry_traffic, std::int64_t now_ms);

}  // namespace velkor::reliability::custody
