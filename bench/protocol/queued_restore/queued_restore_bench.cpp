// The start-up restores of queued messages over the in-memory state store:
// 10,000 sealed pending-message records, 10,000 sealed pending-decryption
// records and 2,000 sealed outbox records, each restored by a fresh engine
// (the engine's creation and the store's copy are not timed).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "delivery/outbox.h"
#include "delivery/outbox_record.h"
#include "engine/velkor.h"
#include "mls/manager/memory_backend.h"
#include "protocol/bench_state_storage.h"
#include "protocol/decryption_queue/pending_decrypt_record.h"
#include "protocol/engine_bench_config.h"
#include "protocol/storage/delete_budget.h"
#include "protocol/numbered_uuid.h"

namespace velkor::engine {
namespace {

constexpr std::int64_t kMinuteNs = 60'000'000'000;

EngineConfig restore_config() {
  EngineConfig config = engine_bench_config("alice");
  config.protocol.enable_ble = true;
  // Room for every parked message, so the restore queues all 10,000.
  auto& queue = config.protocol.encryption.pending_queue;
  queue.max_pending_per_peer = 100;
  queue.max_pending_global = 10'000;
  queue.max_bytes_per_peer = 64 << 20;
  queue.max_bytes_global = 256 << 20;
  queue.pending_ttl_ms = 86'400'000;
  return config;
}

// One engine's stores: the record key in the secure store and the records
// its writers sealed; every run restores from a copy of them.
struct Population {
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  std::shared_ptr<mls::testing::MemoryBackend> secure = std::make_shared<mls::testing::MemoryBackend>();
  std::shared_ptr<protocol::BenchStateStorage> records = std::make_shared<protocol::BenchStateStorage>();

  static std::unique_ptr<Velkor> create(const std::shared_ptr<platform::time::ManualClock>& clock) {
    auto made = Velkor::create(restore_config(), clock);
    if (!made) throw std::runtime_error("engine not created: " + made.error().display());
    return std::move(*made);
  }
  std::unique_ptr<Velkor> engine() const {
    auto made = create(clock);
    made->attach_storages(secure, std::make_shared<protocol::BenchStateStorage>(*records),
                          protocol::SecureStorageKind::Host);
    return made;
  }
  std::unique_ptr<Velkor> writer() {
    auto made = create(clock);
    made->attach_storages(secure, records, protocol::SecureStorageKind::Host);
    return made;
  }
};

// 10,000 messages waiting for a session: 156 recipients of 64 (the queue's
// per-recipient limit) and one of 16; the whole-queue limit of 4096 then
// evicts the oldest.
const Population& pending_messages() {
  static const Population population = [] {
    Population p;
    auto writer = p.writer();
    const std::int64_t now = p.clock->now_unix_nanos();
    for (std::uint32_t n = 0; n < 10'000; ++n) {
      protocol::PendingMessage message;
      message.message_id = bench::numbered_uuid(n);
      message.content = "a message of about a hundred bytes waiting for its session " + std::to_string(n);
      message.queued_at_ns = now - kMinuteNs + n;
      if (!writer->persist_pending_message("peer" + std::to_string(n / 64), message)) throw std::runtime_error("store");
    }
    return p;
  }();
  return population;
}

// 10,000 parked undecryptable messages from 100 peers.
const Population& pending_decrypts() {
  static const Population population = [] {
    Population p;
    auto writer = p.writer();
    const std::int64_t now_ms = p.clock->now_unix_nanos() / 1'000'000;
    for (std::uint32_t n = 0; n < 10'000; ++n) {
      core::Message message;
      message.id = bench::numbered_uuid(n);
      message.sender = "peer" + std::to_string(n % 100);
      message.recipient = "alice";
      message.app_id = "velkor.chat";
      message.content = "__MLS_ENC__" + std::string(120, 'c');
      const std::string json =
          protocol::pending_decrypt_record_json(message.sender, message, now_ms - 60'000 + n, std::nullopt);
      if (!writer->store_protocol_state("pending_decrypt_entries", message.id.to_string(), as_bytes(json))) {
        throw std::runtime_error("store");
      }
    }
    return p;
  }();
  return population;
}

// The nth of the unacknowledged outbox entries, a link took each.
delivery::OutboxEntry outbox_entry(std::uint32_t n, std::int64_t now) {
  delivery::OutboxEntry entry;
  entry.message.id = bench::numbered_uuid(n);
  entry.message.sender = "alice";
  entry.message.recipient = "peer" + std::to_string(n % 50);
  entry.message.app_id = "velkor.chat";
  entry.message.content = "an unacknowledged message " + std::to_string(n);
  entry.attempt_count = 2;
  entry.first_sent_at = now - 10 * kMinuteNs;
  entry.last_sent_at = now - kMinuteNs + n;
  entry.last_transport = protocol::TransportType::Ble;
  entry.taken_by_a_link = true;
  return entry;
}

// 2,000 unacknowledged outbox entries; the outbox keeps the latest 500.
const Population& outbox_entries() {
  static const Population population = [] {
    Population p;
    auto writer = p.writer();
    const std::int64_t now = p.clock->now_unix_nanos();
    for (std::uint32_t n = 0; n < 2'000; ++n) writer->persist_outbox_entry(outbox_entry(n, now));
    return p;
  }();
  return population;
}

template <class Restore>
void run_restore(benchmark::State& state, const Population& population, std::int64_t records, Restore restore) {
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = population.engine();
    protocol::LaunchDeleteBudget budget;
    state.ResumeTiming();
    restore(*engine, budget);
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * records);
}

void BM_RestorePendingMessages10000(benchmark::State& state) {
  run_restore(state, pending_messages(), 10'000, [](Velkor& engine, protocol::LaunchDeleteBudget& budget) {
    if (!engine.restore_pending_messages(budget)) throw std::runtime_error("restore failed");
  });
}
BENCHMARK(BM_RestorePendingMessages10000)->Unit(benchmark::kMillisecond);

void BM_RestorePendingDecrypts10000(benchmark::State& state) {
  run_restore(state, pending_decrypts(), 10'000, [](Velkor& engine, protocol::LaunchDeleteBudget& budget) {
    engine.restore_pending_decrypts(budget);
  });
}
BENCHMARK(BM_RestorePendingDecrypts10000)->Unit(benchmark::kMillisecond);

void BM_RestoreOutbox2000(benchmark::State& state) {
  run_restore(state, outbox_entries(), 2'000, [](Velkor& engine, protocol::LaunchDeleteBudget& budget) {
    if (!engine.restore_outbox(budget)) throw std::runtime_error("restore failed");
  });
  // What one of the records holds before it is sealed.
  state.counters["record_json_bytes"] =
      static_cast<double>(delivery::outbox_entry_json(outbox_entry(0, outbox_entries().clock->now_unix_nanos())).size());
}
BENCHMARK(BM_RestoreOutbox2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::engine
