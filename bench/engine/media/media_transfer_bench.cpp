// A 10 MiB sealed file between two engines in one process over Wi-Fi
// Direct (32 KiB chunks, window 4) in the binary wire form: Alice's set-up and pump, Bob's opening
// and assembly, the acknowledgements back, until Bob raised the file. The
// peak heap is read from a counting allocator and reported against the
// file's size.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "engine/media/media_state.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "engine/velkor.h"
#include "mls/manager/memory_backend.h"
#include "mls/manager/welcome_message.h"
#include "engine/bench_session.h"
#include "protocol/engine_bench_config.h"
#include "protocol/bench_state_storage.h"
#include "transport/transport_manager.h"
#include "transport/wifi_direct/wifi_direct_transport.h"

namespace {

std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void note_allocation(std::int64_t size) {
  const std::int64_t now = live_bytes.fetch_add(size) + size;
  std::int64_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Counting allocator: each block carries its size in a 16-byte header.
void* operator new(std::size_t size) {
  auto* block = static_cast<std::size_t*>(std::malloc(size + 16));
  if (block == nullptr) throw std::bad_alloc();
  *block = size;
  note_allocation(static_cast<std::int64_t>(size));
  return reinterpret_cast<char*>(block) + 16;
}
void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - 16);
  live_bytes.fetch_sub(static_cast<std::int64_t>(*block));
  std::free(block);
}
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace velkor::engine {
namespace {

constexpr std::size_t kFileBytes = 10 * 1024 * 1024;

struct Node {
  std::unique_ptr<Velkor> engine;
  std::shared_ptr<transport::wifi_direct::WifiDirectTransport> wifi;
  bool received = false;
};

std::unique_ptr<Node> make_node(std::string name, const std::shared_ptr<const platform::time::Clock>& clock) {
  EngineConfig config = engine_bench_config(std::move(name));
  config.protocol.enable_wifi_direct = true;
  config.protocol.encryption.enabled = true;
  config.protocol.encryption.require_encryption = true;
  // Both ends speak the binary wire form, as peers that advertised it do.
  config.protocol.wire_v1_enabled = true;
  auto made = Velkor::create(config, clock);
  if (!made) return nullptr;
  auto node = std::make_unique<Node>();
  node->engine = std::move(*made);
  Node* raw = node.get();
  node->engine->on_event([raw](const ProtocolEvent& event) {
    if (event.name() == "protocol.file.received") raw->received = true;
  });
  node->wifi = std::make_shared<transport::wifi_direct::WifiDirectTransport>(clock);
  node->engine->transport_manager().register_transport(protocol::TransportType::WifiDirect, node->wifi);
  if (!node->engine->start()) return nullptr;
  node->wifi->set_status(transport::TransportStatus::Available);
  if (!node->engine->initialize_mls(std::make_shared<mls::testing::MemoryBackend>(),
                                    std::make_shared<protocol::BenchStateStorage>())) {
    return nullptr;
  }
  return node;
}

// Moves every queued frame of `from` to `to` and runs `to`'s receive path.
void carry(Node& from, Node& to) {
  while (auto frame = from.wifi->get_next_message()) {
    if (!*frame) break;
    (void)to.wifi->on_data_received_from((*frame)->bytes, from.engine->local_user_id());
  }
  while (to.engine->receive_message_core()) {
  }
}

void BM_SealedMediaTransfer10MiB(benchmark::State& state) {
  auto clock = std::make_shared<platform::time::SystemClock>();
  auto alice = make_node("alice", clock);
  auto bob = make_node("bob", clock);
  if (!alice || !bob) {
    state.SkipWithError("engine setup failed");
    return;
  }
  alice->wifi->add_peer(bob->engine->local_user_id());
  bob->wifi->add_peer(alice->engine->local_user_id());
  alice->engine->transport_manager().set_wire_v1_peer(bob->engine->local_user_id(), true);
  bob->engine->transport_manager().set_wire_v1_peer(alice->engine->local_user_id(), true);
  if (const std::string failed = confirm_session(*alice->engine, *bob->engine); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  // Bob's side of the session is confirmed by the first chunk he opens.
  Bytes file(kFileBytes);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  const std::string bob_id = bob->engine->local_user_id();
  std::int64_t worst_peak = 0;
  for (auto _ : state) {
    bob->received = false;
    const std::int64_t base = live_bytes.load();
    peak_bytes.store(base);
    auto sent = alice->engine->send_media_core(bob_id, file, "big.bin", core::ContentType::File, MediaSendOptions{},
                                               std::nullopt);
    if (!sent) {
      state.SkipWithError(sent.error().display().c_str());
      break;
    }
    for (int round = 0; round < 100000 && !bob->received; ++round) {
      carry(*alice, *bob);
      carry(*bob, *alice);
      alice->engine->pump_outbound_media();
    }
    carry(*bob, *alice);
    if (!bob->received) {
      state.SkipWithError("the file did not arrive");
      break;
    }
    worst_peak = std::max(worst_peak, peak_bytes.load() - base);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
  state.counters["peak_heap_over_file"] = static_cast<double>(worst_peak) / static_cast<double>(kFileBytes);
}
BENCHMARK(BM_SealedMediaTransfer10MiB)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
}  // namespace velkor::engine
