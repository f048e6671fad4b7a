// Duplicate suppression and the retry queue at 100,000 entries: recording
// a new id into a full exact-mode map (prune, evict, insert), testing a
// known id, recording into the Bloom bank with the default settings, and
// popping and re-queuing due retries in a queue of 100,000 messages. And
// the receive core's duplicate question at the default 5,000 seen ids, in
// both modes, with the heap an exact set of them takes.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"
#include "platform/codec/uuid.h"
#include "platform/time/clock.h"
#include "core/sender_hash.h"
#include "core/sender_hash_memo.h"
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

// Message ids of one sender.
std::vector<reliability::SeenKey> keys(std::uint64_t first, std::uint64_t count) {
  std::vector<reliability::SeenKey> out;
  out.reserve(count);
  for (std::uint64_t n = first; n < first + count; ++n) out.push_back(reliability::SeenKey::of(id_n(n), "alice"));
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
  for (const reliability::SeenKey& key : keys(0, kEntries)) {
    dedup.record_inbound(key);
    clock->advance_nanos(1000);
  }
  const std::vector<reliability::SeenKey> fresh = keys(kEntries, 1 << 20);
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
  const std::vector<reliability::SeenKey> known = keys(0, kEntries);
  for (const reliability::SeenKey& key : known) dedup.record_outbound(key);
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
  const std::vector<reliability::SeenKey> fresh = keys(0, kEntries);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dedup.record_inbound(fresh[next]));
    next = (next + 1) % fresh.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DedupBloomRecord);

// The receive core's duplicate question on a full exact-mode set (the
// default 5,000) and on the default Bloom bank holding 5,000: a frame seen
// before (a resend) and a new one. Keys are made beforehand; the key's
// sender hash is BM_SenderHashOfUserId.
constexpr std::uint64_t kSeenDefault = 5'000;
// A user id as long as a peer address.
constexpr std::string_view kSender = "vel1qqsz9mhjt7ztkyn4lh7kc4n2z6m8u8gq6zsn0wt";

reliability::SeenKey seen_key(std::uint64_t n) { return reliability::SeenKey::of(id_n(n), kSender); }

enum class SeenSet { ExactFull, ExactFullWithOldRecord, Bloom };

void BM_DedupSeenLookup(benchmark::State& state, SeenSet set, bool seen) {
  auto clock = std::make_shared<ManualClock>();
  velkor::protocol::DedupConfig config;
  config.bloom_enabled = set == SeenSet::Bloom;
  reliability::Deduplicator dedup(config, clock);
  std::uint64_t first = 0;
  if (set == SeenSet::ExactFullWithOldRecord) {
    // One id restored from a record without senders: every lookup that
    // misses probes the any-sender entry too.
    dedup.import_seen({reliability::SeenId{id_n(0).to_string(), std::nullopt, clock->now_unix_millis()}},
                      clock->now_unix_nanos());
    first = 1;
  }
  for (std::uint64_t n = first; n < kSeenDefault; ++n) {
    dedup.record_inbound(seen_key(n));
    clock->advance_nanos(1000);
  }
  std::vector<reliability::SeenKey> keys;
  for (std::uint64_t n = 0; n < kSeenDefault; ++n) keys.push_back(seen_key(seen ? n : kSeenDefault + n));
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dedup.refresh(keys[next]));
    next = (next + 1) % keys.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_DedupSeenLookup, exact_full_seen, SeenSet::ExactFull, true);
BENCHMARK_CAPTURE(BM_DedupSeenLookup, exact_full_new, SeenSet::ExactFull, false);
BENCHMARK_CAPTURE(BM_DedupSeenLookup, exact_full_after_old_record_new, SeenSet::ExactFullWithOldRecord, false);
BENCHMARK_CAPTURE(BM_DedupSeenLookup, bloom_seen, SeenSet::Bloom, true);
BENCHMARK_CAPTURE(BM_DedupSeenLookup, bloom_new, SeenSet::Bloom, false);

// What the receive core adds once per frame: the sender part of its key.
void BM_SenderHashOfUserId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velkor::core::SenderHash::of(kSender));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SenderHashOfUserId);

// The same through the engine's memo: two senders taking turns (held), or
// one more than it holds (each replaces the one held longest).
void BM_SenderHashMemo(benchmark::State& state) {
  velkor::core::SenderHashMemo memo;
  std::vector<std::string> senders;
  for (std::int64_t n = 0; n < state.range(0); ++n) senders.push_back(std::string(kSender) + std::to_string(n));
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(memo.of(senders[next]));
    next = (next + 1) % senders.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SenderHashMemo)->Arg(2)->Arg(velkor::core::SenderHashMemo::kEntries + 1)->ArgNames({"senders"});

// Heap bytes of an exact-mode set grown to the default 5,000 received ids
// one by one, as the receive core grows it, per id.
void BM_DedupExactHeapPerId(benchmark::State& state) {
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    auto dedup = std::make_unique<reliability::Deduplicator>(velkor::protocol::DedupConfig{},
                                                             std::make_shared<ManualClock>());
    for (std::uint64_t n = 0; n < kSeenDefault; ++n) dedup->record_inbound(seen_key(n));
    state.counters["bytes_per_id"] =
        static_cast<double>(mallinfo2().uordblks - before) / static_cast<double>(kSeenDefault);
  }
}
BENCHMARK(BM_DedupExactHeapPerId)->Iterations(1);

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
