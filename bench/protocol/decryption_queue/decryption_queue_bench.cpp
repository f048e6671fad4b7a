// The pending decryption queue at 100,000 parked messages: filling it,
// parking into a full queue (each arrival evicts the globally oldest),
// draining every peer, and the tick's expiry in batches of 256. Peers are
// spread 100 x 1000 or 10,000 x 10 (the consistency check walks every peer).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/decryption_queue/decryption_queue.h"

namespace velkor::protocol {
namespace {

// Loads a queue through shared helpers and times one kind of work on it. Senders are named first,
// a numbered batch of messages is built over them, and fill moves it into the queue under limits
// derived from the number of peers. Where the work fills or empties the queue, each iteration
// builds a new one and destroys it with the timer paused. The benchmark that parks into a full
// queue keeps a single one and carries the message numbering on from batch to batch.
constexpr std::uint64_t kQueued = 100'000;

std::vector<std::string> peer_ids(std::uint64_t count) {
  std::vector<std::string> ids;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string id = "vel1peer" + std::to_string(i);
    // Pads each id to 44 characters, so peer 7 becomes "vel1peer7" and 35 times 'q'. The digits
    // end at the first 'q', so 1 and 10 stay distinct after padding.
    id.resize(44, 'q');
    ids.push_back(std::move(id));
  }
  return ids;
}

core::Message message(const std::string& sender, std::uint64_t n) {
  core::Message m;
  // Writes n into the last eight bytes, lowest byte last: n = 258 gives byte 15 the value 2 and
  // byte 14 the value 1. Different numbers therefore give different ids.
  for (int i = 0; i < 8; ++i) m.id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  // Byte 6 holds the version digit of a UUID, here 4. It lies outside the bytes that carry n, so
  // the id stays unique.
  m.id.bytes[6] = 0x40;
  m.sender = sender;
  m.recipient = "vel1recipientrecipientrecipientrecipientqqqq";
  m.app_id = "app";
  m.content = std::string(120, 'c');  // a sealed envelope's text is larger; this keeps 100k within the budget
  return m;
}

PendingQueueConfig config(std::uint64_t per_peer) {
  PendingQueueConfig c;
  c.max_pending_per_peer = per_peer;
  c.max_pending_global = kQueued;
  c.pending_ttl_ms = 3'600'000;
  c.overflow_policy = OverflowPolicy::DropOldest;
  c.max_bytes_global = UINT64_MAX;  // count-bound here: the fixed 32 MiB would stop at ~150k small messages
  return c;
}

// Round-robin over the peers, so every peer holds kQueued / peers.
std::vector<core::Message> messages(const std::vector<std::string>& peers, std::uint64_t first, std::uint64_t count) {
  std::vector<core::Message> out;
  out.reserve(count);
  for (std::uint64_t n = first; n < first + count; ++n) out.push_back(message(peers[n % peers.size()], n));
  return out;
}

void fill(DecryptionQueue& queue, const PendingQueueConfig& c, std::vector<core::Message> batch) {
  for (auto& m : batch) {
    // The name is copied before the message is moved. Passing m.sender beside std::move(m) could
    // read a string that has already been moved from.
    std::string peer = m.sender;
    queue.enqueue(c, peer, std::move(m), 1);
  }
}

void BM_FillTo100k(benchmark::State& state) {
  const auto peers = peer_ids(static_cast<std::uint64_t>(state.range(0)));
  // The division is exact for both arguments, 1,000 each for 100 peers and 10 each for 10,000, so
  // the fill just reaches the per-peer and the global limit without passing either.
  const auto c = config(kQueued / peers.size());
  auto clock = std::make_shared<platform::time::ManualClock>();
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = messages(peers, 0, kQueued);
    auto queue = std::make_unique<DecryptionQueue>(clock);
    state.ResumeTiming();
    fill(*queue, c, std::move(batch));
    benchmark::DoNotOptimize(queue->total_count());
    state.PauseTiming();
    // Destroying a queue of 100,000 messages takes time of its own, so it happens while the timer
    // is paused.
    queue.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kQueued));
}
BENCHMARK(BM_FillTo100k)->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_ParkIntoFullQueue(benchmark::State& state) {
  const auto peers = peer_ids(static_cast<std::uint64_t>(state.range(0)));
  // Room for every peer's share plus one, so arrivals evict the global oldest.
  const auto c = config(kQueued / peers.size() + 1);
  auto clock = std::make_shared<platform::time::ManualClock>();
  DecryptionQueue queue(clock);
  fill(queue, c, messages(peers, 0, kQueued));
  // Numbering goes on after the messages already queued, so no id repeats. With 100 peers, message
  // 100,000 comes from peer 0, which also sent message 0, the oldest one held.
  std::uint64_t next = kQueued;
  constexpr std::uint64_t kBatch = 10'000;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = messages(peers, next, kBatch);
    next += kBatch;
    state.ResumeTiming();
    fill(queue, c, std::move(batch));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
}
BENCHMARK(BM_ParkIntoFullQueue)->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_DrainEveryPeerOf100k(benchmark::State& state) {
  const auto peers = peer_ids(static_cast<std::uint64_t>(state.range(0)));
  const auto c = config(kQueued / peers.size());
  auto clock = std::make_shared<platform::time::ManualClock>();
  for (auto _ : state) {
    state.PauseTiming();
    auto queue = std::make_unique<DecryptionQueue>(clock);
    fill(*queue, c, messages(peers, 0, kQueued));
    state.ResumeTiming();
    std::uint64_t drained = 0;
    // Adding up the sizes uses the result of each drain, and the sum is then kept from being
    // optimised away.
    for (const auto& peer : peers) drained += queue->drain_for_peer(c, peer).size();
    benchmark::DoNotOptimize(drained);
    state.PauseTiming();
    queue.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kQueued));
}
BENCHMARK(BM_DrainEveryPeerOf100k)->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_ExpireAll100kInTicks(benchmark::State& state) {
  const auto peers = peer_ids(100);
  const auto c = config(kQueued / peers.size());
  auto clock = std::make_shared<platform::time::ManualClock>();
  for (auto _ : state) {
    state.PauseTiming();
    auto queue = std::make_unique<DecryptionQueue>(clock);
    fill(*queue, c, messages(peers, 0, kQueued));
    // 3,600,000,000,000 ns is the pending_ttl_ms of 3,600,000 ms, so this is one full lifetime
    // after the clock's reading. The clock is not moved; the later time is passed in.
    const std::int64_t later = clock->now_unix_nanos() + 3'600'000'000'000;
    state.ResumeTiming();
    // Stops at the first empty batch. 100,000 messages make 390 batches of 256 and one of 160, so
    // a run takes 391 calls with results and a last empty one.
    while (!queue->expire_all(c, later, 256).empty()) {
    }
    state.PauseTiming();
    queue.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kQueued));
}
BENCHMARK(BM_ExpireAll100kInTicks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::protocol
