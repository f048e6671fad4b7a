// Two keyed engines (MLS over the host's in-memory storage) hosted only
// through the exported C functions of libvelkor.so, exchanging 200-byte
// texts end to end: the send, the sender's pulls, the receiver's ingress
// with its drain, the acknowledgement's way back and a tick of each engine.
// A text counts when the receiver's host has its received event and the
// sender's host its delivered event. Sealed: encryption required, over a
// confirmed one-to-one session. Plain: encryption off, so the texts travel
// in the clear between engines that hold identity keys. Over Wi-Fi Direct
// (whole messages) or BLE (fragments at the default 185-byte frames).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/host_events.h"
#include "host_codec.h"
#include "memory_state_provider.h"
#include "velkor/velkor.h"

namespace {

using demo::Decoder;
using demo::Encoder;
using demo::take;
using demo::text_argument;

struct HostTally {
  std::uint64_t sessions = 0;
  std::uint64_t received = 0;
  std::uint64_t delivered = 0;
};
HostTally tallies[2];

void count_event(std::uint64_t handle, const ByteBuffer& event) {
  if (bench_host::event_starts_with(event, R"({"type":"secure_session_established")")) ++tallies[handle].sessions;
  if (bench_host::event_starts_with(event, R"({"type":"message_received")")) ++tallies[handle].received;
  if (bench_host::event_starts_with(event, R"({"type":"message_delivered")")) ++tallies[handle].delivered;
}

enum class Link { WifiDirect, Ble };
enum class Payload { Sealed, Plain };

// The link alone; with Sealed, encryption, automatic key exchange and sessions
// required; everything else at its default.
ByteBuffer config_record(std::string_view user, Link link, Payload payload) {
  const bool sealed = payload == Payload::Sealed;
  Encoder record;
  record.text("bench").text(user);
  record.flag(link == Link::Ble).flag(link == Link::WifiDirect).flag(false).flag(false).flag(false);
  record.flag(false).u8(8);                                                   // prefer_online, initial_ttl
  record.flag(sealed).flag(sealed).flag(sealed).flag(sealed);                 // encryption and its switches
  record.u64(16).u64(256).u64(300'000).u32(1);                                // pending queue, DropOldest
  record.flag(false).u32(32);                                                 // retry pacing, group members
  for (int i = 0; i < 4; ++i) record.flag(false);                             // group relay, MLS group, identity
  record.flag(false);                                                         // wire_v1_enabled
  for (int i = 0; i < 6; ++i) record.flag(false);                             // Nostr, envelope, rich, ack switches
  record.u8(0).u8(0);                                                         // mesh_relay, custody: defaults
  record.flag(false).flag(false);                                             // data layer, control freshness
  return record.buffer();
}

void check(CallStatus& status, const char* what) {
  if (status.code == 0) return;
  throw std::runtime_error(std::string(what) + " failed: " + demo::failure_text(status));
}

class Host {
 public:
  Host(std::string_view user, Link link, Payload payload, std::uint64_t callback, std::uint64_t mls_store,
       std::uint64_t state_store)
      : link_(link) {
    CallStatus status{};
    engine_ = bind_velkor_bind_fn_constructor_velkor_new(config_record(user, link, payload), &status);
    check(status, "velkor_new");
    bind_velkor_bind_fn_method_velkor_set_event_callback(ref(), callback, &status);
    bind_velkor_bind_fn_method_velkor_initialize_mls(ref(), mls_store, state_store, &status);
    check(status, "initialize_mls");
    Decoder address(take(bind_velkor_bind_fn_method_velkor_local_address(ref(), &status)));
    if (address.u8() != 1) throw std::runtime_error("no local address");
    address_ = address.text();
    bind_velkor_bind_fn_method_velkor_start(ref(), &status);
    if (link == Link::Ble) {
      bind_velkor_bind_fn_method_velkor_ble_status_changed(ref(), 1, &status);
    } else {
      bind_velkor_bind_fn_method_velkor_wifi_direct_status_changed(ref(), 1, &status);
    }
    check(status, "start");
  }
  ~Host() {
    CallStatus status{};
    bind_velkor_bind_fn_method_velkor_stop(ref(), &status);
    bind_velkor_bind_fn_free_velkor(engine_, &status);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  VelkorHandle ref() const {
    CallStatus status{};
    return bind_velkor_bind_fn_clone_velkor(engine_, &status);
  }
  const std::string& address() const { return address_; }
  void meet(const Host& peer) const {
    CallStatus status{};
    if (link_ == Link::Ble) {
      bind_velkor_bind_fn_method_velkor_ble_peer_discovered(ref(), text_argument(peer.address()), -50, &status);
    } else {
      bind_velkor_bind_fn_method_velkor_wifi_direct_peer_connected(ref(), text_argument(peer.address()), &status);
    }
  }
  // Hands everything queued to `to`, as the radio would; how many frames.
  std::size_t carry_to(const Host& to) const {
    std::size_t carried = 0;
    for (;;) {
      CallStatus status{};
      Decoder packet(take(link_ == Link::Ble ? bind_velkor_bind_fn_method_velkor_ble_get_next_fragment(ref(), &status)
                                             : bind_velkor_bind_fn_method_velkor_wifi_direct_get_next_message(
                                                   ref(), &status)));
      if (packet.u8() != 1) return carried;
      packet.text();  // the peer: always `to` here
      const ByteBuffer frame = Encoder().blob(packet.blob()).buffer();
      if (link_ == Link::Ble) {
        bind_velkor_bind_fn_method_velkor_ble_fragment_received(to.ref(), text_argument(address_), frame, &status);
      } else {
        bind_velkor_bind_fn_method_velkor_wifi_direct_message_received(to.ref(), text_argument(address_), frame,
                                                                       &status);
      }
      ++carried;
    }
  }

 private:
  Link link_;
  VelkorHandle engine_ = nullptr;
  std::string address_;
};

// One round of the hosts' loop: both directions carried, both engines ticked.
std::size_t pump(const Host& a, const Host& b) {
  const std::size_t carried = a.carry_to(b) + b.carry_to(a);
  CallStatus status{};
  bind_velkor_bind_fn_method_velkor_process(a.ref(), &status);
  bind_velkor_bind_fn_method_velkor_process(b.ref(), &status);
  return carried;
}

template <typename Done>
void pump_until(const Host& a, const Host& b, Done done, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(std::string(what) + " never happened");
    pump(a, b);
  }
}

struct FreshHost {
  FreshHost() {
    bind_velkor_bind_fn_init_callback_vtable_eventcallback(bench_host::counting_event_table<count_event>());
    bind_velkor_bind_fn_init_callback_vtable_mlsstorageprovider(memory_state_provider_table());
    bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(memory_state_provider_table());
    memory_state_provider_clear();
    tallies[0] = tallies[1] = {};
  }
};

struct Pair {
  Pair(Link link, Payload payload)
      : a("alice", link, payload, 0, 3001, 3002), b("bob", link, payload, 1, 3011, 3012) {
    a.meet(b);
    b.meet(a);
    if (payload == Payload::Sealed) {
      pump_until(a, b, [] { return tallies[0].sessions > 0 && tallies[1].sessions > 0; }, "the secure session");
    }
    for (int quiet = 0; quiet < 3;) quiet = pump(a, b) == 0 ? quiet + 1 : 0;
  }
  FreshHost fresh;
  Host a;
  Host b;
};

void BM_KeyedExchange(benchmark::State& state, Link link, Payload payload) {
  Pair pair(link, payload);
  const std::string content(200, 'x');
  const Encoder medium = [] {
    Encoder priority;
    priority.u32(2);
    return priority;
  }();
  // Setting the session up delivered messages of its own.
  const std::uint64_t received_before = tallies[1].received;
  const std::uint64_t delivered_before = tallies[0].delivered;
  for (auto _ : state) {
    const std::uint64_t delivered = tallies[0].delivered;
    CallStatus status{};
    take(bind_velkor_bind_fn_method_velkor_send_message(pair.a.ref(), text_argument(pair.b.address()),
                                                                  text_argument(content), Encoder(medium).buffer(),
                                                                  Encoder().u8(0).buffer(), &status));
    check(status, "send_message");
    pump_until(pair.a, pair.b, [&] { return tallies[0].delivered > delivered; }, "the delivered event");
  }
  if (tallies[1].received - received_before != tallies[0].delivered - delivered_before) {
    state.SkipWithError("a text was received twice or not at all");
  }
}
BENCHMARK_CAPTURE(BM_KeyedExchange, sealed_wifi_direct, Link::WifiDirect, Payload::Sealed)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_KeyedExchange, sealed_ble_mtu_185, Link::Ble, Payload::Sealed)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_KeyedExchange, plain_wifi_direct, Link::WifiDirect, Payload::Plain)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_KeyedExchange, plain_ble_mtu_185, Link::Ble, Payload::Plain)->Unit(benchmark::kMicrosecond);

}  // namespace
