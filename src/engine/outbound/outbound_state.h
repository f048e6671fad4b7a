// The outbound road's own bookkeeping: the recipients whose direct
// messages were parked as unreachable, the document-sync reader that
// decides whether a carried copy asks for custody, and the retry budget.
// Guarded by the engine's protocol lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time/clock.h"

namespace velkor::engine {

// Reads a document-sync body (the text after "__DATA_V1__") and answers
// whether neighbours carrying its sealed frame should hold it in custody.
using SyncBodyCustodyCheck = std::function<bool(std::string_view sync_body)>;

struct OutboundState {
  // Recipient → how often a direct message to it was parked.
  std::map<std::string, std::uint32_t, std::less<>> parked_peers;
  // Without one no carried copy asks for custody.
  SyncBodyCustodyCheck sync_body_custody_check;
  // Retry budget: at most 24 tokens, refilled on the monotonic clock from
  // its first use on.
  double retry_tokens = 0.0;
  std::optional<platform::time::Instant> retry_tokens_at;
};

}  // namespace velkor::engine
