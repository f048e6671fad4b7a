// initialize_mls over in-memory providers holding 10,000 records spread
// over the restored categories, each within its cap: 3,000 messages
// waiting for a session, 3,484 parked undecryptable messages, 500 outbox
// entries, 1,000 peer key packages, 16 media descriptors (all sealed),
// 1,000 blocked users and 1,000 capability records. Every run initialises
// a fresh engine over copies of the stores (copy and creation untimed).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "delivery/outbox.h"
#include "engine/media/media_state.h"
#include "engine/mls/mls_state.h"
#include "engine/pending_session/pending_session_queue.h"
#include "engine/velkor.h"
#include "mls/manager/memory_backend.h"
#include "protocol/bench_state_storage.h"
#include "protocol/decryption_queue/pending_decrypt_record.h"
#include "protocol/engine_bench_config.h"
#include "protocol/media/media_transfer_descriptor.h"
#include "protocol/numbered_uuid.h"

namespace velkor::engine {
namespace {

// Builds one set of stores, the first time it is asked for, through a writer engine that has
// itself run initialize_mls, then times that same call on new engines. The secure store and the
// records are handed over as a pair, because the records were written by an engine attached to
// that secure store. Writer and timed engines share one configuration and one manual clock that
// nothing here advances, so the ages and expiries worked out while building still hold in each
// run.
constexpr std::int64_t kMinuteNs = 60'000'000'000;

// The limits are fitted to the population: 3,484 parked messages over 100 peers make at most 35 a
// peer, under 64 and 4,096, and the one-hour outbox lifetime exceeds the ten-minute age of the
// entries. Check them again when a record count or age below changes.
EngineConfig initialization_config() {
  EngineConfig config = engine_bench_config("alice");
  config.protocol.enable_ble = true;
  config.protocol.retry.outbox_max_lifetime_ms = 3'600'000;
  auto& queue = config.protocol.encryption.pending_queue;
  queue.max_pending_per_peer = 64;
  queue.max_pending_global = 4096;
  queue.max_bytes_per_peer = 64 << 20;
  queue.max_bytes_global = 256 << 20;
  queue.pending_ttl_ms = 86'400'000;
  return config;
}

// Throws with the error's text on failure, so callers use the returned engine without a check.
std::unique_ptr<Velkor> create_engine(const std::shared_ptr<platform::time::ManualClock>& clock) {
  auto made = Velkor::create(initialization_config(), clock);
  if (!made) throw std::runtime_error("engine not created: " + made.error().display());
  return std::move(*made);
}

// A const Population still leads to changeable stores through its shared pointers, so a run must
// copy them rather than attach them.
struct Population {
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  std::shared_ptr<mls::testing::MemoryBackend> secure = std::make_shared<mls::testing::MemoryBackend>();
  std::shared_ptr<protocol::BenchStateStorage> records = std::make_shared<protocol::BenchStateStorage>();
  std::int64_t count = 0;

