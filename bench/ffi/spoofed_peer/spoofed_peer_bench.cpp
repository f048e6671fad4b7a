// Alice sends Bob `texts` plain texts over BLE alone (185-byte frames, no
// loss) and hears each delivered; then a device in range hands Bob, under
// Alice's peer id, one fragment of `other_B` other bytes (0: the bare
// 46-byte header) at index 0 under each text's id text and count, one per
// text every `spacing_s` simulated seconds, for 1,800 s. The two go by user
// ids their hosts chose ("alice", "bob") or, with `derived_ids`, by the
// addresses derived from their identities, which make an acknowledgement
// longer. A frame draws an answer once more than 5 s passed since the text
// last went to Bob's engine, so a spacing of 5 s draws at every other frame
// and 6 s as much as 1 s does.
// The counters are what Bob hands the air for Alice in those 1,800 s: the
// bytes handed in, the bytes drawn, their ratio, the drawn rate in KB/s
// (1,000 bytes), the frames and bytes of one answer, the answers (whole
// copies of an acknowledgement) in the first 911 s (the life of a kept
// message after it last went to the engine) and in the 889 s after, the
// texts that still drew answers in those last 889 s, frames of no whole
// answer, and the texts Bob's host got again. The time is the CPU of the
// whole run.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host_mesh.h"
#include "transport/ble/fragment_frame.h"

