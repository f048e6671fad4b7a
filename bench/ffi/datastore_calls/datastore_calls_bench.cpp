// The automerge-paper trace typed through libvelkor.so's exported
// `datastore_text_insert` / `datastore_text_delete`, one C call per patch
// (259,778 calls), as a host calls them: a cloned handle and fresh library
// buffers for the arguments on every call, an engine over the built-in file
// stores. Each call is timed with its clone and its buffers; the counters
// give the average, the median and the 99th percentile over every call of
// the run. Set-up, the check of the typed text and the document's deletion
// are untimed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "host_codec.h"
#include "support/traces/editing_trace.h"
#include "velkor/velkor.h"

namespace {

using demo::Encoder;
using demo::take;
using demo::text_argument;

const velkor::test_support::EditingTrace& paper_trace() {
  static const velkor::test_support::EditingTrace trace =
      velkor::test_support::read_editing_trace(VELKOR_VECTORS_DIR "/traces/automerge-paper.json.gz");
  return trace;
}

void check(CallStatus& status, const char* what) {
  if (status.code == 0) return;
  throw std::runtime_error(std::string(what) + " failed: " + demo::failure_text(status));
}

// The data layer on, everything else at its default (no link is used).
ByteBuffer config_record() {
  Encoder record;
  record.text("bench").text("typist");
  record.flag(false).flag(true).flag(false).flag(false).flag(false);  // Wi-Fi Direct only
  record.flag(false).u8(8);                                          // prefer_online, initial_ttl
  record.flag(true).flag(true).flag(true).flag(true);                // encryption and its switches
  record.u64(16).u64(256).u64(300'000).u32(1);                       // pending queue, DropOldest
  record.flag(false).u32(32);                                        // retry pacing, group members
  for (int i = 0; i < 4; ++i) record.flag(false);                    // group relay, MLS group, transport identity
  record.flag(false);                                                // wire_v1_enabled
  for (int i = 0; i < 6; ++i) record.flag(false);                    // Nostr, envelope, rich, ack switches
  record.u8(0).u8(0);                                                // mesh_relay, custody: defaults
  record.flag(true).flag(false);                                     // data layer, control freshness
  return record.buffer();
}

// A fresh library buffer holding `text`, as a host's binding makes one per
// string argument.
ByteBuffer argument(std::string_view text) {
  CallStatus status{};
  return ffi_velkor_bind_buffer_from_bytes(
      ForeignBytes{static_cast<std::int32_t>(text.size()), reinterpret_cast<const std::uint8_t*>(text.data())},
      &status);
}

// One engine with its MLS state in the built-in file stores under a
// directory of its own, and one DataStore handle.
class Host {
 public:
  Host() : root_(std::filesystem::temp_directory_path() / ("velkor-datastore-calls-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    CallStatus status{};
    engine_ = bind_velkor_bind_fn_constructor_velkor_new(config_record(), &status);
    check(status, "velkor_new");
    bind_velkor_bind_fn_method_velkor_initialize_mls_with_file_stores(
        engine(), text_argument((root_ / "mls").string()), text_argument((root_ / "state").string()),
        Encoder().u32(32).raw(std::string(32, '\x5a')).buffer(), &status);
    check(status, "initialize_mls_with_file_stores");
    store_ = bind_velkor_bind_fn_constructor_datastore_new(engine(), &status);
    check(status, "datastore_new");
  }
  ~Host() {
    CallStatus status{};
    bind_velkor_bind_fn_free_datastore(store_, &status);
    bind_velkor_bind_fn_method_velkor_close_file_stores(engine(), &status);
    bind_velkor_bind_fn_free_velkor(engine_, &status);
    std::filesystem::remove_all(root_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Every call consumes one reference: hand each call its own.
  VelkorHandle engine() const {
    CallStatus status{};
    return bind_velkor_bind_fn_clone_velkor(engine_, &status);
  }
  DataStoreHandle store() const {
    CallStatus status{};
    return bind_velkor_bind_fn_clone_datastore(store_, &status);
  }

 private:
  std::filesystem::path root_;
  VelkorHandle engine_ = nullptr;
  DataStoreHandle store_ = nullptr;
};

// A one-to-one space is named after the peer's address.
constexpr std::string_view kSpace = "vel1qy8kz3c0r5vx7d9wq2mfh6tj4npsl0ug3eak5yc8";
constexpr std::string_view kText = "text";

// Types the trace into document `doc`, one timed C call per insert or
// delete; each call's nanoseconds are appended to `nanos`.
void type_trace(const Host& host, const std::string& doc, std::vector<double>& nanos) {
  using Clock = std::chrono::steady_clock;
  for (const auto& patch : paper_trace().patches) {
    CallStatus status{};
    if (patch.del > 0) {
      const auto start = Clock::now();
      bind_velkor_bind_fn_method_datastore_text_delete(host.store(), argument(kSpace), argument(doc), argument(kText),
                                                       patch.pos, patch.del, &status);
      nanos.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
      check(status, "text_delete");
    }
    if (!patch.text.empty()) {
      const auto start = Clock::now();
      bind_velkor_bind_fn_method_datastore_text_insert(host.store(), argument(kSpace), argument(doc), argument(kText),
                                                       patch.pos, argument(patch.text), &status);
      nanos.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
      check(status, "text_insert");
    }
  }
}

std::string text_of(const Host& host, const std::string& doc) {
  CallStatus status{};
  const std::vector<std::uint8_t> bytes = take(bind_velkor_bind_fn_method_datastore_text_value(
      host.store(), argument(kSpace), argument(doc), argument(kText), &status));
  check(status, "text_value");
  return std::string(bytes.begin(), bytes.end());
}

double percentile(std::vector<double>& sorted, double fraction) {
  return sorted[static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1))];
}

// Each iteration types the whole trace into a new document of the space;
// the iteration's time is the sum of its calls.
void BM_PaperTraceThroughDataStoreCalls(benchmark::State& state) {
  Host host;
  std::vector<double> nanos;
  nanos.reserve(paper_trace().patches.size() * 2 * static_cast<std::size_t>(state.max_iterations));
  int round = 0;
  for (auto _ : state) {
    const std::string doc = "paper" + std::to_string(round++);
    const std::size_t first = nanos.size();
    type_trace(host, doc, nanos);
    double total = 0;
    for (std::size_t i = first; i < nanos.size(); ++i) total += nanos[i];
    state.SetIterationTime(total / 1e9);
    if (text_of(host, doc) != paper_trace().end_content) state.SkipWithError("the typed text differs from endContent");
    CallStatus status{};
    bind_velkor_bind_fn_method_datastore_delete_doc(host.store(), argument(kSpace), argument(doc), &status);
    check(status, "delete_doc");
  }
  double total = 0;
  for (double n : nanos) total += n;
  std::sort(nanos.begin(), nanos.end());
  state.counters["calls_per_trace"] = static_cast<double>(nanos.size()) / static_cast<double>(round);
  state.counters["avg_us"] = total / static_cast<double>(nanos.size()) / 1e3;
  state.counters["p50_us"] = percentile(nanos, 0.50) / 1e3;
  state.counters["p99_us"] = percentile(nanos, 0.99) / 1e3;
}
BENCHMARK(BM_PaperTraceThroughDataStoreCalls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
