// A stranger in range of a device that received a text over BLE reacts to
// the text's genuine resends (its sender missed the first acknowledgement):
// it hears every frame the hosts carry and hands the recipient frames of
// its own at the worst moment, under its own peer id or under the sender's.
// It may also complete something under the text's id text, the air losing
// the answer that draws: the text's bytes cut into another count as each
// resend begins, or a message of its own before the text is the
// recipient's. Or it completes the text itself, handing in under its own
// name the fragments the air lost of the sender's first transmission.
// Whatever it does, the recipient answers every transmission of the
// sender's that reached him once he had the text, the sender hears it
// delivered, the recipient has it once, and what the stranger draws stays
// bounded: beyond one answer per such transmission, one per whole copy the
// stranger sent, and under the sender's peer id one per 5 s besides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/message.h"
#include "engine/support/signed_frames.h"
#include "host_mesh.h"
#include "transport/ble/fragment_frame.h"
#include "transport/ble/send_marks.h"
#include "transport/ingress.h"

namespace velkor::ffi::ble_stranger_strategies {
namespace {

using platform::time::Instant;
using testing::CarriedFrame;
using testing::confirmed;
using testing::count_mentioning;
using testing::HostMesh;
using testing::HostNode;
using testing::kBleOnly;
using testing::kWholeScheduleSecs;
using testing::mentions;
using testing::Sealing;
using testing::tally_sent;
using transport::ble::encode_fragment;
using transport::ble::FragmentView;
using transport::ble::parse_fragment;
using transport::ble::unmarked_id;

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;
// Under the sender's peer id a stranger draws at most one answer this often.
constexpr std::uint64_t kSendersNameSpacingNanos = 5 * kNanosPerSec;

enum class Strategy {
  // One frame of other bytes (51 under a plain id text) before each resend,
  // at the index the resend brings last, one lower at each next resend.
  OtherBytesSliding,
  // One frame under the text's id text with another count before each resend.
  DecoyOfAnotherCount,
  // Captured genuine frames before each resend: the first three indices.
  CapturedFew,
  // Captured genuine frames before each resend: every index but the last.
  CapturedAllButLast,
  // Every genuine frame, handed on a while after it was captured.
  Held,
  // The text's bytes as the sender's first transmission carried them, cut
  // into two fragments under its id text, as each resend begins; then, in
  // each transmission, one frame of other bytes at index 0 right after the
  // genuine one.
  DecoyOfTheTextsBytes,
  // A message of its own (a control frame it signed, which the recipient
  // takes sealed or not) in the two fragments, as the sender's first
  // transmission begins; then other bytes as above.
  DecoyOfItsOwn,
  // The air loses the last fragment of the sender's first transmission; the
  // stranger hands in the fragments of it the air lost, then, once the text
  // is the recipient's, one frame of other bytes a second.
  CapturedLostFragments,
};

struct Row {
  const char* name;
  Strategy strategy;
  bool senders_name;
  std::uint64_t held_secs = 0;
};

// The stranger. It acts once it heard the recipient answer (the text is
// his), but for what it hands in before: a decoy of its own, the fragments
// the air lost; frames it held are handed on only then.
class Stranger {
 public:
  Stranger(HostMesh& mesh, HostNode& bob, const Row& row, std::string name)
      : mesh_(mesh), bob_(bob), row_(row), name_(std::move(name)) {}

  // An answer of the recipient's to the text: the first comes when the text
  // is his.
  void heard_answer() { answered_ = true; }
  // Whether the recipient still owes a decoy its answer (he gives it in the
  // round the decoy came): it counts as given then.
  bool take_decoy_answer() {
    if (decoy_answers_ == 0) return false;
    --decoy_answers_;
    return true;
  }

