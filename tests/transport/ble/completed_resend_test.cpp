// A message the link completed and the engine took, resent by a sender
// that missed its acknowledgement: it is handed on again (for the engine to
// acknowledge as a duplicate) at the first frame of a resend from its peer,
// and, from any peer, once frames that carry the kept copy came at every
// index since it was last handed on, whatever their order and spacing; any
// other frame under its id draws nothing and spends nothing, a full resend
// of other bytes under its id completes on its own, and what is kept for
// this stays within a budget of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/ble/ble_fixture.h"
#include "transport/ble/fragment_frame.h"

namespace velkor::transport::ble {
namespace {

using testing::BleFixture;
using testing::frames_of;
using testing::hand_in;
using testing::message_of_size;
using testing::raw;
using testing::received_from;
using testing::Verdict;

constexpr std::uint64_t kNanosPerMilli = 1'000'000;

// A message the link completed from `frames`, in order, and the engine took.
void complete_from(BleFixture& f, const core::Message& m, const std::vector<Bytes>& frames) {
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_TRUE(hand_in(f.link, frames[i]).empty()) << i;
  EXPECT_EQ(hand_in(f.link, frames.back()), std::vector<core::Message>{received_from(m)});
}

// The same, from all its frames as a sender cuts them.
std::vector<Bytes> complete(BleFixture& f, const core::Message& m) {
  const std::vector<Bytes> frames = frames_of(m);
  complete_from(f, m, frames);
  return frames;
}

// Resends of a five-fragment message that reach the link from peers other
// than the one it came from (as a relay's would), the air losing or
// repeating some of their frames: the message is handed on again at the
// frame that brings the last index missing (one resend, or the union of
// several that each lost some), not before, whatever the spacing of the
// frames. A hand-on spends one frame of each index; a frame left over
// (repeated, or past the last index of a resend) counts towards the next.
TEST(BleCompletedResend, AResendIsHandedOnOnceItsFramesCameAtEveryIndex) {
  constexpr std::uint64_t kSecond = 1'000'000'000;
  const struct {
    const char* name;
    const char* arrivals;                   // indices from p2; "|" a resend later, "@3" from p3
    std::vector<std::size_t> handed_on;     // at which frames the message comes again
  } cases[] = {
      {"a whole resend", "0 1 2 3 4", {4}},
      {"in any order", "3 1 4 0 2", {4}},
      {"one index short", "0 1 2 3", {}},
      {"one index short, the rest repeated", "0 1 2 3 0 1 2 3", {}},
      {"a repeated frame counts once", "0 0 1 1 2 3 4", {6}},
      {"what is left over counts towards the next", "0 0 1 1 2 3 4 | 2 3 4", {6, 9}},
      {"two resends that each lost some", "0 1 3 | 1 2 4", {5}},
      {"three resends that each lost some", "0 | 1 2 | 2 3 | 4", {5}},
      {"from two peers", "0@3 1 2@3 3 4@3", {4}},
      {"two whole resends", "0 1 2 3 4 | 4 3 2 1 0", {4, 9}},
      {"after a hand-on each index needs a frame anew", "0 1 2 3 4 4 | 0 1 2 3", {4, 9}},
      {"one index short, the others twice over", "0 1 2 3 4 | 0 1 2 3 | 0 1 2 3", {4}},
  };
  const core::Message m = message_of_size(600);
  for (const std::uint64_t spacing : {std::uint64_t{0}, 4 * kSecond + kSecond * 9 / 10, 5 * kSecond, 61 * kSecond}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << spacing << " ns apart");
      BleFixture f;
      const std::vector<Bytes> frames = complete(f, m);
      ASSERT_EQ(frames.size(), 5U);
      std::istringstream steps(c.arrivals);
      std::size_t k = 0;
      for (std::string step; steps >> step;) {
        f.clock->advance_nanos(spacing);
        if (step == "|") continue;
        const char* peer = step.ends_with("@3") ? "p3" : "p2";
        const std::vector<core::Message> out = hand_in(f.link, frames.at(std::stoul(step)), peer);
        const bool again = std::ranges::find(c.handed_on, k) != c.handed_on.end();
        EXPECT_EQ(out, again ? std::vector<core::Message>{received_from(m, peer)} : std::vector<core::Message>{})
            << "frame " << k;
        ++k;
      }
      EXPECT_EQ(f.link.assembly_count(), 0U);
      EXPECT_EQ(f.link.kept_completed_count(), 1U);
    }
  }
}

