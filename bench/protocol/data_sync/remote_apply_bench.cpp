// Document sync, receiving side: one inline "delta" frame carrying one text
// edit of the paper-trace document, from handle_sync_frame to the stored
// delta and DataChanged. And the frame bytes 1000 single edits cost on
// three devices sharing a group space (frame text before sealing).
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "docengine/doc/paper_trace.h"
#include "sync_bench_net.h"

namespace velkor::data_sync {
namespace {

// The replicas keep references to queue and groups, so a Net must stay where it was built and not
// be copied or moved.
struct Net {
  Net() {
    groups["team:1"] = {"a", "b", "c"};
    for (const std::string id : {"a", "b", "c"}) replicas.emplace(id, std::make_unique<BenchReplica>(id, queue, groups));
  }
  BenchReplica& at(const std::string& id) { return *replicas.at(id); }
  void pump() {
    while (!queue.empty()) {
      // The frame is taken out before it is handled, because handling it may append answers to the
      // same queue. The loop ends when no replica has anything left to say.
      QueuedFrame frame = std::move(queue.front());
      queue.pop_front();
      at(frame.to).sync().handle_sync_frame(frame.space, frame.route, frame.from, frame.body);
    }
  }
  std::deque<QueuedFrame> queue;
  std::map<std::string, std::vector<std::string>> groups;
  // Declared last so that the replicas are destroyed first, while the queue and groups they refer
  // to still exist.
  std::map<std::string, std::unique_ptr<BenchReplica>> replicas;
};

// The paper document typed at `a` in the one-to-one space with `b`, and
// carried to `b` as a snapshot.
void share_paper(Net& net) {
  datastore::DataStore& store = net.at("a").store();
  for (const auto& patch : docengine::bench_support::paper_trace().patches) {
    // Deletion comes first because a patch replaces text: with del 2 and text "xyz", two
    // characters go at pos and three are inserted at the same place.
    if (patch.del > 0 && !store.text_delete("b", "paper", "text", patch.pos, patch.del)) {
      throw std::runtime_error("trace delete refused");
    }
    if (!patch.text.empty() && !store.text_insert("b", "paper", "text", patch.pos, patch.text)) {
      throw std::runtime_error("trace insert refused");
    }
  }
  if (!store.flush_document("b", "paper")) throw std::runtime_error("flush failed");
  // Frames pushed while typing are dropped, as the snapshot below carries the complete document.
  net.queue.clear();
  auto snapshot = store.export_raw("b", "paper");
  if (!snapshot) throw std::runtime_error("export failed");
  // A one-to-one space is named after the other side, so what the sender calls "b" is "a" at the
  // receiver.
  net.at("b").sync().apply_remote_blob("a", SyncRoute::peer(), "paper", std::move(*snapshot), true);
}

void BM_ApplyOneInlineDelta(benchmark::State& state) {
  Net net;
  share_paper(net);
  std::uint32_t position = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The edit must leave exactly one frame in the queue. A reply from the receiver to an earlier
    // delta would still be there and fail this check as well. The position cycles through 0 to
    // 999.
    if (!net.at("a").store().text_insert("b", "paper", "text", position++ % 1000, "x") ||
        !net.at("a").store().flush_document("b", "paper") || net.queue.size() != 1) {
      throw std::runtime_error("edit not pushed");
    }
    QueuedFrame frame = std::move(net.queue.front());
    net.queue.clear();
    const std::uint64_t before = net.at("b").changed_events;
    state.ResumeTiming();
    net.at("b").sync().handle_sync_frame(frame.space, frame.route, frame.from, frame.body);
    // One frame must raise exactly one DataChanged, which shows that the timed call really applied
    // the delta.
    if (net.at("b").changed_events != before + 1) throw std::runtime_error("delta not applied");
  }
}
BENCHMARK(BM_ApplyOneInlineDelta)->Unit(benchmark::kMicrosecond);

void BM_ThousandEditsOnThreeDevices(benchmark::State& state) {
  for (auto _ : state) {
    Net net;
    for (int i = 0; i < 1000; ++i) {
      // Editors alternate a, b, c, a and so on, so a makes 334 of the edits and the other two 333
      // each.
      BenchReplica& editor = net.at(std::string(1, static_cast<char>('a' + i % 3)));
      if (!editor.store().text_insert("team:1", "notes", "text", 0, "x") ||
          !editor.store().flush_document("team:1", "notes")) {
        throw std::runtime_error("edit refused");
      }
      // Delivers all frames and their answers before the next edit, so no two edits are made
      // concurrently.
      net.pump();
    }
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;
    for (const auto& [id, replica] : net.replicas) {
      // A replica counts only what it sends itself, so the sum over the three counts each frame
      // once.
      bytes += replica->frame_bytes;
      frames += replica->frames;
    }
    state.counters["frame_bytes"] = static_cast<double>(bytes);
    state.counters["frames"] = static_cast<double>(frames);
  }
}
// With a single iteration the counters are the totals of one complete run of 1000 edits.
BENCHMARK(BM_ThousandEditsOnThreeDevices)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace velkor::data_sync