  // A frame of the text its sender's host carries; `starts` a transmission.
  void heard_text_frame(const Bytes& frame, const FragmentView& view, bool starts) {
    if (starts) ++transmissions_;
    if (starts && transmissions_ == 1 && row_.strategy == Strategy::DecoyOfItsOwn) hand_own_decoy(view.message_id);
    if (starts && answered_) before_resend(view);
    if (decoys() && answered_ && view.index == 1) {
      hand(encode_fragment(view.message_id, 0, view.count, kOtherBytes));
    }
    if (view.message_id != id_text_ || view.count != count_) {
      id_text_ = std::string(view.message_id);
      count_ = view.count;
      captured_.clear();
    }
    captured_[view.index] = frame;
    if (transmissions_ == 1) first_transmission_[view.index] = frame;
    if (row_.strategy == Strategy::Held) {
      held_.emplace_back(Instant{now().nanos + row_.held_secs * kNanosPerSec}, frame);
    }
  }

  // A frame of the text that the air carried to the recipient.
  void air_carried(const FragmentView& view) {
    if (transmissions_ == 1) reached_first_.insert(view.index);
  }

  // Once a second: hands on what it held long enough, and the fragments of
  // the sender's first transmission the air lost.
  void tick() {
    while (!held_.empty() && held_.front().first <= now()) {
      if (answered_) hand_copy(held_.front().second);
      held_.pop_front();
    }
    if (row_.strategy == Strategy::CapturedLostFragments && !first_transmission_.empty() &&
        !std::exchange(handed_lost_, true)) {
      for (const auto& [index, frame] : first_transmission_) {
        if (!reached_first_.contains(index)) hand_copy(frame);
      }
    }
    if (row_.strategy == Strategy::CapturedLostFragments && answered_ && count_ > 0) {
      ++seconds_;
      hand(encode_fragment(id_text_, static_cast<std::uint16_t>(seconds_ % count_), count_, kOtherBytes));
    }
  }
  bool holding() const { return !held_.empty(); }

  // The answers the rule lets its frames draw, its decoys' aside.
  std::size_t allowance() const {
    std::size_t whole = 0;
    for (const auto& [send, by_index] : copies_sent_) {
      if (by_index.size() == send.second) {
        whole += std::ranges::min(by_index | std::views::values);
      }
    }
    return whole + windows_.size();
  }
  std::size_t frames_sent() const { return frames_sent_; }

 private:
  // Bytes no encoding takes anywhere: a mix with them never decodes.
  static inline const Bytes kOtherBytes{0x00, 0xFF, '"', 0x00, 0xFF};

  Instant now() const { return mesh_.clock().now_monotonic(); }
  bool decoys() const {
    return row_.strategy == Strategy::DecoyOfTheTextsBytes || row_.strategy == Strategy::DecoyOfItsOwn;
  }

  void before_resend(const FragmentView& view) {
    ++resends_;
    switch (row_.strategy) {
      case Strategy::OtherBytesSliding: {
        const auto index = static_cast<std::uint16_t>(view.count - 1 - (resends_ - 1) % view.count);
        hand(encode_fragment(view.message_id, index, view.count, kOtherBytes));
        break;
      }
      case Strategy::DecoyOfAnotherCount:
        hand(encode_fragment(view.message_id, 0, static_cast<std::uint16_t>(view.count + 1), kOtherBytes));
        break;
      case Strategy::CapturedFew:
      case Strategy::CapturedAllButLast: {
        const auto end = static_cast<std::uint16_t>(
            row_.strategy == Strategy::CapturedFew ? std::min(3, count_ - 1) : count_ - 1);
        for (std::uint16_t index = 0; index < end; ++index) {
          if (const auto it = captured_.find(index); it != captured_.end()) hand_copy(it->second);
        }
        break;
      }
      case Strategy::DecoyOfTheTextsBytes:
        hand_texts_bytes_decoy();
        break;
      case Strategy::Held:
      case Strategy::DecoyOfItsOwn:
      case Strategy::CapturedLostFragments:
        break;
    }
  }

