// QueuedBatch: one cut batch waiting in the telemetry queue, its body byte
// for byte the text that is uploaded. Value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/codec/uuid.h"

namespace velkor::telemetry {

struct QueuedBatch {
  std::optional<std::uint64_t> seq;  // the persisted record's number, none while in memory only
  std::string body;
  platform::codec::Uuid batch_id;
  std::uint64_t cut_at_ms = 0;
  std::uint32_t record_count = 0;
  friend bool operator==(const QueuedBatch&, const QueuedBatch&) = default;
};

}  // namespace velkor::telemetry