namespace {

using velkor::Bytes;
using velkor::core::MessagePriority;
using velkor::ffi::testing::CarriedFrame;
using velkor::ffi::testing::HostMesh;
using velkor::ffi::testing::HostNode;
using velkor::ffi::testing::kBleOnly;
using velkor::ffi::testing::Sent;
using velkor::ffi::testing::tally_sent;
using velkor::transport::ble::encode_fragment;
using velkor::transport::ble::parse_fragment;

constexpr int kDrawSecs = 1800;
// How long a kept message lives after it last went to the engine.
constexpr int kKeptHorizonSecs = 911;
// Texts in flight at once: well inside the outbox and the acknowledgement
// register (500 each).
constexpr std::size_t kBatch = 100;
constexpr int kBatchLimitSecs = 60;
// A byte no encoding of a text takes: the stranger's frames are never a
// copy of what Bob kept.
constexpr std::uint8_t kOtherByte = 0xFF;

// The id text and fragment count a text's frames carried.
struct TextFrames {
  std::string id_text;
  std::uint16_t count = 0;
};

struct Draw {
  bool all_delivered = false;
  std::size_t handed_in_bytes = 0;
  Sent early;  // in the first 911 s
  Sent late;   // in the 889 s after
  std::size_t texts_answered_late = 0;
  std::size_t received_again = 0;
};

// Alice's texts to Bob, in batches the air settles, until Bob received all
// and Alice heard each delivered; the id text and count of each.
std::vector<TextFrames> deliver_texts(HostMesh& mesh, HostNode& alice, HostNode& bob, std::size_t texts) {
  std::map<std::string, std::uint16_t> count_of;
  mesh.set_watch([&](const CarriedFrame& frame) {
    const auto view = parse_fragment(frame.data);
    if (view && frame.from == alice.user_id) count_of[std::string(view->message_id)] = view->count;
  });
  std::vector<std::string> ids;
  while (ids.size() < texts) {
    for (std::size_t i = 0; i < kBatch && ids.size() < texts; ++i) {
      auto id = alice.api->send_message(bob.user_id, "text " + std::to_string(ids.size()), MessagePriority::Medium,
                                        std::nullopt);
      if (!id) return {};
      ids.push_back(std::move(*id));
    }
    mesh.run_hosts(
        {&alice, &bob},
        [&] {
          return alice.events_of("message_delivered").size() == ids.size() &&
                 bob.events_of("message_received").size() == ids.size();
        },
        kBatchLimitSecs);
  }
  mesh.set_watch(nullptr);
  if (alice.events_of("message_delivered").size() != texts || bob.events_of("message_received").size() != texts) {
    return {};
  }
  std::vector<TextFrames> frames;
  for (const std::string& id : ids) {
    const auto found = count_of.find(id);
    if (found == count_of.end()) return {};
    frames.push_back({.id_text = id, .count = found->second});
  }
  return frames;
}

// How the two devices are named: by user ids their hosts chose, or by the
// addresses derived from their identities, as the acknowledgement names
// them.
enum class Names { Short, Derived };

HostNode& add_device(HostMesh& mesh, const std::string& user_id, Names names) {
  return names == Names::Derived ? mesh.add_provided_node(kBleOnly) : mesh.add_node(user_id, kBleOnly);
}

Draw run_spoofed_peer(std::size_t texts, int spacing_secs, std::size_t other_bytes, Names names) {
  HostMesh mesh;
  mesh.seed_message_ids(1);
  HostNode& alice = add_device(mesh, "alice", names);
  HostNode& bob = add_device(mesh, "bob", names);
  mesh.link_ble(alice.user_id, bob.user_id);
  Draw draw;
  const std::vector<TextFrames> received = deliver_texts(mesh, alice, bob, texts);
  if (received.size() != texts) return draw;
  draw.all_delivered = true;
  const std::size_t received_before = bob.events_of("message_received").size();

  int second = 0;  // seconds begun since the stranger started
  std::vector<Bytes> early;
  std::vector<Bytes> late;
  const Bytes payload(other_bytes, kOtherByte);
  mesh.set_watch([&](const CarriedFrame& frame) {
    if (frame.from == bob.user_id && frame.to == alice.user_id) {
      (second <= kKeptHorizonSecs ? early : late).push_back(frame.data);
    }
  });
  // Each second the stranger hands in the frames due then, spread over the
  // spacing; what they draw is carried in the same second.
  mesh.run_hosts(
      {&alice, &bob},
      [&] {
        for (std::size_t i = 0; i < received.size(); ++i) {
          if ((static_cast<std::size_t>(second) + i) % static_cast<std::size_t>(spacing_secs) != 0) continue;
          const TextFrames& text = received[i];
          const Bytes frame = encode_fragment(text.id_text, 0, text.count, payload);
          draw.handed_in_bytes += frame.size();
          static_cast<void>(bob.api->ble_fragment_received(alice.user_id, frame));
        }
        ++second;
        return false;
      },
      kDrawSecs);
  mesh.set_watch(nullptr);

  draw.early = tally_sent(early);
  draw.late = tally_sent(late);
  // Every answer to one text is the same acknowledgement frame: one id text a text.
  std::set<std::string, std::less<>> answered;
  for (const Bytes& frame : late) answered.emplace(parse_fragment(frame)->message_id);
  draw.texts_answered_late = answered.size();
  draw.received_again = bob.events_of("message_received").size() - received_before;
  return draw;
}

void BM_SpoofedPeerDraw(benchmark::State& state) {
  const auto texts = static_cast<std::size_t>(state.range(0));
  const auto spacing_secs = static_cast<int>(state.range(1));
  const auto other_bytes = static_cast<std::size_t>(state.range(2));
  const Names names = state.range(3) != 0 ? Names::Derived : Names::Short;
  Draw draw;
  for (auto _ : state) draw = run_spoofed_peer(texts, spacing_secs, other_bytes, names);
  if (!draw.all_delivered) {
    state.SkipWithError("Alice's texts did not all arrive");
    return;
  }
  const std::size_t drawn_bytes = draw.early.bytes + draw.late.bytes;
  const std::size_t drawn_frames = draw.early.frames + draw.late.frames;
  const std::size_t answers = draw.early.copies + draw.late.copies;
  const auto per = [](std::size_t a, std::size_t b) {
    return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b);
  };
  state.counters["handed_in_B"] = static_cast<double>(draw.handed_in_bytes);
  state.counters["drawn_B"] = static_cast<double>(drawn_bytes);
  state.counters["drawn_per_handed"] = per(drawn_bytes, draw.handed_in_bytes);
  state.counters["drawn_KBps"] = per(drawn_bytes, kDrawSecs) / 1000.0;
  state.counters["answer_frames"] = per(drawn_frames, answers);
  state.counters["answer_B"] = per(drawn_bytes, answers);
  state.counters["answers_911s"] = static_cast<double>(draw.early.copies);
  state.counters["answers_next_889s"] = static_cast<double>(draw.late.copies);
  state.counters["stray_frames"] = static_cast<double>(draw.early.stray + draw.late.stray);
  state.counters["texts_answered_late"] = static_cast<double>(draw.texts_answered_late);
  state.counters["received_again"] = static_cast<double>(draw.received_again);
}

BENCHMARK(BM_SpoofedPeerDraw)
    ->ArgNames({"texts", "spacing_s", "other_B", "derived_ids"})
    ->ArgsProduct({{1, 1000}, {5, 1, 6}, {5}, {0}})
    ->Args({1000, 6, 0, 0})
    ->Args({1000, 5, 5, 1})
    ->Args({1000, 6, 5, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