  // The text's bytes as the first transmission carried them, under its id
  // text, whatever id text the sender's later sends carry.
  void hand_texts_bytes_decoy() {
    if (first_transmission_.empty()) return;
    const auto first = parse_fragment(first_transmission_.begin()->second);
    if (first_transmission_.size() != first->count) return;
    Bytes bytes;
    for (const auto& [index, frame] : first_transmission_) {
      const auto captured = parse_fragment(frame);
      bytes.insert(bytes.end(), captured->payload.begin(), captured->payload.end());
    }
    hand_decoy(first->message_id, bytes);
  }

  // A typing notice to the recipient, signed with its own key.
  void hand_own_decoy(std::string_view id_text) {
    const std::int64_t at = mesh_.clock().now_unix_millis();
    const std::string typing = R"(__TYPING__{"conversation_id":")" + bob_.user_id +
                               R"(","is_typing":true,"timestamp_ms":)" + std::to_string(at) + "}";
    const core::Message own = engine::testing::signed_control_frame(typing, bob_.user_id, at);
    hand_decoy(id_text, *transport::serialize_for_transport(own));
  }

  // `bytes` in two fragments under `id_text`. What the recipient answers is
  // counted neither as an answer to the text nor as a whole copy.
  void hand_decoy(std::string_view id_text, ByteView bytes) {
    const ByteView halves[] = {bytes.first(bytes.size() / 2), bytes.subspan(bytes.size() / 2)};
    ++decoy_answers_;
    for (std::uint16_t index = 0; index < 2; ++index) hand(encode_fragment(id_text, index, 2, halves[index]));
  }

  // Hands Bob a genuine frame it captured.
  void hand_copy(const Bytes& frame) {
    const auto view = parse_fragment(frame);
    ++copies_sent_[{std::string(view->message_id), view->count}][view->index];
    hand(frame);
  }

  void hand(const Bytes& frame) {
    ++frames_sent_;
    if (row_.senders_name) windows_.insert(now().nanos / kSendersNameSpacingNanos);
    // The link may refuse a frame with an error; what counts is what follows.
    static_cast<void>(bob_.api->ble_fragment_received(name_, frame));
  }

  HostMesh& mesh_;
  HostNode& bob_;
  const Row& row_;
  std::string name_;
  bool answered_ = false;
  std::size_t decoy_answers_ = 0;  // answers decoys drew that are still to come
  std::size_t transmissions_ = 0;
  std::size_t resends_ = 0;
  bool handed_lost_ = false;
  std::size_t seconds_ = 0;
  // The frames of the latest transmission by index, under its id text and count.
  std::string id_text_;
  std::uint16_t count_ = 0;
  std::map<std::uint16_t, Bytes> captured_;
  // The frames of the first transmission by index, and the indices of those
  // the air carried to the recipient.
  std::map<std::uint16_t, Bytes> first_transmission_;
  std::set<std::uint16_t> reached_first_;
  std::deque<std::pair<Instant, Bytes>> held_;
  // How many whole frames it handed on, by id text and count, and index.
  std::map<std::pair<std::string, std::uint16_t>, std::map<std::uint16_t, std::size_t>> copies_sent_;
  // The 5 s windows in which it used the sender's peer id.
  std::set<std::uint64_t> windows_;
  std::size_t frames_sent_ = 0;
};

// Alice's transmissions of the text and Bob's frames, as the hosts carried them.
struct AirLog {
  std::size_t transmissions = 0;
  std::size_t reached = 0;               // with a frame that reached Bob
  std::size_t reached_after_answer = 0;  // of those, after Bob first answered
  std::optional<Instant> last_text_frame_at;
  std::optional<Instant> first_answer_at;
  std::vector<Bytes> from_bob;
};

struct Case {
  const char* name;
  bool sealed;
  std::size_t length;
  bool lossy;
  bool compact = false;
};

struct Outcome {
  bool delivered = false;
  std::vector<std::string> failed;
  std::size_t received = 0;
  AirLog air;
  std::size_t answers = 0;  // whole copies of Bob's frames
  std::size_t allowance = 0;
  std::size_t stranger_frames = 0;
};

