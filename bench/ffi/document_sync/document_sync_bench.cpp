// Document sync between two engines in one process, hosted only through the
// exported C functions of libvelkor.so: MLS over the host's in-memory
// storage, encryption required, a Wi-Fi Direct link the host's loop pumps
// (each round carries every queued message both ways, then ticks both
// engines). A holds the automerge-paper trace typed into one document of
// its one-to-one space with B. Set-up and checks are untimed; each
// iteration's time is measured by hand and ends at B's "data_changed".
// - Full sync: B starts empty (wipe_all); A offers its versions (an
//   interest change forces the offer) and carries the snapshot over the
//   media path until B has stored the document.
// - One edit: one `text_insert` and `flush` at A until B applied the delta.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/host_events.h"
#include "ffi/keyed_host.h"
#include "host_codec.h"
#include "support/traces/editing_trace.h"
#include "velkor/velkor.h"

namespace {

using demo::Decoder;
using demo::Encoder;
using demo::take;
using demo::text_argument;

const velkor::test_support::EditingTrace& paper_trace() {
  static const velkor::test_support::EditingTrace trace =
      velkor::test_support::read_editing_trace(VELKOR_VECTORS_DIR "/traces/automerge-paper.json.gz");
  return trace;
}

// What each engine's host has seen, indexed by callback handle.
struct HostTally {
  std::uint64_t sessions = 0;
  std::uint64_t data_changed = 0;
};
HostTally tallies[2];

void count_event(std::uint64_t handle, const ByteBuffer& event) {
  if (bench_host::event_starts_with(event, R"({"type":"secure_session_established")")) ++tallies[handle].sessions;
  if (bench_host::event_starts_with(event, R"({"type":"data_changed")")) ++tallies[handle].data_changed;
}

enum class Wire { Json, Binary };

using bench_host::check;

// Wi-Fi Direct only; encryption, automatic key exchange and sessions
// required; the data layer on; the binary wire form when asked for.
class Host {
 public:
  Host(std::string_view user, Wire wire, std::uint64_t callback, std::uint64_t mls_store, std::uint64_t state_store)
      : engine_(user, {.wire_v1 = wire == Wire::Binary, .data_layer = true}, callback, mls_store, state_store) {
    CallStatus status{};
    bind_velkor_bind_fn_method_velkor_wifi_direct_status_changed(ref(), 1, &status);
    store_ = bind_velkor_bind_fn_constructor_datastore_new(ref(), &status);
    check(status, "start");
  }
  ~Host() {
    CallStatus status{};
    bind_velkor_bind_fn_free_datastore(store_, &status);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  VelkorHandle ref() const { return engine_.ref(); }
  DataStoreHandle store() const {
    CallStatus status{};
    return bind_velkor_bind_fn_clone_datastore(store_, &status);
  }
  const std::string& address() const { return engine_.address(); }

 private:
  bench_host::KeyedEngine engine_;
  DataStoreHandle store_ = nullptr;
};

// Hands everything `from` queued to `to`, as the link would; how many messages.
std::size_t carry(const Host& from, const Host& to) {
  std::size_t carried = 0;
  for (;;) {
    CallStatus status{};
    Decoder packet(take(bind_velkor_bind_fn_method_velkor_wifi_direct_get_next_message(from.ref(), &status)));
    if (packet.u8() != 1) return carried;
    packet.text();  // the peer: always `to` here
    bind_velkor_bind_fn_method_velkor_wifi_direct_message_received(to.ref(), text_argument(from.address()),
                                                                   Encoder().blob(packet.blob()).buffer(), &status);
    ++carried;
  }
}

// One round of the host's loop: both directions carried, both engines ticked.
std::size_t pump(const Host& a, const Host& b) {
  const std::size_t carried = carry(a, b) + carry(b, a);
  CallStatus status{};
  bind_velkor_bind_fn_method_velkor_process(a.ref(), &status);
  bind_velkor_bind_fn_method_velkor_process(b.ref(), &status);
  return carried;
}

// Pumps until three rounds in a row carried nothing.
void settle(const Host& a, const Host& b) {
  for (int quiet = 0; quiet < 3;) quiet = pump(a, b) == 0 ? quiet + 1 : 0;
}

// Pumps until `done` holds, thirty seconds at most.
template <typename Done>
void pump_until(const Host& a, const Host& b, Done done, const char* what) {
  bench_host::run_until(done, [&] { pump(a, b); }, what);
}

constexpr std::string_view kDoc = "paper";
constexpr std::string_view kText = "text";

std::string text_of(const Host& host, std::string_view space) {
  CallStatus status{};
  const std::vector<std::uint8_t> bytes = take(bind_velkor_bind_fn_method_datastore_text_value(
      host.store(), text_argument(space), text_argument(kDoc), text_argument(kText), &status));
  check(status, "text_value");
  return std::string(bytes.begin(), bytes.end());
}

// Interest patterns as a sequence of strings.
ByteBuffer patterns(std::string_view pattern) { return Encoder().u32(1).text(pattern).buffer(); }

// The callback tables registered and the host's storage and tallies emptied,
// before any engine of a pair exists.
struct FreshHost {
  FreshHost() {
    bench_host::register_memory_host<count_event>();
    tallies[0] = tallies[1] = {};
  }
};

// A and B with a confirmed session, A's one-to-one space with B holding the
// paper document, and B holding the same text.
struct Pair {
  explicit Pair(Wire wire) : a("alice", wire, 0, 2001, 2002), b("bob", wire, 1, 2011, 2012) {
    type_paper_trace();
    CallStatus status{};
    bind_velkor_bind_fn_method_velkor_wifi_direct_peer_connected(a.ref(), text_argument(b.address()), &status);
    bind_velkor_bind_fn_method_velkor_wifi_direct_peer_connected(b.ref(), text_argument(a.address()), &status);
    pump_until(a, b, [] { return tallies[0].sessions > 0 && tallies[1].sessions > 0; }, "the secure session");
    settle(a, b);
    // The offers made on contact went nowhere while the session was
    // pending, and the next one is 30 s away: the first sync is forced too.
    sync_fully();
  }

