// Duplicate suppression and the retry queue at 100,000 entries: recording
// a new id into a full exact-mode map (prune, evict, insert), testing a
// known id, recording into the Bloom bank with the default settings, and
// popping and re-queuing due retries in a queue of 100,000 messages.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/message.h"
#include "platform/codec/uuid.h"
#include "platform/time/clock.h"
#include "reliability/deduplicator.h"
#include "reliability/retry_queue.h"

namespace {

using velkor::platform::codec::Uuid;
using velkor::platform::time::ManualClock;
namespace reliability = velkor::reliability;

constexpr std::uint64_t kEntries = 100'000;

Uuid id_n(std::uint64_t n) {
  std::array<std::uint8_t, 16> raw{};
  for (int i = 0; i < 8; ++i) raw[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  raw[6] = 0x40;
  return Uuid::from_bytes(raw);
}

std::vector<Uuid> ids(std::uint64_t first, std::uint64_t count) {
  std::vector<Uuid> out;
  out.reserve(count);
  for (std::uint64_t n = first; n < first + count; ++n) out.push_back(id_n(n));
  return out;
}

velkor::protocol::DedupConfig exact_config() {
  velkor::protocol::DedupConfig config;
  config.max_tracked_messages = kEntries;
  return config;
}

// Every call records a new id into a map already holding 100,000.
void BM_DedupRecordIntoFullMap(benchmark::State& state) {
  auto clock = std::make_shared<ManualClock>();
  reliability::Deduplicator dedup(exact_config(), clock);
  for (const Uuid& id : ids(0, kEntries)) {
    dedup.record_inbound(id);
    clock->advance_nanos(1000);
  }
  const std::vector<Uuid> fresh = ids(kEntries, 1 << 20);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dedup.record_inbound(fresh[next]));
    next = (next + 1) % fresh.size();
    clock->advance_nanos(1000);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DedupRecordIntoFullMap);

// The send road's check on an id already recorded, at 100,000 entries.
void BM_DedupCheckKnownId(benchmark::State& state) {
  auto clock = std::make_shared<ManualClock>();
  reliability::Deduplicator dedup(exact_config(), clock);
  const std::vector<Uuid> known = ids(0, kEntries);
  for (const Uuid& id : known) dedup.record_outbound(id);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dedup.record_outbound(known[next]));
    next = (next + 1) % known.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DedupCheckKnownId);

// Bloom mode with the default bank (4 × 1 Mi bits, 7 positions).
void BM_DedupBloomRecord(benchmark::State& state) {
  auto clock = std::make_shared<ManualClock>();
  velkor::protocol::DedupConfig config;
  config.bloom_enabled = true;
  reliability::Deduplicator dedup(config, clock);
  const std::vector<Uuid> fresh = ids(0, kEntries);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dedup.record_inbound(fresh[next]));
    next = (next + 1) % fresh.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DedupBloomRecord);

velkor::core::Message message_n(std::uint64_t n) {
  velkor::core::Message m;
  m.id = id_n(n);
  m.sender = "alice";
  m.recipient = "bob";
  m.content = "a short direct message waiting for its next attempt";
  m.priority = static_cast<velkor::core::MessagePriority>(n % 4);
  return m;
}

// Pop the earliest due entry and queue it again, at 100,000 entries.
void BM_RetryPopAndRequeue(benchmark::State& state) {
  auto clock = std::make_shared<ManualClock>();
  reliability::RetryQueue queue(velkor::protocol::RetryConfig{}, clock);
  for (std::uint64_t n = 0; n < kEntries; ++n) queue.enqueue(message_n(n), 0, n % 1000);
  clock->advance_secs(1);
  for (auto _ : state) {
    auto entry = queue.pop_due();
    queue.enqueue(entry->message, entry->attempt + 1, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RetryPopAndRequeue);

// Settling a message: remove by id text and queue it again.
void BM_RetryRemoveAndRequeue(benchmark::State& state) {
  auto clock = std::make_shared<ManualClock>();
  reliability::RetryQueue queue(velkor::protocol::RetryConfig{}, clock);
  std::vector<velkor::core::Message> messages;
  for (std::uint64_t n = 0; n < kEntries; ++n) {
    messages.push_back(message_n(n));
    queue.enqueue(messages.back(), 0, n % 1000);
  }
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(queue.remove(messages[next].id.to_string()));
    queue.schedule_retry(messages[next], 1);
    next = (next + 1) % messages.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RetryRemoveAndRequeue);

}  // namespace