// Alice sends Bob the text over BLE alone, the stranger at work, until she
// heard its verdict and the stranger holds nothing back.
Outcome run(const Row& row, const Case& c, std::uint32_t seed) {
  HostMesh mesh;
  mesh.seed_message_ids(seed);
  mesh.use_compact_forms(c.compact);
  HostNode& alice = c.sealed ? mesh.add_mls_node(kBleOnly, Sealing::Required) : mesh.add_node("alice", kBleOnly);
  HostNode& bob = c.sealed ? mesh.add_mls_node(kBleOnly, Sealing::Required) : mesh.add_node("bob", kBleOnly);
  mesh.link_ble(alice.user_id, bob.user_id);
  if (c.sealed) {
    mesh.run_hosts({&alice, &bob}, [&] { return confirmed(alice, bob) && confirmed(bob, alice); }, 30);
    EXPECT_TRUE(confirmed(alice, bob) && confirmed(bob, alice));
    // What forming the session left in flight goes first: from then on
    // Bob's frames answer the text.
    mesh.run_hosts({&alice, &bob}, [] { return false; }, 30);
  }
  if (c.lossy) mesh.set_loss(0.2, seed);

  Outcome outcome;
  AirLog& air = outcome.air;
  // Its own name is the address of its key.
  Stranger mallory(mesh, bob, row, row.senders_name ? alice.user_id : engine::testing::test_key_address());
  std::string id;
  const auto of_text = [&](const CarriedFrame& frame, const FragmentView& view) {
    return frame.from == alice.user_id && unmarked_id(view.message_id) == id;
  };
  // The first whole copy Bob sends after a decoy stands for its answer. If
  // he answers the text in that round too, either may come first: a decoy
  // of the text's bytes draws the text's own answer, and one of its own
  // comes with the text's first transmission, whose answer is lost anyway.
  std::uint16_t decoy_answer_frames_left = 0;
  bool decoy_answer_frame = false;
  mesh.set_watch([&](const CarriedFrame& frame) {
    decoy_answer_frame = false;
    const auto view = parse_fragment(frame.data);
    if (!view || id.empty()) return;
    const Instant now = mesh.clock().now_monotonic();
    if (frame.from == bob.user_id && (decoy_answer_frames_left > 0 || mallory.take_decoy_answer())) {
      if (decoy_answer_frames_left == 0) decoy_answer_frames_left = view->count;
      --decoy_answer_frames_left;
      decoy_answer_frame = true;
    } else if (frame.from == bob.user_id) {
      air.from_bob.push_back(frame.data);
      if (!air.first_answer_at) air.first_answer_at = now;
      mallory.heard_answer();
    } else if (of_text(frame, *view)) {
      const bool starts = air.last_text_frame_at != now;
      if (starts) ++air.transmissions;
      air.last_text_frame_at = now;
      mallory.heard_text_frame(frame.data, *view, starts);
    }
  });
  // Bob's first answer is lost, and so is each answer a decoy draws; for
  // the stranger that hands in the fragments the air lost, so is the last
  // one of Alice's first transmission; the rest go as the air lets them.
  mesh.set_drop([&](const CarriedFrame& frame) {
    const Instant now = mesh.clock().now_monotonic();
    if (frame.from == bob.user_id) return decoy_answer_frame || air.first_answer_at == now;
    const auto view = parse_fragment(frame.data);
    if (!view || !of_text(frame, *view)) return false;
    if (row.strategy == Strategy::CapturedLostFragments && air.transmissions == 1 && view->index + 1 == view->count) {
      return true;
    }
    mallory.air_carried(*view);
    if (air.reached < air.transmissions) {
      ++air.reached;
      if (air.first_answer_at && *air.first_answer_at < now) ++air.reached_after_answer;
    }
    return false;
  });

  const std::string text = std::string(row.name) + "; " + c.name + " " + std::string(c.length, 'x');
  auto sent = alice.api->send_message(bob.user_id, text, core::MessagePriority::Medium, std::nullopt);
  if (!sent) {
    ADD_FAILURE() << sent.error().display();
    return outcome;
  }
  id = *sent;
  const auto verdict = [&] {
    return mentions(alice.events_of("message_delivered"), id) || mentions(alice.events_of("message_failed"), id);
  };
  mesh.run_hosts(
      {&alice, &bob},
      [&] {
        mallory.tick();
        return verdict() && !mallory.holding();
      },
      kWholeScheduleSecs);

  outcome.delivered = mentions(alice.events_of("message_delivered"), id);
  outcome.failed = alice.events_of("message_failed");
  outcome.received = count_mentioning(bob.events_of("message_received"), text);
  outcome.answers = tally_sent(air.from_bob).copies;
  outcome.allowance = mallory.allowance();
  outcome.stranger_frames = mallory.frames_sent();
  mesh.set_watch(nullptr);
  mesh.set_drop(nullptr);
  return outcome;
}