  // B emptied, then A's offer until B stored the document and B's text
  // checked; the seconds from the offer to B's "data_changed".
  double sync_fully() {
    CallStatus status{};
    bind_velkor_bind_fn_method_datastore_wipe_all(b.store(), &status);
    check(status, "wipe_all");
    settle(a, b);
    const std::uint64_t before = tallies[1].data_changed;
    // Each change of A's interest in the space offers A's versions at once.
    narrowed_ = !narrowed_;
    const auto start = std::chrono::steady_clock::now();
    bind_velkor_bind_fn_method_datastore_set_interest(a.store(), text_argument(b.address()),
                                                      patterns(narrowed_ ? kDoc : "*"), &status);
    const double seconds = seconds_until_b_changed(before, start);
    check(status, "set_interest");
    settle(a, b);
    check_b_matches(paper_trace().end_content);
    return seconds;
  }

  void type_paper_trace() {
    CallStatus status{};
    const std::string& space = b.address();
    for (const auto& patch : paper_trace().patches) {
      if (patch.del > 0) {
        bind_velkor_bind_fn_method_datastore_text_delete(a.store(), text_argument(space), text_argument(kDoc),
                                                         text_argument(kText), patch.pos, patch.del, &status);
      }
      if (!patch.text.empty()) {
        bind_velkor_bind_fn_method_datastore_text_insert(a.store(), text_argument(space), text_argument(kDoc),
                                                         text_argument(kText), patch.pos, text_argument(patch.text),
                                                         &status);
      }
      check(status, "typing the trace");
    }
    bind_velkor_bind_fn_method_datastore_flush(a.store(), text_argument(space), text_argument(kDoc), &status);
    check(status, "flush");
  }

  void check_b_matches(const std::string& expected) const {
    if (text_of(b, a.address()) != expected) throw std::runtime_error("B's text differs from A's");
  }

  // Pumps until B raised one more "data_changed"; the seconds it took.
  double seconds_until_b_changed(std::uint64_t before, const std::chrono::steady_clock::time_point start) const {
    pump_until(a, b, [before] { return tallies[1].data_changed > before; }, "B's data_changed");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  bool narrowed_ = false;
  FreshHost fresh;
  Host a;
  Host b;
};

void BM_FullSyncOverMediaPath(benchmark::State& state, Wire wire) {
  Pair pair(wire);
  for (auto _ : state) state.SetIterationTime(pair.sync_fully());
}
BENCHMARK_CAPTURE(BM_FullSyncOverMediaPath, json_wire, Wire::Json)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(BM_FullSyncOverMediaPath, binary_wire, Wire::Binary)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_OneEditToPeer(benchmark::State& state, Wire wire) {
  Pair pair(wire);
  const std::string& space = pair.b.address();
  std::uint32_t position = 0;
  for (auto _ : state) {
    CallStatus status{};
    const std::uint64_t before = tallies[1].data_changed;
    const auto start = std::chrono::steady_clock::now();
    bind_velkor_bind_fn_method_datastore_text_insert(pair.a.store(), text_argument(space), text_argument(kDoc),
                                                     text_argument(kText), position++ % 1000, text_argument("x"),
                                                     &status);
    bind_velkor_bind_fn_method_datastore_flush(pair.a.store(), text_argument(space), text_argument(kDoc), &status);
    state.SetIterationTime(pair.seconds_until_b_changed(before, start));
    check(status, "text_insert and flush");
    settle(pair.a, pair.b);
    pair.check_b_matches(text_of(pair.a, pair.b.address()));
  }
}
BENCHMARK_CAPTURE(BM_OneEditToPeer, json_wire, Wire::Json)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(500);
BENCHMARK_CAPTURE(BM_OneEditToPeer, binary_wire, Wire::Binary)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(500);

}  // namespace
