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

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/host_events.h"
#include "ffi/keyed_host.h"
#include "host_codec.h"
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

using bench_host::check;

// One link; with Sealed, encryption, automatic key exchange and sessions
// required.
class Host {
 public:
  Host(std::string_view user, Link link, Payload payload, std::uint64_t callback, std::uint64_t mls_store,
       std::uint64_t state_store)
      : link_(link),
        engine_(user,
                {.ble = link == Link::Ble, .wifi_direct = link == Link::WifiDirect, .encryption = payload == Payload::Sealed},
                callback, mls_store, state_store) {
    CallStatus status{};
    if (link == Link::Ble) {
      bind_velkor_bind_fn_method_velkor_ble_status_changed(ref(), 1, &status);
    } else {
      bind_velkor_bind_fn_method_velkor_wifi_direct_status_changed(ref(), 1, &status);
    }
    check(status, "link up");
  }

  VelkorHandle ref() const { return engine_.ref(); }
  const std::string& address() const { return engine_.address(); }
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
        bind_velkor_bind_fn_method_velkor_ble_fragment_received(to.ref(), text_argument(address()), frame, &status);
      } else {
        bind_velkor_bind_fn_method_velkor_wifi_direct_message_received(to.ref(), text_argument(address()), frame,
                                                                       &status);
      }
      ++carried;
    }
  }

 private:
  Link link_;
  bench_host::KeyedEngine engine_;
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
  bench_host::run_until(done, [&] { pump(a, b); }, what);
}

struct FreshHost {
  FreshHost() {
    bench_host::register_memory_host<count_event>();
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
