// What reading one old per-recipient pending queue gives the pending-message
// restore.
#pragma once

#include <vector>

#include "protocol/pending_session/pending_message.h"

namespace velkor::engine {

inline constexpr std::string_view kLegacyPendingCategory = "pending_messages";

struct LegacyPendingQueueRead {
  enum class Outcome { Absent, Dropped, Unreadable, Messages };
  Outcome outcome = Outcome::Absent;
  std::vector<protocol::PendingMessage> messages;  // Messages only, queue order
};

}  // namespace velkor::engine
