// The maintenance pass of a receiver whose protocol-state storage refuses
// to delete the chunk records of ended transfers: one leftover record per
// transfer, tried again at every pass, with its end marked in the secure
// storage (none, one, or the most that are kept) or beside the records.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engine/media/media_state.h"
#include "engine/velkor.h"
#include "mls/manager/memory_backend.h"
#include "platform/codec/hex.h"
#include "protocol/bench_state_storage.h"
#include "protocol/engine_bench_config.h"

namespace velkor::engine {
namespace {

class DeletesRefused final : public protocol::ProtocolStateStorage {
 public:
  std::expected<void, protocol::StateStoreError> store(std::string_view category, std::string_view key_id,
                                                       ByteView value) override {
    return inner_.store(category, key_id, value);
  }
  std::expected<std::optional<Bytes>, protocol::StateStoreError> load(std::string_view category,
                                                                      std::string_view key_id) override {
    return inner_.load(category, key_id);
  }
  std::expected<void, protocol::StateStoreError> delete_record(std::string_view, std::string_view key_id) override {
    return std::unexpected(protocol::StateStoreError::delete_failed(std::string(key_id)));
  }
  std::expected<std::vector<std::string>, protocol::StateStoreError> list_keys(std::string_view category) override {
    return inner_.list_keys(category);
  }

 private:
  protocol::BenchStateStorage inner_;
};

// Arguments: ended transfers, and how many of them are marked in the
// secure storage (the rest beside their records).
void BM_HeldChunkMaintenanceWhileDeletesAreRefused(benchmark::State& state) {
  const auto transfers = static_cast<std::size_t>(state.range(0));
  const auto secure = static_cast<std::size_t>(state.range(1));
  EngineConfig config = engine_bench_config("bob");
  config.protocol.enable_wifi_direct = true;
  auto made = Velkor::create(std::move(config), std::make_shared<platform::time::SystemClock>());
  if (!made) {
    state.SkipWithError(made.error().display().c_str());
    return;
  }
  if (auto initialized = (*made)->initialize_mls(std::make_shared<mls::testing::MemoryBackend>(),
                                                 std::make_shared<DeletesRefused>());
      !initialized) {
    state.SkipWithError(initialized.error().display().c_str());
    return;
  }
  Velkor& engine = **made;
  MediaState& media = engine.media_state();
  for (std::size_t i = 0; i < transfers; ++i) {
    const std::string transfer = platform::codec::hex_encode(as_bytes(std::to_string(1'000'000 + i)));
    media.undeleted_held_records.insert(transfer + ".0");
    if (i < secure) {
      media.secure_ended_marks.insert(transfer + ".ended");
    } else {
      media.undeleted_held_records.insert(transfer + ".ended");
    }
  }
  for (auto _ : state) engine.forget_held_chunks_of_ended_transfers();
  if (media.secure_ended_marks.size() != secure) state.SkipWithError("a mark was dropped with its leftovers");
  state.counters["transfers"] = static_cast<double>(transfers);
  state.counters["secure_marks"] = static_cast<double>(secure);
}
BENCHMARK(BM_HeldChunkMaintenanceWhileDeletesAreRefused)
    ->Args({256, 0})
    ->Args({256, 1})
    ->Args({256, 256})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor::engine