// Arrivals under the id text of a five-fragment message the link completed
// from p1, as a case writes them: "3" is fragment 3 from `peer`, "3@p2"
// from p2, "3@" from no named peer, "x3" a fragment of other bytes at index
// 3, "m3" one under another send's id text of the message (its id and a
// mark), "+5000ms" and "+1ns" advance the clock; the frames that hand the
// message on again, counted from 0.
std::vector<std::size_t> hand_ons(std::string_view arrivals, std::string_view peer) {
  const core::Message m = message_of_size(600);
  BleFixture f;
  const std::vector<Bytes> frames = complete(f, m);
  EXPECT_EQ(frames.size(), 5U);
  std::vector<std::size_t> handed_on;
  std::istringstream steps{std::string(arrivals)};
  std::size_t k = 0;
  for (std::string step; steps >> step;) {
    if (step.starts_with('+')) {
      const std::uint64_t n = std::stoull(step.substr(1));
      f.clock->advance_nanos(step.ends_with("ms") ? n * kNanosPerMilli : n);
      continue;
    }
    std::string from(peer);
    if (const std::size_t at = step.find('@'); at != std::string::npos) {
      from = step.substr(at + 1);
      step.resize(at);
    }
    const bool other = step[0] == 'x' || step[0] == 'm';
    const FragmentView view = *parse_fragment(frames.at(std::stoul(step.substr(other ? 1 : 0))));
    const std::string id = std::string(view.message_id) + (step[0] == 'm' ? "~0123abcd" : "");
    const Bytes frame = other ? raw(id, view.index, view.count, view.payload.size()) : frames.at(view.index);
    const std::vector<core::Message> out = hand_in(f.link, frame, from);
    if (!out.empty()) {
      EXPECT_EQ(out, std::vector<core::Message>{received_from(m, from)}) << "frame " << k;
      handed_on.push_back(k);
    }
    ++k;
  }
  return handed_on;
}

// A resend from the peer the message came from is answered at its first
// frame that arrives, however many of its frames the air lost, once more
// than five seconds passed since the message last went to the engine,
// whether it carries the received bytes or others (sealed anew, under the
// same id text or another send's). What the rest of the resend leaves
// counts towards a whole copy of its sender's, never of another peer's.
// One that hands frames in under that peer's id draws one each five
// seconds at most; frames from another peer or from no named peer draw
// nothing short of a whole copy of their own.
TEST(BleCompletedResend, AResendFromItsPeerIsAnsweredAtItsFirstFrame) {
  std::string every_second;
  for (int i = 0; i < 20; ++i) every_second += " +1000ms 2";
  const struct {
    const char* name;
    std::string arrivals;
    std::vector<std::size_t> handed_on;
  } cases[] = {
      {"five seconds after it went", "+5000ms 2", {}},
      {"just over five seconds", "+5000ms +1ns 2", {0}},
      {"a resend that lost all but two frames", "+11000ms 1 3", {0}},
      {"two resends that each lost some", "+11000ms 0 2 +13000ms 1 4", {0, 2}},
      {"a whole resend: one answer", "+11000ms 0 1 2 3 4", {0}},
      {"two whole resends a second apart: the second as a whole copy", "+11000ms 0 1 2 3 4 +1000ms 0 1 2 3 4",
       {0, 5}},
      {"what a resend left after its answer is its sender's", "+11000ms 0 1 2 3 4 0@p2", {0}},
      {"another peer's whole copy after it", "+11000ms 0 1 2 3 4 0@p2 1@p2 2@p2 3@p2 4@p2", {0, 9}},
      {"frames of other bytes", "+11000ms x4 x3 2 1", {0}},
      {"another send's frames", "+11000ms m4 m3 2 +6000ms m0", {0, 3}},
      {"from another peer", "+11000ms 0@p2 1@p2 x3@p2 m4@p2", {}},
      {"from no named peer", "+11000ms 0@ 1@ x3@ m4@", {}},
      {"a frame under its peer's id every second", every_second, {5, 11, 17}},
  };
  for (const auto& c : cases) EXPECT_EQ(hand_ons(c.arrivals, "p1"), c.handed_on) << c.name;

  // Two sends of it kept, the first and one sealed anew (under a mark):
  // frames of either from its peer, a second apart, draw one a five
  // seconds in all.
  const core::Message m = message_of_size(600);
  BleFixture sender;
  sender.connect("p1");
  core::Message anew = m;
  anew.content.back() = '!';
  const std::vector<Bytes> first = *sender.link.fragment_message("p1", m);
  const std::vector<Bytes> second = *sender.link.fragment_message("p1", anew);
  ASSERT_NE(parse_fragment(second[0])->message_id, parse_fragment(first[0])->message_id);
  BleFixture f;
  complete_from(f, m, first);
  complete_from(f, anew, second);
  std::size_t handed_on = 0;
  for (int second_n = 1; second_n <= 20; ++second_n) {
    f.clock->advance_secs(1);
    handed_on += hand_in(f.link, (second_n % 2 == 0 ? first : second)[2]).size();
  }
  EXPECT_EQ(handed_on, 3U);
}

