// Shared helpers of the pending decryption queue tests: messages with
// predictable ids and sizes, configurations, a queue on a manual clock, and
// the log records a capture holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"
#include "platform/log/log.h"
#include "platform/time/clock.h"
#include "protocol/decryption_queue/decryption_queue.h"

namespace velkor::protocol {

// Reaches into the queue to break its bookkeeping on purpose.
struct DecryptionQueueTestAccess {
  static std::uint64_t& total_count(DecryptionQueue& queue) { return queue.total_count_; }
  static std::deque<GlobalOrderRef>& global_order(DecryptionQueue& queue) { return queue.global_order_; }
};

namespace testing {

// An id whose last eight bytes hold `n`, so ids order as their numbers.
inline platform::codec::Uuid numbered_id(std::uint64_t n) {
  platform::codec::Uuid id;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

inline std::uint64_t id_number(const platform::codec::Uuid& id) {
  std::uint64_t n = 0;
  for (int i = 8; i < 16; ++i) n = (n << 8) | id.bytes[i];
  return n;
}

// sender + "me" + "app" + content: size() = sender.size() + 5 + content bytes.
inline core::Message message_from(std::string sender, std::uint64_t n, std::size_t content_bytes = 1) {
  core::Message m;
  m.id = numbered_id(n);
  m.sender = std::move(sender);
  m.recipient = "me";
  m.app_id = "app";
  m.content = std::string(content_bytes, 'x');
  return m;
}

inline PendingQueueConfig queue_config(std::uint64_t per_peer, std::uint64_t global, OverflowPolicy policy,
                                       std::uint64_t ttl_ms = 60'000) {
  PendingQueueConfig config;
  config.max_pending_per_peer = per_peer;
  config.max_pending_global = global;
  config.pending_ttl_ms = ttl_ms;
  config.overflow_policy = policy;
  return config;
}

struct QueueFixture {
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  DecryptionQueue queue{clock};

  EnqueueResult park(const PendingQueueConfig& config, std::string_view peer, std::uint64_t n,
                     std::size_t content_bytes = 1) {
    return queue.enqueue(config, peer, message_from(std::string(peer), n, content_bytes), 1);
  }

  // The numbers of the ids the peer holds, oldest first.
  std::vector<std::uint64_t> held(std::string_view peer) const {
    std::vector<std::uint64_t> numbers;
    if (const auto* entries = queue.entries(peer)) {
      for (const auto& entry : *entries) numbers.push_back(id_number(entry.message.id));
    }
    return numbers;
  }
};

inline std::vector<std::uint64_t> numbers_of(const std::vector<DroppedPendingEntry>& dropped) {
  std::vector<std::uint64_t> numbers;
  for (const auto& d : dropped) numbers.push_back(id_number(d.entry.message.id));
  return numbers;
}

inline std::string field(const platform::log::Record& record, std::string_view name) {
  for (const auto& f : record.fields) {
    if (f.name == name) return f.value;
  }
  return "<absent>";
}

// The records with this message text.
inline std::vector<platform::log::Record> records_named(const platform::log::CaptureSink& sink,
                                                        std::string_view message) {
  std::vector<platform::log::Record> found;
  for (auto& record : sink.records()) {
    if (record.message == message) found.push_back(record);
  }
  return found;
}

}  // namespace testing
}  // namespace velkor::protocol
