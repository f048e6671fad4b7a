// initialize_mls_with_file_stores from call to return, over roots on tmpfs
// holding an identity and 10,000 sealed records a previous run left:
// 4,096 messages waiting for a session, 5,404 parked undecryptable messages
// and 500 outbox entries, all of which the restore keeps. A fresh host
// object per iteration; creating it and closing the stores are not timed.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>

#include "delivery/outbox.h"
#include "engine/velkor.h"
#include "ffi/api/velkor_api.h"
#include "ffi/api/velkor_config.h"
#include "file_store/mls/mls_file_store.h"
#include "file_store/open/open_file_stores.h"
#include "file_store/state/state_file_store.h"
#include "file_store/shm_dir.h"
#include "protocol/decryption_queue/pending_decrypt_record.h"
#include "protocol/numbered_uuid.h"

namespace velkor::ffi {
namespace {

// Prepares two store roots once and then times opening them again and again. The population is
// written by a real engine, which is destroyed and its locks released before the first timed open.
// Both sides must agree on the key made from this byte, on the user and app ids and on the
// directory names, or the opens would not match what was written. They also share one manual clock
// that is never advanced, so the records keep the same age in each iteration.
constexpr std::uint8_t kKeyFill = 9;

// Used by the writing engine and by the timed host objects alike. The limits leave room for the
// population: 5,404 parked messages over 60 senders are at most 91 each, below 100, and records
// one minute old are far inside the lifetime of 86,400,000 ms, which is a day.
VelkorConfig host_config() {
  VelkorConfig config;
  config.app_id = "chat";
  config.user_id = "alice";
  config.ble_enabled = true;
  config.initial_ttl = 8;
  config.max_pending_per_peer = 100;
  config.max_pending_global = 10'000;
  config.pending_ttl_ms = 86'400'000;
  config.max_group_members = 50;
  return config;
}

// Writes the population through an engine's own writers over the stores.
void populate(const bench::ShmDir& dir, const std::shared_ptr<platform::time::ManualClock>& clock) {
  std::array<std::uint8_t, file_store::StoreKey::kSize> key{};
  key.fill(kKeyFill);
  const std::string mls_root = (dir.path() / "mls").string();
  const std::string state_root = (dir.path() / "state").string();
  auto stores = file_store::open_file_stores(file_store::FileStoreServices::production(), {mls_root, state_root}, key,
                                             "alice", "chat");
  if (!stores) throw std::runtime_error("stores not opened: " + stores.error().display());
  {
    auto made = engine::Velkor::create(to_engine_config(host_config()), clock);
    if (!made) throw std::runtime_error("engine not created");
    engine::Velkor& writer = **made;
    if (!writer.initialize_mls(stores->mls, stores->state, protocol::SecureStorageKind::BuiltInFileStore)) {
      throw std::runtime_error("initialisation failed");
    }
    const std::int64_t now = clock->now_unix_nanos();
    std::uint32_t n = 0;
    // n runs on through all three loops, so the ids made from it never repeat: 0 to 4,095 here,
    // 4,096 to 9,499 for the parked messages and 9,500 to 9,999 for the outbox.
    for (; n < 4'096; ++n) {
      protocol::PendingMessage message;
      message.message_id = bench::numbered_uuid(n);
      message.content = "a message waiting for its session " + std::to_string(n);
      // One minute before now, plus n nanoseconds, so each message is queued 1 ns after the one
      // before it and no two share a time.
      message.queued_at_ns = now - 60'000'000'000 + n;
      if (!writer.persist_pending_message("peer" + std::to_string(n % 64), message)) {
        throw std::runtime_error("store");
      }
    }
    for (; n < 9'500; ++n) {
      core::Message message;
      message.id = bench::numbered_uuid(n);
      message.sender = "peer" + std::to_string(n % 60);
      message.recipient = "alice";
      message.app_id = "chat";
      message.content = "__MLS_ENC__" + std::string(120, 'c');
      // The record takes its time in milliseconds, so now is divided by 1,000,000 before 60,000
      // ms, one minute, is taken off.
      const std::string json =
          protocol::pending_decrypt_record_json(message.sender, message, now / 1'000'000 - 60'000, std::nullopt);
      if (!writer.store_protocol_state("pending_decrypt_entries", message.id.to_string(), as_bytes(json))) {
        throw std::runtime_error("store");
      }
    }
    for (; n < 10'000; ++n) {
      delivery::OutboxEntry entry;
      entry.message.id = bench::numbered_uuid(n);
      entry.message.sender = "alice";
      entry.message.recipient = "peer" + std::to_string(n % 50);
      entry.message.app_id = "chat";
      entry.message.content = "an unacknowledged message " + std::to_string(n);
      entry.attempt_count = 1;
      // First sent 60 seconds ago and last sent 30 seconds ago, both in nanoseconds like now.
      entry.first_sent_at = now - 60'000'000'000;
      entry.last_sent_at = now - 30'000'000'000;
      writer.persist_outbox_entry(entry);
    }
  }
  // The writing engine is already gone, as its scope ended above. The locks are released last so
  // that the benchmark can open the same roots.
  stores->release_locks();
}

void BM_InitializeMlsWithFileStores10000Records(benchmark::State& state) {
  bench::ShmDir dir;
  auto clock = std::make_shared<platform::time::ManualClock>();
  populate(dir, clock);
  const std::string mls_root = (dir.path() / "mls").string();
  const std::string state_root = (dir.path() / "state").string();
  for (auto _ : state) {
    state.PauseTiming();
    auto api = VelkorApi::create(host_config(), clock);
    if (!api) throw std::runtime_error("host object not created");
    state.ResumeTiming();
    // The key must equal the one populate filled byte by byte from the same constant, since it has
    // to open the records sealed there.
    auto opened = (*api)->initialize_mls_with_file_stores(mls_root, state_root, Bytes(32, kKeyFill));
    state.PauseTiming();
    if (!opened) state.SkipWithError(opened.error().display().c_str());
    (void)(*api)->close_file_stores();
    // The stores are closed before the host object is destroyed, both with the timer paused,
    // because the next iteration opens the same roots again.
    api->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InitializeMlsWithFileStores10000Records)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::ffi