// A host naming its peers otherwise than by their addresses (by radio
// address, say) never names a message's sender: a resend is answered only
// as a whole copy, so a message of one fragment at its first, one of two
// at its second.
TEST(BleCompletedResend, FromAPeerNamedOtherwiseAResendIsAnsweredAsAWholeCopy) {
  for (const std::size_t size : {100U, 200U}) {
    const core::Message m = message_of_size(size);
    const std::vector<Bytes> frames = frames_of(m);
    SCOPED_TRACE(::testing::Message() << frames.size() << " fragments");
    ASSERT_EQ(frames.size(), size == 100U ? 1U : 2U);
    BleFixture f;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(hand_in(f.link, frames[i], "aa:bb").size(), i + 1 == frames.size() ? 1U : 0U);
    }
    f.clock->advance_secs(11);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(hand_in(f.link, frames[i], "aa:bb").size(), i + 1 == frames.size() ? 1U : 0U) << i;
    }
  }
}

// Whatever comes between and however long an assembly waited, the frames
// that carry the kept copy draw one hand-on for each whole copy they make
// (from a peer other than the one it came from, so that only whole copies
// count): frames of other bytes under its id, a put-together of them that
// does not decode, an assembly of them that expired, take nothing from them.
TEST(BleCompletedResend, EachWholeCopyDrawsOneHandOnWhateverCameBetween) {
  const struct {
    const char* name;
    const char* arrivals;
    std::vector<std::size_t> handed_on;
  } cases[] = {
      {"a frame of other bytes first", "x1 0 1 2 3 4", {5}},
      {"other bytes between every frame", "0 x1 1 x2 2 x3 3 x4 4", {8}},
      {"other bytes that expired between", "0 0 x1 +31000ms 1 1 2 2 3 3 4 4", {9, 10}},
      {"other bytes that complete a copy that does not decode", "1 2 3 4 x0 0 1 2 3 4", {5}},
      {"other bytes before each index", "x4 0 x3 1 x2 2 x1 3 x0 4", {9}},
  };
  for (const auto& c : cases) EXPECT_EQ(hand_ons(c.arrivals, "p2"), c.handed_on) << c.name;
}

// A copy another device relayed (its hop count above 0) came from no
// sender: its fragments count towards whole copies together, whichever
// relay sent them, where those of a direct copy from its sender never
// join anyone else's.
TEST(BleCompletedResend, ARelayedCopysFragmentsCountTogetherWhicheverRelaySentThem) {
  for (const bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "relayed" : "direct");
    core::Message m = message_of_size(600);
    m.hop_count = relayed ? 1 : 0;
    BleFixture f;
    const std::vector<Bytes> frames = frames_of(m);
    ASSERT_EQ(frames.size(), 5U);
    complete_from(f, m, frames);
    std::size_t handed_on = 0;
    for (const std::size_t index : {0U, 1U, 2U}) handed_on += hand_in(f.link, frames[index], "p1").size();
    for (const std::size_t index : {3U, 4U}) handed_on += hand_in(f.link, frames[index], "p2").size();
    EXPECT_EQ(handed_on, relayed ? 1U : 0U);
  }
}

// A frame that repeated an index while the message was still assembled
// (its first send lost one, its resend brought it) came as one of a copy
// too: it counts towards the next whole copy, as one that came after, also
// when the assembly expired before the message completed.
TEST(BleCompletedResend, FramesRepeatedWhileItWasAssembledCountTowardsTheNextCopy) {
  const struct {
    const char* name;
    const char* arrivals;                // indices, from the first frame on; "~N": the next comes N s later
    std::vector<std::size_t> handed_on;  // at which frames the message comes
  } cases[] = {
      {"a first send that lost index 3, a whole resend, then index 3 again", "0 1 2 4 0 1 2 3 4 3", {7, 9}},
      {"every frame twice", "0 0 1 1 2 2 3 3 4 4", {8, 9}},
      {"every frame twice, the last then once more", "0 0 1 1 2 2 3 3 4 4 4", {8, 9}},
      {"one index never repeated", "0 0 1 1 2 2 3 4 4 0 1 2 4", {7}},
      {"one index never repeated, then it comes", "0 0 1 1 2 2 3 4 4 3", {7, 9}},
      {"every frame but the last twice, 30 s silent, then the last twice", "0 0 1 1 2 2 3 3 ~30 4 4", {8, 9}},
      {"the same 31 s silent: the assembly expired meanwhile", "0 0 1 1 2 2 3 3 ~31 4 4", {8, 9}},
  };
  const core::Message m = message_of_size(600);
  const std::vector<Bytes> frames = frames_of(m);
  ASSERT_EQ(frames.size(), 5U);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleFixture f;
    std::istringstream steps(c.arrivals);
    std::size_t k = 0;
    std::uint64_t gap_ms = 300;
    for (std::string step; steps >> step;) {
      if (step.starts_with('~')) {
        gap_ms = std::stoull(step.substr(1)) * 1000;
        continue;
      }
      f.clock->advance_millis(std::exchange(gap_ms, 300));
      const bool again = std::ranges::find(c.handed_on, k) != c.handed_on.end();
      EXPECT_EQ(hand_in(f.link, frames.at(std::stoul(step))),
                again ? std::vector<core::Message>{received_from(m)} : std::vector<core::Message>{})
          << "frame " << k;
      ++k;
    }
  }
}

