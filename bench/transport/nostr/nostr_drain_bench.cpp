// The Nostr link's drain: queued 1 KiB messages handed out one signed,
// sealed relay message per get_next_signed_event call, each sealed to the
// recipient's known Nostr key (a fresh ephemeral key, one ECDH, NIP-44 and
// a BIP-340 signature per frame).
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/peer_address.h"
#include "platform/time/clock.h"
#include "transport/nostr/nostr_keys.h"
#include "transport/nostr_link/nostr_transport.h"

namespace velkor::transport {
namespace {

constexpr int kBatch = 64;

std::string address_of(std::uint8_t n) {
  core::PeerAddress address;
  address.bytes.fill(n);
  return core::encode_address(address);
}

core::Message message_to(const std::string& recipient, std::uint32_t n) {
  core::Message m;
  m.id.bytes[0] = static_cast<std::uint8_t>(n);
  m.id.bytes[1] = static_cast<std::uint8_t>(n >> 8);
  m.id.bytes[6] = 0x40;
  m.id.bytes[8] = 0x80;
  m.sender = address_of(1);
  m.recipient = recipient;
  m.app_id = "app";
  m.timestamp = 1'700'000'000'000;
  m.content = std::string(1024, 'x');
  return m;
}

void BM_DrainSealedFrames(benchmark::State& state) {
  auto link = *NostrTransport::create(address_of(1), platform::time::system_clock());
  const std::string peer = address_of(2);
  link->set_peer_key(peer, nostr::derive_signing_keys(Bytes(32, 4))->public_key_hex());
  link->set_status(TransportStatus::Available);
  std::uint32_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i) {
      if (!link->send(message_to(peer, ++n))) throw std::runtime_error("send refused");
    }
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i) {
      auto event = link->get_next_signed_event();
      if (!event || !*event) throw std::runtime_error("drain failed");
      link->confirm_sent((*event)->message_id);
      benchmark::DoNotOptimize(event);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DrainSealedFrames)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::transport