  // The count rises only once the write has succeeded; records written through the engine's
  // persist calls are counted by hand beside them.
  void store(Velkor& writer, std::string_view category, const std::string& key, const std::string& value) {
    if (!writer.store_protocol_state(category, key, as_bytes(value))) throw std::runtime_error("store");
    ++count;
  }
};

const Population& population() {
  // The static is built once, although the library may call the benchmark function several times
  // while it settles the iteration count.
  static const Population built = [] {
    Population p;
    auto writer = create_engine(p.clock);
    // This hands the writer its two stores, so it has to come before the first record is written.
    if (!writer->initialize_mls(p.secure, p.records)) throw std::runtime_error("initialize_mls");
    const std::int64_t now = p.clock->now_unix_nanos();
    const std::uint64_t now_ms = static_cast<std::uint64_t>(now / 1'000'000);
    // Runs on through the next three loops (0 to 2,999, 3,000 to 6,483, 6,484 to 6,983), so no two
    // of their messages share an id.
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < 3'000; ++i, ++n) {
      protocol::PendingMessage message;
      message.message_id = bench::numbered_uuid(n);
      message.content = "a message of about a hundred bytes waiting for its session " + std::to_string(n);
      // One nanosecond apart, so order by age matches order by id, and all stay within the last
      // minute.
      message.queued_at_ns = now - kMinuteNs + n;
      // Dividing by 64 fills one peer before the next: 46 peers get 64 messages each and peer46
      // gets the remaining 56.
      if (!writer->persist_pending_message("peer" + std::to_string(i / 64), message)) throw std::runtime_error("store");
      ++p.count;
    }
    for (std::uint32_t i = 0; i < 3'484; ++i, ++n) {
      core::Message message;
      message.id = bench::numbered_uuid(n);
      message.sender = "peer" + std::to_string(i % 100);
      message.recipient = writer->local_user_id();
      message.app_id = "velkor.chat";
      message.content = "__MLS_ENC__" + std::string(120, 'c');
      // Keyed by message id, with the time in milliseconds rather than nanoseconds: the last
      // record, i = 3,483, dates from 56,517 ms before now.
      p.store(*writer, "pending_decrypt_entries", message.id.to_string(),
              protocol::pending_decrypt_record_json(message.sender, message,
                                                    static_cast<std::int64_t>(now_ms) - 60'000 + i, std::nullopt));
    }
    for (std::uint32_t i = 0; i < 500; ++i, ++n) {
      delivery::OutboxEntry entry;
      entry.message.id = bench::numbered_uuid(n);
      entry.message.sender = writer->local_user_id();
      entry.message.recipient = "peer" + std::to_string(i % 50);
      entry.message.app_id = "velkor.chat";
      entry.message.content = "an unacknowledged message " + std::to_string(n);
      entry.attempt_count = 2;
      entry.first_sent_at = now - 10 * kMinuteNs;
      entry.last_sent_at = now - kMinuteNs + i;
      entry.last_transport = protocol::TransportType::Ble;
      writer->persist_outbox_entry(entry);
      ++p.count;
    }
    // The 7 in the literal and 299 more from the loop make 300 bytes of key package, expiring a
    // day after the clock's time. Every peer gets this same text under its own key.
    std::string key_package = R"({"key_package_data":[7)";
    for (int i = 1; i < 300; ++i) key_package += ",7";
    key_package += R"(],"local_expires_at_ms":)" + std::to_string(now_ms + 86'400'000) + "}";
    for (std::uint32_t i = 0; i < 1'000; ++i) p.store(*writer, "peer_key_packages", "kp-peer" + std::to_string(i), key_package);
    for (std::uint32_t i = 0; i < 16; ++i) {
      protocol::MediaTransferDescriptor descriptor;
      descriptor.file_id = "file-" + std::to_string(i);
      descriptor.recipient = "peer" + std::to_string(i);
      descriptor.file_name = "photo.jpg";
      descriptor.file_size = 100'000;
      descriptor.file_checksum = "abc";
      descriptor.queued_at_ns = now - kMinuteNs;
      writer->persist_media_descriptor(descriptor);
      ++p.count;
    }
    for (std::uint32_t i = 0; i < 1'000; ++i) p.store(*writer, "blocked_users", "blocked-peer" + std::to_string(i), "");
    // Each record lists control version 2; the restored counter reads these peers from
    // ctrl_v2_peers.
    for (std::uint32_t i = 0; i < 1'000; ++i) {
      p.store(*writer, "peer_capabilities", "cap-peer" + std::to_string(i),
              R"({"env_versions":[1],"rich_versions":[1],"data_versions":[1,2,3,4,5,6,7],"ctrl_versions":[2]})");
    }
    return p;
  }();
  return built;
}

void BM_InitializeMls10000Records(benchmark::State& state) {
  const Population& p = population();
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = create_engine(p.clock);
    // Copies the objects, not the pointers, so whatever initialize_mls writes or deletes stays out
    // of the population and the next run starts from the same records.
    auto secure = std::make_shared<mls::testing::MemoryBackend>(*p.secure);
    auto records = std::make_shared<protocol::BenchStateStorage>(*p.records);
    state.ResumeTiming();
    if (!engine->initialize_mls(secure, records)) throw std::runtime_error("initialize_mls failed");
    state.PauseTiming();
    // What came back into memory, so a cap that dropped records shows.
    state.counters["restored"] = static_cast<double>(
        engine->pending_session_queue().total_count() + engine->decryption_queue().live_count() +
        engine->outbox().size() + engine->mls_state().peer_key_packages.size() +
        engine->media_state().descriptors.size() + engine->blocked_users().size() +
        engine->mls_state().capabilities.ctrl_v2_peers.size());
    // Destroyed while the timer is stopped, which keeps the engine's teardown out of the figure.
    engine.reset();
    state.ResumeTiming();
  }
  // 3,000 + 3,484 + 500 + 1,000 + 16 + 1,000 + 1,000 = 10,000. Read the restored counter against
  // this; each iteration overwrites it, so it shows the last run.
  state.counters["records"] = static_cast<double>(p.count);
}
BENCHMARK(BM_InitializeMls10000Records)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::engine