// Frames under the id text of a received message that a peer that never
// sent it can make: another payload at an index, a frame it captured
// repeated, frames of another count. None of them is handed on nor decoded,
// however many come; only a whole copy of what is kept draws the message
// again, one hand-on a copy.
TEST(BleCompletedResend, FramesThatMakeNoWholeCopyDrawNothing) {
  const core::Message m = message_of_size(600);
  const std::vector<Bytes> frames = frames_of(m);
  ASSERT_EQ(frames.size(), 5U);
  const FragmentView first = *parse_fragment(frames[0]);
  const std::string id(first.message_id);
  const struct {
    const char* name;
    Bytes frame;
    std::size_t assemblies;  // what the frames leave being assembled
  } cases[] = {
      {"47 bytes at index 0", raw(id, 0, 5, 1), 1},
      {"its own first fragment", frames[0], 0},
      {"its own last fragment", frames[4], 0},
      {"another count", raw(id, 0, 6), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleFixture f;
    complete(f, m);
    for (int i = 0; i < 200; ++i) {
      f.clock->advance_millis(100);
      EXPECT_TRUE(hand_in(f.link, c.frame, "stranger").empty()) << i;
    }
    EXPECT_EQ(f.link.assembly_count(), c.assemblies);
    // A whole copy draws it once (a repeated frame of it was one of it).
    std::size_t handed_on = 0;
    for (const Bytes& frame : frames) handed_on += hand_in(f.link, frame, "stranger").size();
    EXPECT_EQ(handed_on, 1U);
  }
}

// A send of the message under another id text (sealed anew, or cut at
// another frame size, so marked otherwise) is another send: its frames
// count only for it, it completes on its own and is handed on then, and
// each id text's kept copy is handed on again by a whole resend of its own
// frames, whatever sends of the other came between. A frame of another
// message draws nothing.
TEST(BleCompletedResend, EachIdTextOfAMessageCountsOnlyItsOwnFrames) {
  const core::Message first = message_of_size(900);
  core::Message sealed_anew = first;
  sealed_anew.content.back() = '!';
  const core::Message stranger = message_of_size(900, "p1", 2);
  BleFixture sender;
  sender.connect("p1");
  const std::vector<Bytes> a = *sender.link.fragment_message("p1", first);
  const std::vector<Bytes> b = *sender.link.fragment_message("p1", sealed_anew);
  sender.link.set_peer_mtu("p1", 300);
  const std::vector<Bytes> c = *sender.link.fragment_message("p1", sealed_anew);
  const std::vector<Bytes> other = *sender.link.fragment_message("p1", stranger);
  ASSERT_NE(parse_fragment(b[0])->message_id, parse_fragment(a[0])->message_id);
  ASSERT_NE(parse_fragment(c[0])->message_id, parse_fragment(b[0])->message_id);
  ASSERT_EQ(a.size(), 7U);
  ASSERT_EQ(b.size(), 7U);
  ASSERT_EQ(c.size(), 4U);
  const std::map<char, const std::vector<Bytes>*> sends = {{'a', &a}, {'b', &b}, {'c', &c}, {'o', &other}};
  const std::map<char, core::Message> carried = {{'a', first}, {'b', sealed_anew}, {'c', sealed_anew}};

  for (const char* arrivals : {
           "b0 b1 b2 b3 b4 b5 b6",                       // another send completes on its own
           "b0 b1 b2 b3 b4 b5 b6 a0 a1 a2 a3 a4 a5 a6",  // then a whole resend of the first
           "a0 a1 a2 b0 b1 b2 b3 b4 b5 b6 a3 a4 a5 a6",  // begun before, ended after
           "b0 b1 b2 b3 b4 b5 b6 c0 c1 c2 c3 a0 a1 a2 a3 a4 a5 a6 b6 b5 b4 b3 b2 b1 b0",
           "c0 c1 c2 c3 a0 a1 a2 a3 c0 c1 c2 a4 a5 a6 c3",  // two cuts alternating
           "o0 o1 o2 a0 a1 a2 a3 a4 a5",                    // another message's frames
       }) {
    SCOPED_TRACE(arrivals);
    BleFixture f;
    complete_from(f, first, a);
    std::map<char, std::size_t> held;
    std::istringstream steps(arrivals);
    for (std::string step; steps >> step;) {
      f.clock->advance_millis(100);
      const char send = step[0];
      const std::size_t size = sends.at(send)->size();
      const std::vector<core::Message> out = hand_in(f.link, sends.at(send)->at(std::stoul(step.substr(1))));
      if (++held[send] % size == 0 && send != 'o') {
        EXPECT_EQ(out, std::vector<core::Message>{received_from(carried.at(send))}) << step;
      } else {
        EXPECT_TRUE(out.empty()) << step;
      }
    }
  }
}

// A sender that does not mark its sends resends a message sealed anew
// under the id text of the send that completed: its frames that carry what
// the completed send held at their index and those that do not make one
// full set of the new bytes, which completes, whatever the order they come
// in, and is handed on (the kept message is not: no whole copy of it
// came). A resend of it that arrives in part over two resends completes
// too. When a whole copy of the kept message comes with the frame that
// completes other bytes, the kept message goes on: the engine took it.
// What is kept stays the first copy. Only the message's sender resends it
// so.
TEST(BleCompletedResend, AFullResendOfOtherBytesUnderACompletedIdCompletes) {
  const core::Message first = message_of_size(650);
  core::Message resealed = first;
  resealed.content.front() = ':';
  resealed.content.back() = ':';
  const std::vector<Bytes> a = frames_of(first);
  const std::vector<Bytes> b = frames_of(resealed);
  ASSERT_EQ(b.size(), 5U);
  for (std::size_t i = 0; i < 5; ++i) ASSERT_EQ(a[i] == b[i], i != 1 && i != 4) << "fragment " << i;
  const struct {
    const char* arrivals;        // fragments of the resend ("a1": of the first send), "|" a resend later
    std::size_t completes_at;    // the step the new bytes come out at
    std::vector<std::size_t> handed_on_again;  // the steps the kept copy comes out at
  } cases[] = {
      {"0 1 2 3 4", 4, {}},
      {"4 3 2 1 0", 4, {}},
      {"2 3 0 1 4", 4, {}},
      {"1 0 4 2 3", 4, {}},
      {"0 0 1 2 3 4", 5, {}},
      {"1 2 3 4 | 0", 4, {}},
      {"0 2 3 4 | 1", 4, {}},
      {"a1 1 0 2 3 a4", 99, {5}},  // the kept copy whole at a4, which also completes other bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arrivals);
    BleFixture f;
    complete(f, first);
    f.clock->advance_millis(1500);
    std::istringstream steps(c.arrivals);
    std::size_t k = 0;
    for (std::string step; steps >> step;) {
      if (step == "|") {
        f.clock->advance_secs(2);
        continue;
      }
      const bool of_first = step[0] == 'a';
      const Bytes& frame = (of_first ? a : b).at(std::stoul(step.substr(of_first ? 1 : 0)));
      const std::vector<core::Message> out = hand_in(f.link, frame);
      if (k == c.completes_at) {
        EXPECT_EQ(out, std::vector<core::Message>{received_from(resealed)}) << k;
      } else if (std::ranges::find(c.handed_on_again, k) != c.handed_on_again.end()) {
        ASSERT_EQ(out.size(), 1U) << k;
        EXPECT_EQ(out[0].content, first.content) << k;
      } else {
        EXPECT_TRUE(out.empty()) << k;
      }
      f.clock->advance_millis(100);
      ++k;
    }
    // Other bytes that never made a whole copy wait for the rest until they
    // expire.
    EXPECT_EQ(f.link.assembly_count(), c.completes_at < k ? 0U : 1U);
    // What is kept is still the first copy, whatever completed under its id
    // text since: a whole copy of it draws it again.
    f.clock->advance_secs(2);
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(hand_in(f.link, a[i], "p2"), i + 1 == a.size() ? std::vector<core::Message>{received_from(first, "p2")}
                                                              : std::vector<core::Message>{})
          << i;
    }
  }

  // The same resend from another peer than the one the message came from:
  // its frames of other bytes are never put together with the kept bytes,
  // so it completes only once each of its indices came as other bytes.
  BleFixture f;
  complete(f, first);
  for (const Bytes& frame : b) EXPECT_TRUE(hand_in(f.link, frame, "p2").empty());
  EXPECT_EQ(f.link.assembly_count(), 1U);
}