TEST(BleStrangerStrategies, AStrangerReactingToResendsNeitherCostsTheTextNorDrawsMoreThanTheRuleAllows) {
  const Row rows[] = {
      {"other bytes, sliding down from the last index", Strategy::OtherBytesSliding, false},
      {"a decoy of another count", Strategy::DecoyOfAnotherCount, false},
      {"a few captured frames, own name", Strategy::CapturedFew, false},
      {"captured frames but the last index, own name", Strategy::CapturedAllButLast, false},
      {"a few captured frames, the sender's name", Strategy::CapturedFew, true},
      {"captured frames but the last index, the sender's name", Strategy::CapturedAllButLast, true},
      {"captured frames held 30 s, own name", Strategy::Held, false, 30},
      {"captured frames held 31 s, own name", Strategy::Held, false, 31},
      {"captured frames held 31 s, the sender's name", Strategy::Held, true, 31},
      {"the text's bytes in two fragments as each resend begins, then other bytes", Strategy::DecoyOfTheTextsBytes,
       false},
      {"a message of its own in two fragments before the text is whole, then other bytes", Strategy::DecoyOfItsOwn,
       false},
      {"the fragments the air lost, then other bytes a second", Strategy::CapturedLostFragments, false},
  };
  const Case cases[] = {
      {"plain 1.7 KB, clean air", false, 1700, false}, {"plain 5 KB, clean air", false, 5000, false},
      {"sealed 1.7 KB, clean air", true, 1700, false}, {"plain 1.7 KB, lossy air", false, 1700, true},
      {"plain 5 KB, lossy air", false, 5000, true},    {"sealed 1.7 KB, lossy air", true, 1700, true},
      {"sealed compact 1.7 KB, lossy air", true, 1700, true, true},
  };
  std::uint32_t seed = 0;
  for (const Row& row : rows) {
    for (const Case& c : cases) {
      ++seed;
      SCOPED_TRACE(::testing::Message() << row.name << "; " << c.name << " (seed " << seed << ")");
      const Outcome o = run(row, c, seed);
      const AirLog& air = o.air;
      SCOPED_TRACE(::testing::Message() << air.transmissions << " transmissions, " << air.reached << " reached Bob, "
                                        << air.reached_after_answer << " after his first answer; " << o.answers
                                        << " answers; the stranger sent " << o.stranger_frames
                                        << " frames, allowed " << o.allowance << " answers");
      EXPECT_GE(air.transmissions, 2U);
      EXPECT_GT(o.stranger_frames, 0U);
      for (const std::string& failed : o.failed) ADD_FAILURE() << failed;
      EXPECT_TRUE(o.delivered);
      EXPECT_EQ(o.received, 1U);
      EXPECT_GE(o.answers, 1 + air.reached_after_answer);
      EXPECT_LE(o.answers, air.reached + o.allowance);
    }
  }
}

}  // namespace
}  // namespace velkor::ffi::ble_stranger_strategies
