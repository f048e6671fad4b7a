// Two engines in one process hosted through the exported C functions of
// libvelkor.so, exchanging 200-byte plaintext messages end to end: the send,
// the sender's pulls, the receiver's ingress with its drain, the
// acknowledgement's way back and a tick of each engine. A message counts
// when the receiver's host has its received event and the sender's host its
// delivered event. Cases: Wi-Fi Direct (whole messages) and BLE (fragments
// at the default MTU of 185), each also after a first run of 1,100
// messages that fills what the links keep of received messages (the BLE
// link keeps up to 1,024 completed ones for their resends). Each case also
// reports the heap allocations per message.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/allocation_counter.h"
#include "ffi/host_events.h"
#include "velkor/velkor.h"

namespace {

// The host's own bytes are handed over without a copy of its own, so the
// allocations counted per message are the library's.
ByteBuffer library_buffer(std::span<const std::uint8_t> bytes) {
  CallStatus status{};
  return ffi_velkor_bind_buffer_from_bytes(
      ForeignBytes{static_cast<std::int32_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data()}, &status);
}

ByteBuffer text_buffer(std::string_view text) {
  return library_buffer({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

void release(ByteBuffer buffer) {
  CallStatus status{};
  ffi_velkor_bind_buffer_free(buffer, &status);
}

std::uint32_t read_u32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

// What each engine's host has seen, indexed by callback handle.
struct HostTally {
  std::uint64_t received = 0;
  std::uint64_t delivered = 0;
};
HostTally tallies[2];

void count_event(std::uint64_t handle, const ByteBuffer& event) {
  if (bench_host::event_starts_with(event, R"({"type":"message_received")")) ++tallies[handle].received;
  if (bench_host::event_starts_with(event, R"({"type":"message_delivered")")) ++tallies[handle].delivered;
}

enum class Link { WifiDirect, Ble };

ByteBuffer config_record(std::string_view user, Link link) {
  std::vector<std::uint8_t> out;
  put_text(out, "bench");
  put_text(out, user);
  for (bool on : {link == Link::Ble, link == Link::WifiDirect, false, false, false}) out.push_back(on ? 1 : 0);
  out.push_back(0);  // prefer_online
  out.push_back(8);  // initial_ttl
  for (int i = 0; i < 4; ++i) out.push_back(0);  // encryption off
  for (std::uint64_t value : {16ULL, 256ULL, 300'000ULL}) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  put_u32(out, 1);   // DropOldest
  out.push_back(0);  // retry pacing
  put_u32(out, 32);  // group members
  for (int i = 0; i < 11 + 2 + 2; ++i) out.push_back(0);  // switches, no overrides, two last switches
  return library_buffer(out);
}

class Engine {
 public:
  Engine(std::string_view user, std::uint64_t callback, Link link) : name_(user) {
    CallStatus status{};
    handle_ = bind_velkor_bind_fn_constructor_velkor_new(config_record(user, link), &status);
    bind_velkor_bind_fn_method_velkor_set_event_callback(ref(), callback, &status);
    bind_velkor_bind_fn_method_velkor_start(ref(), &status);
  }
  ~Engine() {
    CallStatus status{};
    bind_velkor_bind_fn_free_velkor(handle_, &status);
  }
  VelkorHandle ref() const {
    CallStatus status{};
    return bind_velkor_bind_fn_clone_velkor(handle_, &status);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  VelkorHandle handle_ = nullptr;
};

void bring_up(const Engine& self, const Engine& peer, Link link) {
  CallStatus status{};
  if (link == Link::Ble) {
    bind_velkor_bind_fn_method_velkor_ble_status_changed(self.ref(), 1, &status);
    bind_velkor_bind_fn_method_velkor_ble_peer_discovered(self.ref(), text_buffer(peer.name()), -50, &status);
  } else {
    bind_velkor_bind_fn_method_velkor_wifi_direct_status_changed(self.ref(), 1, &status);
    bind_velkor_bind_fn_method_velkor_wifi_direct_peer_connected(self.ref(), text_buffer(peer.name()), &status);
  }
}

// Pulls everything `from` queued and hands it to `to`, as the radio would.
void carry(const Engine& from, const Engine& to, Link link) {
  for (;;) {
    CallStatus status{};
    ByteBuffer packet = link == Link::Ble
                            ? bind_velkor_bind_fn_method_velkor_ble_get_next_fragment(from.ref(), &status)
                            : bind_velkor_bind_fn_method_velkor_wifi_direct_get_next_message(from.ref(), &status);
    if (packet.len == 0 || packet.data[0] == 0) {
      release(packet);
      return;
    }
    // OutboundPacket after the tag: peer, then data with its i32 count, which
    // is exactly the byte-string argument the ingress takes.
    const std::uint32_t peer_length = read_u32(packet.data + 1);
    const std::uint8_t* data = packet.data + 5 + peer_length;
    const std::uint32_t data_length = read_u32(data);
    const std::span<const std::uint8_t> frame(data, 4 + data_length);
    if (link == Link::Ble) {
      bind_velkor_bind_fn_method_velkor_ble_fragment_received(to.ref(), text_buffer(from.name()), library_buffer(frame),
                                                              &status);
    } else {
      bind_velkor_bind_fn_method_velkor_wifi_direct_message_received(to.ref(), text_buffer(from.name()),
                                                                     library_buffer(frame), &status);
    }
    release(packet);
  }
}

// One message from alice to bob, carried there and acknowledged back.
void exchange(const Engine& alice, const Engine& bob, Link link, const std::string& content) {
  static const std::vector<std::uint8_t> medium{0, 0, 0, 2};
  static const std::vector<std::uint8_t> no_reply{0};
  CallStatus status{};
  release(bind_velkor_bind_fn_method_velkor_send_message(alice.ref(), text_buffer("bob"), text_buffer(content),
                                                         library_buffer(medium), library_buffer(no_reply), &status));
  carry(alice, bob, link);
  carry(bob, alice, link);
  bind_velkor_bind_fn_method_velkor_process(alice.ref(), &status);
  bind_velkor_bind_fn_method_velkor_process(bob.ref(), &status);
}

// Messages exchanged before the timing, in the filled cases.
constexpr int kFillMessages = 1'100;

void BM_Exchange(benchmark::State& state, Link link, bool filled) {
  bind_velkor_bind_fn_init_callback_vtable_eventcallback(bench_host::counting_event_table<count_event>());
  tallies[0] = tallies[1] = {};
  Engine alice("alice", 0, link);
  Engine bob("bob", 1, link);
  bring_up(alice, bob, link);
  bring_up(bob, alice, link);
  const std::string content(200, 'b');
  const int fill = filled ? kFillMessages : 0;
  for (int i = 0; i < fill; ++i) exchange(alice, bob, link, content);
  const std::uint64_t allocations_before = bench_host::allocations_so_far();

  for (auto _ : state) exchange(alice, bob, link, content);
  const auto messages = static_cast<std::uint64_t>(state.iterations());
  const std::uint64_t allocations = bench_host::allocations_so_far() - allocations_before;
  const std::uint64_t all = messages + static_cast<std::uint64_t>(fill);
  if (tallies[1].received != all || tallies[0].delivered != all) {
    state.SkipWithError("a message was not received or not delivered");
  }
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  state.counters["allocs/message"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(BM_Exchange, wifi_direct, Link::WifiDirect, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Exchange, ble_mtu_185, Link::Ble, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Exchange, wifi_direct_filled, Link::WifiDirect, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Exchange, ble_mtu_185_filled, Link::Ble, true)->Unit(benchmark::kMicrosecond);

}  // namespace