// A completed message is kept for as long as what an unfinished one held:
// up to the horizon after it was last handed on. Its frames that make no
// whole copy (a stranger's, or a resend that lost some, from another peer)
// never keep it longer; one from its peer hands it on, which does. Once it
// went, a whole resend completes it afresh.
TEST(BleCompletedResend, ACompletedMessageIsKeptUpToTheHorizonAfterItsLastHandOn) {
  const std::uint64_t horizon = kept_fragments_horizon_nanos();
  const struct {
    const char* name;
    std::uint64_t resent_after;   // a whole resend this long after the completion, if not 0
    std::uint64_t partial_after;  // four of its five frames this long after the completion, if not 0
    const char* partial_from;
    std::uint64_t checked_after;  // the next whole resend, from another peer
    bool kept;
  } cases[] = {
      {"at the horizon", 0, 0, "", horizon, true},
      {"past it", 0, 0, "", horizon + kNanosPerMilli, false},
      {"a partial resend from another peer does not keep it", 0, horizon - 1000 * kNanosPerMilli, "p2",
       horizon + kNanosPerMilli, false},
      {"one from its peer does", 0, horizon - 1000 * kNanosPerMilli, "p1", horizon + kNanosPerMilli, true},
      {"a whole resend does", 500'000 * kNanosPerMilli, 0, "", 500'000 * kNanosPerMilli + horizon, true},
  };
  const core::Message m = message_of_size(600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleFixture f;
    const std::vector<Bytes> frames = complete(f, m);
    const platform::time::Instant completed = f.clock->now_monotonic();
    const auto wait_until = [&](std::uint64_t after) {
      f.clock->advance_nanos(after - f.clock->now_monotonic().nanos_since(completed));
    };
    if (c.partial_after != 0) {
      wait_until(c.partial_after);
      for (std::size_t i = 0; i < 4; ++i) (void)hand_in(f.link, frames[i], c.partial_from);
    }
    if (c.resent_after != 0) {
      wait_until(c.resent_after);
      for (const Bytes& frame : frames) (void)hand_in(f.link, frame, "p2");
    }
    wait_until(c.checked_after);
    EXPECT_TRUE(hand_in(f.link, frames[4], "p2").empty());
    EXPECT_EQ(f.link.assembly_count(), c.kept ? 0U : 1U);
    if (c.kept) continue;
    // Forgotten, it completes afresh.
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(hand_in(f.link, frames[i], "p2"), i == 3 ? std::vector<core::Message>{received_from(m, "p2")}
                                                          : std::vector<core::Message>{})
          << i;
    }
  }
}

