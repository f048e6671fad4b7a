// send_group_message to a group of 100 members (the sender and 99 others)
// over an Internet link that takes every frame and drops it: one MLS
// encryption, one payload and 99 signed per-member control messages per
// send. The group is built once; the copies' acknowledgement waits are
// settled outside the timed region every 16 sends.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/peer_address.h"
#include "delivery/outbox.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "group_mesh/group_copy_seals.h"
#include "mls/manager/memory_backend.h"
#include "mls/manager/mls_manager.h"
#include "protocol/bench_state_storage.h"
#include "protocol/drop_link.h"
#include "protocol/engine_bench_config.h"
#include "transport/transport.h"
#include "transport/transport_manager.h"

namespace velkor::engine {
namespace {

constexpr int kOtherMembers = 99;

// An identity of its own and one of its key packages.
std::pair<std::string, Bytes> member_key_package(const std::shared_ptr<const platform::time::Clock>& clock) {
  auto storage = std::make_shared<mls::testing::MemoryBackend>();
  auto identity = mls::MlsManager::mint_identity(storage);
  if (!identity) throw std::runtime_error(identity.error().display());
  const std::string address = core::encode_address(identity->address);
  mls::MlsManager manager(storage, address, clock);
  if (!manager.load_or_create_identity()) throw std::runtime_error("identity");
  auto bundle = manager.generate_key_package();
  if (!bundle) throw std::runtime_error(bundle.error().display());
  return {address, bundle->key_package_data};
}

struct GroupFixture {
  std::shared_ptr<const platform::time::Clock> clock = std::make_shared<platform::time::SystemClock>();
  std::unique_ptr<Velkor> engine;
  std::string group_id;

  GroupFixture() {
    auto secure = std::make_shared<mls::testing::MemoryBackend>();
    auto identity = mls::MlsManager::mint_identity(secure);
    if (!identity) throw std::runtime_error(identity.error().display());
    EngineConfig config = engine_bench_config(core::encode_address(identity->address));
    config.protocol.enable_internet = true;
    config.protocol.group.max_group_members = 128;
    config.protocol.ack.max_pending_acks = 4096;
    auto made = Velkor::create(config, clock);
    if (!made) throw std::runtime_error(made.error().display());
    engine = std::move(*made);
    engine->transport_manager().register_transport(protocol::TransportType::Internet, std::make_shared<DropLink>());
    if (!engine->initialize_mls(secure, std::make_shared<protocol::BenchStateStorage>())) throw std::runtime_error("mls");
    if (!engine->start()) throw std::runtime_error("start");
    auto group = engine->create_group("bench");
    if (!group) throw std::runtime_error(group.error().display());
    group_id = group->group_id;
    {
      auto manager = engine->mls_manager()->read();
      for (int i = 0; i < kOtherMembers; ++i) {
        auto [user, key_package] = member_key_package(clock);
        if (!(**manager)->add_member(group_id, user, key_package)) throw std::runtime_error("add_member");
      }
    }
    auto members = engine->report_unproven_group_leaves(group_id);
    if (!members || members->size() != kOtherMembers + 1) throw std::runtime_error("roster");
  }
};

void BM_SendGroupMessageToOneHundredMembers(benchmark::State& state) {
  static GroupFixture* fixture = new GroupFixture();
  Velkor& engine = *fixture->engine;
  const std::string text(200, 'x');
  std::vector<platform::codec::Uuid> unsettled;
  for (auto _ : state) {
    auto ids = engine.send_group_message(fixture->group_id, text, std::nullopt, std::nullopt);
    if (!ids || ids->size() != kOtherMembers) {
      state.SkipWithError(ids ? "not every member got a copy" : ids.error().display().c_str());
      break;
    }
    unsettled.insert(unsettled.end(), ids->begin(), ids->end());
    if (unsettled.size() >= 16 * kOtherMembers) {
      state.PauseTiming();
      for (const platform::codec::Uuid& id : unsettled) engine.settle_message(id);
      unsettled.clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * kOtherMembers);
}
BENCHMARK(BM_SendGroupMessageToOneHundredMembers)->Unit(benchmark::kMillisecond);

// The seals kept of the group copies in flight, holding `range(0)` copies:
// one copy kept and looked up as its send and hand-over do, then forgotten
// as its acknowledgement does; at capacity each keep drops the oldest.
void BM_KeepGroupCopySeal(benchmark::State& state) {
  // Message ids are random; drawn here without the system source's cost.
  std::mt19937_64 random(7);
  const auto random_id = [&] {
    std::array<std::uint8_t, 16> raw{};
    for (std::size_t i = 0; i < raw.size(); i += 8) {
      const std::uint64_t bits = random();
      for (std::size_t j = 0; j < 8; ++j) raw[i + j] = static_cast<std::uint8_t>(bits >> (8 * j));
    }
    return platform::codec::Uuid::from_bytes(raw);
  };
  group_mesh::GroupCopySeals seals;
  auto seal = std::make_shared<const group_mesh::GroupCopySeal>(
      group_mesh::GroupCopySeal{.group_id = "group:bench", .epoch = 1, .epoch_tag = Bytes(32, 1), .generation = 5,
                                .readers = std::make_shared<const std::vector<Bytes>>(100, Bytes(32, 2))});
  for (std::int64_t i = 0; i < state.range(0); ++i) seals.keep(random_id(), seal);
  for (auto _ : state) {
    const platform::codec::Uuid id = random_id();
    seals.keep(id, seal);
    benchmark::DoNotOptimize(seals.find(id));
    if (seals.size() < group_mesh::kGroupCopySealCapacity) seals.forget(id);
  }
}
BENCHMARK(BM_KeepGroupCopySeal)->Arg(16)->Arg(group_mesh::kGroupCopySealCapacity)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace velkor::engine