// The frames of `m` as a peer may cut them: its encoding in slices of
// `piece` bytes (the last one shorter, or empty slices where `piece` is 0
// and a one-byte slice each would leave frames over), `count` of them,
// under its plain id text.
std::vector<Bytes> cut(const core::Message& m, std::size_t piece, std::uint16_t count) {
  const Bytes encoding = *serialize_for_transport(m);
  std::vector<Bytes> frames;
  const std::string id = m.id.to_string();
  std::size_t offset = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t size = std::min(piece == 0 ? 1 : piece, encoding.size() - offset);
    frames.push_back(encode_fragment(id, i, count, ByteView(encoding).subspan(offset, size)));
    offset += size;
  }
  EXPECT_EQ(offset, encoding.size());
  return frames;
}

// A message of a fresh id whose encoding is `size` bytes.
core::Message fresh_message_of_size(std::size_t size) {
  core::Message m = message_of_size(size);
  m.id = platform::codec::Uuid::v4();
  return m;
}

// Anyone in range can complete something under the id text of a received
// message: its bytes cut into another count, a message of its own (of another
// message id, or of the same with other content, also under another send's id
// text of it), or the message itself, handing in under its own name the last
// fragment its sender's first send lost. Each goes to the engine once whole,
// but none takes the place of what is kept nor its sender: each of the
// sender's partial resends (11 s apart, all but one fragment lost) is
// answered, and the stranger's frames of other bytes, one a second, draw
// nothing.
TEST(BleCompletedResend, WhatAStrangerCompletesUnderItsIdNeverTakesTheKeptCopysPlace) {
  const core::Message m = message_of_size(600);
  const std::vector<Bytes> frames = frames_of(m);
  ASSERT_EQ(frames.size(), 5U);
  const std::string id(parse_fragment(frames[0])->message_id);
  core::Message own = message_of_size(400, "p1", 2);
  own.sender = "p2";
  core::Message same_id = own;
  same_id.id = m.id;
  // The encoding of `message` in two fragments under the received one's id
  // text, or under another send's of it (its id and a mark).
  const auto two_fragments = [&id](const core::Message& message, std::string_view mark = "") {
    const Bytes encoding = *serialize_for_transport(message);
    const ByteView all(encoding);
    const std::size_t half = all.size() / 2;
    const std::string text = id + std::string(mark);
    return std::vector<Bytes>{encode_fragment(text, 0, 2, all.first(half)),
                              encode_fragment(text, 1, 2, all.subspan(half))};
  };
  const struct {
    const char* name;
    std::vector<Bytes> completed;  // what the stranger completes once the message is kept
    const core::Message* handed_on;
    bool last_fragment;            // the stranger completes the message itself
  } cases[] = {
      {"no stranger", {}, nullptr, false},
      {"its bytes cut into two fragments", two_fragments(m), &m, false},
      {"a message of its own", two_fragments(own), &own, false},
      {"one of the same message id", two_fragments(same_id), &same_id, false},
      {"one of the same message id under another send's id text", two_fragments(same_id, "~0123abcd"), &same_id,
       false},
      {"its last fragment, captured", {}, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleFixture f;
    if (c.last_fragment) {
      for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(hand_in(f.link, frames[i]).empty()) << i;
      EXPECT_EQ(hand_in(f.link, frames[4], "p2"), std::vector<core::Message>{received_from(m, "p2")});
    } else {
      complete_from(f, m, frames);
    }
    f.clock->advance_secs(1);
    for (std::size_t i = 0; i < c.completed.size(); ++i) {
      const bool last = i + 1 == c.completed.size();
      EXPECT_EQ(hand_in(f.link, c.completed[i], "p2"),
                last ? std::vector<core::Message>{received_from(*c.handed_on, "p2")} : std::vector<core::Message>{});
    }
    std::vector<std::size_t> answered;
    for (std::uint16_t second = 1; second <= 40; ++second) {
      f.clock->advance_secs(1);
      EXPECT_TRUE(hand_in(f.link, raw(id, second % 5, 5), "p2").empty()) << second;
      if (second % 11 == 0) answered.push_back(hand_in(f.link, frames[2]).size());
    }
    EXPECT_EQ(answered, (std::vector<std::size_t>{1, 1, 1}));
    EXPECT_EQ(f.link.kept_completed_count(), 1U);
  }
}

// The heap bytes the link counts for keeping a message of `encoded` bytes
// in `count` fragments under a 36-byte id text, completed by a fragment
// from p1.
std::uint64_t kept_cost(std::size_t encoded, std::size_t count) {
  return KEPT_ENTRY_OVERHEAD + encoded + count * FragmentSlots::kBytesPerSlot + 36 + std::string_view("p1").size();
}

// A completed message is kept only once the engine took it. A copy that
// does not decode, or that the engine refused (it did not open), is
// forgotten: the frames that follow under its id complete afresh, at once.
// One that asks for no acknowledgement is not kept either.
// A copy handed on whose verdict never came is forgotten once a later one
// is judged; a verdict on a message no copy waits for changes nothing.
TEST(BleCompletedResend, OnlyAMessageTheEngineTookIsKept) {
  const core::Message m = message_of_size(900);
  const std::vector<Bytes> genuine = frames_of(m);
  ASSERT_EQ(genuine.size(), 7U);
  const auto broken_at = [&genuine](std::size_t index, std::size_t byte) {
    const FragmentView view = *parse_fragment(genuine[index]);
    Bytes payload(view.payload.begin(), view.payload.end());
    payload.at(byte) = payload.at(byte) == ':' ? ';' : ':';
    return encode_fragment(view.message_id, view.index, view.count, payload);
  };
  const struct {
    const char* name;
    std::size_t index;  // of the broken fragment
    Bytes broken;
    bool decodes;
  } cases[] = {
      {"it does not decode", 0, broken_at(0, 0), false},
      {"the engine refused it", 3, broken_at(3, 60), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleFixture f;
    for (std::size_t i = 0; i < genuine.size(); ++i) {
      const std::vector<core::Message> out =
          hand_in(f.link, i == c.index ? c.broken : genuine[i], "p1", Verdict::Refused);
      ASSERT_EQ(out.size(), i + 1 == genuine.size() && c.decodes ? 1U : 0U) << i;
      if (!out.empty()) {
        EXPECT_NE(out[0], received_from(m));
      }
    }
    EXPECT_EQ(f.link.kept_completed_count(), 0U);
    EXPECT_EQ(f.link.kept_completed_bytes(), 0U);
    for (std::size_t i = 0; i < genuine.size(); ++i) {
      const std::vector<core::Message> out = hand_in(f.link, genuine[i]);
      EXPECT_EQ(out, i + 1 == genuine.size() ? std::vector<core::Message>{received_from(m)}
                                              : std::vector<core::Message>{})
          << i;
    }
    EXPECT_EQ(f.link.kept_completed_count(), 1U);
  }

  // One that asks for no acknowledgement is never resent for one: nothing
  // of it is kept.
  {
    core::Message unacknowledged = message_of_size(900, "p1", 4);
    unacknowledged.requires_ack = false;
    BleFixture f;
    const std::vector<Bytes> frames = complete(f, unacknowledged);
    EXPECT_EQ(f.link.kept_completed_count(), 0U);
    EXPECT_EQ(f.link.kept_completed_bytes(), 0U);
    EXPECT_TRUE(hand_in(f.link, frames[0]).empty());
  }

  // Verdicts that come late, or never.
  const core::Message other = message_of_size(900, "p1", 2);
  BleFixture f;
  for (const core::Message* sent : {&m, &other}) {
    for (const Bytes& frame : frames_of(*sent)) ASSERT_TRUE(f.link.process_fragment(frame));
  }
  const core::SenderHash sender = core::SenderHash::of("p1");
  f.link.settle_received(message_of_size(900, "p1", 3).id, sender, true);
  // A verdict on another sender's message under the same id is not theirs.
  f.link.settle_received(other.id, core::SenderHash::of("mallory"), true);
  EXPECT_EQ(f.link.kept_completed_count(), 0U);
  EXPECT_GT(f.link.kept_completed_bytes(), 0U);  // both wait
  f.link.settle_received(other.id, sender, true);
  EXPECT_EQ(f.link.kept_completed_count(), 1U);
  f.link.settle_received(m.id, sender, true);  // no longer waits: forgotten as the later one was judged
  EXPECT_EQ(f.link.kept_completed_count(), 1U);
  EXPECT_TRUE(hand_in(f.link, genuine[0]).empty());
  EXPECT_EQ(f.link.assembly_count(), 1U);
  const std::vector<Bytes> other_frames = frames_of(other);
  for (std::size_t i = 0; i < other_frames.size(); ++i) {
    EXPECT_EQ(hand_in(f.link, other_frames[i]).size(), i + 1 == other_frames.size() ? 1U : 0U) << i;
  }
  EXPECT_EQ(f.link.assembly_count(), 1U);
}

// Completed messages are kept in entries and bytes of their own, the
// longest silent going first, never pushing out what an unfinished send
// left; the bytes count what each entry takes besides its payload, and the
// table's own room. One larger than a quarter of the bytes is not kept at
// all; a link reset lets them all go.
TEST(BleCompletedResend, CompletedMessagesAreKeptWithinABudgetOfTheirOwn) {
  BleFixture f;
  ASSERT_TRUE(f.link.process_fragment(raw("unfinished", 0, 2)));
  f.clock->advance_secs(31);
  std::vector<core::Message> sent;
  std::vector<std::vector<Bytes>> frames;
  for (std::size_t n = 0; n <= MAX_KEPT_COMPLETED; ++n) {
    sent.push_back(fresh_message_of_size(300));
    frames.push_back(complete(f, sent.back()));
    f.clock->advance_millis(10);
  }
  EXPECT_EQ(f.link.kept_completed_count(), MAX_KEPT_COMPLETED);
  const std::uint64_t room = CompletedMessages::table_room_bytes();
  EXPECT_EQ(f.link.kept_completed_bytes(), room + MAX_KEPT_COMPLETED * kept_cost(300, 3));
  EXPECT_EQ(f.link.kept_assembly_count(), 1U);
  EXPECT_TRUE(hand_in(f.link, frames.front()[0]).empty());  // the first went: its frame starts afresh
  EXPECT_EQ(f.link.assembly_count(), 1U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hand_in(f.link, frames[1][i], "p2"),
              i == 2 ? std::vector<core::Message>{received_from(sent[1], "p2")} : std::vector<core::Message>{});
  }
  EXPECT_EQ(f.link.assembly_count(), 1U);
  EXPECT_FALSE(f.link.process_fragment(raw("unfinished", 1, 2)));  // completed, and does not decode
  EXPECT_EQ(f.link.kept_assembly_count(), 0U);

  // One message up to a quarter of the bytes, bookkeeping included.
  const std::size_t largest = MAX_KEPT_COMPLETED_MESSAGE_BYTES - kept_cost(0, 4);
  for (const std::size_t size : {largest, largest + 1}) {
    SCOPED_TRACE(size);
    BleFixture g;
    const core::Message big = fresh_message_of_size(size);
    complete_from(g, big, cut(big, 65'535, 4));
    const bool kept = size == largest;
    EXPECT_EQ(g.link.kept_completed_count(), kept ? 1U : 0U);
    EXPECT_EQ(g.link.kept_completed_bytes(), kept ? room + MAX_KEPT_COMPLETED_MESSAGE_BYTES : 0U);
  }

  // As many of a quarter as fit beside the table's room: one more pushes
  // out the longest silent.
  const std::size_t fitting = (MAX_KEPT_COMPLETED_BYTES - room) / MAX_KEPT_COMPLETED_MESSAGE_BYTES;
  ASSERT_GE(fitting, 2U);
  BleFixture g;
  std::vector<core::Message> quarters;
  for (std::size_t i = 0; i <= fitting; ++i) {
    quarters.push_back(fresh_message_of_size(largest));
    complete_from(g, quarters.back(), cut(quarters.back(), 65'535, 4));
    g.clock->advance_millis(10);
  }
  EXPECT_EQ(g.link.kept_completed_count(), fitting);
  EXPECT_EQ(g.link.kept_completed_bytes(), room + fitting * MAX_KEPT_COMPLETED_MESSAGE_BYTES);
  EXPECT_TRUE(hand_in(g.link, cut(quarters[0], 65'535, 4)[0]).empty());
  EXPECT_EQ(g.link.assembly_count(), 1U);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(hand_in(g.link, cut(quarters[1], 65'535, 4)[i]).size(), i == 3 ? 1U : 0U);
  }
  EXPECT_EQ(g.link.assembly_count(), 1U);
  EXPECT_TRUE(g.link.start());
  g.link.set_status(TransportStatus::Disconnected);
  EXPECT_EQ(g.link.kept_completed_count(), 0U);
  EXPECT_EQ(g.link.kept_completed_bytes(), 0U);
}

}  // namespace
}  // namespace velkor::transport::ble
