// A message the link completed, resent by a sender that missed its
// acknowledgement: the first frame of each resend hands it on again (for
// the engine to acknowledge as a duplicate), the rest of that resend gives
// nothing, and what is kept for this stays within a budget of its own.
#include <gtest/gtest.h>

#include <string>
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

constexpr std::uint64_t kNanosPerMilli = 1'000'000;

// A message the link completed from all its frames, in order.
std::vector<Bytes> complete(BleFixture& f, const core::Message& m) {
  const std::vector<Bytes> frames = frames_of(m);
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_TRUE(hand_in(f.link, frames[i]).empty()) << i;
  EXPECT_EQ(hand_in(f.link, frames.back()), std::vector<core::Message>{received_from(m)});
  return frames;
}

// Resends of a nineteen-fragment message at the default schedule's pace, of
// each only a few frames arriving, in any order and from either peer: each
// resend hands the message on once, at its first frame.
TEST(BleCompletedResend, EachResendOfACompletedMessageIsHandedOnOnce) {
  const core::Message m = message_of_size(2600);
  BleFixture f;
  const std::vector<Bytes> frames = complete(f, m);
  ASSERT_EQ(frames.size(), 19U);
  const struct {
    std::uint64_t after_secs;
    std::vector<std::size_t> arriving;
    const char* peer;
  } resends[] = {
      {11, {7}, "p1"},
      {11, {12, 0, 18, 7, 3}, "p1"},
      {13, {18}, "p2"},
      {16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, "p1"},
  };
  for (std::size_t r = 0; r < std::size(resends); ++r) {
    f.clock->advance_secs(resends[r].after_secs);
    for (std::size_t k = 0; k < resends[r].arriving.size(); ++k) {
      const std::size_t index = resends[r].arriving[k];
      const std::vector<core::Message> out = hand_in(f.link, frames[index], resends[r].peer);
      if (k == 0) {
        EXPECT_EQ(out, std::vector<core::Message>{received_from(m, resends[r].peer)}) << "resend " << r;
      } else {
        EXPECT_TRUE(out.empty()) << "resend " << r << ", frame " << index;
      }
      f.clock->advance_millis(200);
    }
  }
  EXPECT_EQ(f.link.assembly_count(), 0U);
  EXPECT_EQ(f.link.kept_completed_count(), 1U);
  EXPECT_EQ(f.link.metrics().failure_count, 0U);
}

// A resend sealed anew carries other bytes under a marked id text, so it
// never joins the send that completed; its first frame after the silence
// still hands the completed message on again (once for that resend, for
// its acknowledgement only), and the rest of it completes on its own. A frame of another message, marked
// or not, draws nothing.
TEST(BleCompletedResend, AResendSealedAnewDrawsTheCompletedMessageOnce) {
  const core::Message first = message_of_size(900);
  core::Message sealed_anew = first;
  sealed_anew.content.back() = '!';
  const core::Message stranger = message_of_size(900, "p1", 2);
  BleFixture sender;
  const std::vector<Bytes> first_frames = *sender.link.fragment_message("p1", first);
  const std::vector<Bytes> anew_frames = *sender.link.fragment_message("p1", sealed_anew);
  const std::vector<Bytes> stranger_frames = *sender.link.fragment_message("p1", stranger);
  ASSERT_NE(parse_fragment(anew_frames[0])->message_id, parse_fragment(first_frames[0])->message_id);
  ASSERT_GE(anew_frames.size(), 3U);

  for (const std::uint64_t gap : {RESEND_SILENCE_NANOS - 1, RESEND_SILENCE_NANOS}) {
    SCOPED_TRACE(gap);
    BleFixture f;
    for (std::size_t i = 0; i < first_frames.size(); ++i) (void)hand_in(f.link, first_frames[i]);
    f.clock->advance_nanos(gap);
    EXPECT_TRUE(hand_in(f.link, stranger_frames[0]).empty());
    const bool due = gap >= RESEND_SILENCE_NANOS;
    core::Message for_its_acknowledgement = received_from(first);
    for_its_acknowledgement.acknowledgement_only = true;
    EXPECT_EQ(hand_in(f.link, anew_frames[1]),
              due ? std::vector<core::Message>{for_its_acknowledgement} : std::vector<core::Message>{});
    for (std::size_t i = 2; i < anew_frames.size(); ++i) EXPECT_TRUE(hand_in(f.link, anew_frames[i]).empty()) << i;
    EXPECT_EQ(hand_in(f.link, anew_frames[0]), std::vector<core::Message>{received_from(sealed_anew)});
    // Its next resend draws the message once more.
    f.clock->advance_secs(11);
    EXPECT_EQ(hand_in(f.link, anew_frames[2]).size(), 1U);
    EXPECT_TRUE(hand_in(f.link, anew_frames[0]).empty());
  }
}

// A frame starts a resend only after a silence of RESEND_SILENCE_NANOS
// since the message's last frame, of whichever send: a late frame of the
// first send, or a frame repeated on the air, draws nothing and moves the
// silence on.
TEST(BleCompletedResend, AResendStartsAfterASilence) {
  const struct {
    const char* name;
    std::vector<std::uint64_t> gaps_nanos;  // before each frame after completion
    std::vector<std::size_t> handed_on;     // at which of them the message comes again
  } cases[] = {
      {"just under the silence", {RESEND_SILENCE_NANOS - 1}, {}},
      {"at the silence", {RESEND_SILENCE_NANOS}, {0}},
      {"silence counted from the latest frame",
       {RESEND_SILENCE_NANOS - 1, RESEND_SILENCE_NANOS - 1, RESEND_SILENCE_NANOS},
       {2}},
      {"two resends", {RESEND_SILENCE_NANOS, 1, RESEND_SILENCE_NANOS}, {0, 2}},
  };
  const core::Message m = message_of_size(600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleFixture f;
    const std::vector<Bytes> frames = complete(f, m);
    for (std::size_t k = 0; k < c.gaps_nanos.size(); ++k) {
      f.clock->advance_nanos(c.gaps_nanos[k]);
      const bool again = std::ranges::find(c.handed_on, k) != c.handed_on.end();
      EXPECT_EQ(hand_in(f.link, frames[k % frames.size()]).size(), again ? 1U : 0U) << k;
    }
  }
}

// A completed message is kept for as long as what an unfinished one held:
// up to the horizon after its last frame.
TEST(BleCompletedResend, ACompletedMessageIsKeptUpToTheHorizon) {
  for (const std::uint64_t past_millis : {0U, 1U}) {
    SCOPED_TRACE(past_millis);
    const core::Message m = message_of_size(600);
    BleFixture f;
    const std::vector<Bytes> frames = complete(f, m);
    f.clock->advance_nanos(kept_fragments_horizon_nanos() + past_millis * kNanosPerMilli);
    const std::vector<core::Message> out = hand_in(f.link, frames[1]);
    EXPECT_EQ(out.size(), past_millis == 0 ? 1U : 0U);
    EXPECT_EQ(f.link.assembly_count(), past_millis == 0 ? 0U : 1U);
  }
}

// Completed messages are kept in entries and bytes of their own, the
// longest silent going first, never pushing out what an unfinished send
// left; one larger than a quarter of the bytes is not kept at all; a link
// reset lets them all go.
TEST(BleCompletedResend, CompletedMessagesAreKeptWithinABudgetOfTheirOwn) {
  BleFixture f;
  ASSERT_TRUE(f.link.process_fragment(raw("unfinished", 0, 2)));
  f.clock->advance_secs(31);
  std::vector<core::Message> sent;
  std::vector<std::vector<Bytes>> frames;
  for (std::size_t n = 0; n <= MAX_KEPT_COMPLETED; ++n) {
    sent.push_back(message_of_size(300));
    sent.back().id = platform::codec::Uuid::v4();
    frames.push_back(complete(f, sent.back()));
    f.clock->advance_millis(10);
  }
  EXPECT_EQ(f.link.kept_completed_count(), MAX_KEPT_COMPLETED);
  EXPECT_EQ(f.link.kept_assembly_count(), 1U);
  f.clock->advance_nanos(RESEND_SILENCE_NANOS);
  EXPECT_TRUE(hand_in(f.link, frames.front()[0]).empty());  // the first went: its frame starts afresh
  EXPECT_EQ(hand_in(f.link, frames[1][0]), std::vector<core::Message>{received_from(sent[1])});
  EXPECT_FALSE(f.link.process_fragment(raw("unfinished", 1, 2)));  // completed, and does not decode
  EXPECT_EQ(f.link.kept_assembly_count(), 0U);

  // Raw payloads do not decode: whether a completed one was kept shows in
  // what its resend gives, a refusal (handed on) or nothing (a fresh start).
  const auto count_for = [](std::uint64_t bytes) { return static_cast<std::uint16_t>((bytes + 65'534) / 65'535); };
  const auto cut = [&count_for](BleFixture& link, const std::string& id, std::uint64_t bytes) {
    const std::uint16_t count = count_for(bytes);
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::uint64_t size = i + 1 < count ? 65'535 : bytes - 65'535ULL * (count - 1);
      EXPECT_EQ(link.link.process_fragment(raw(id, i, count, size)).has_value(), i + 1 < count) << id << " " << i;
    }
  };
  const struct {
    std::uint64_t bytes;
    bool kept;
  } sizes[] = {{MAX_KEPT_COMPLETED_MESSAGE_BYTES, true}, {MAX_KEPT_COMPLETED_MESSAGE_BYTES + 1, false}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.bytes);
    BleFixture g;
    cut(g, "big", size.bytes);
    EXPECT_EQ(g.link.kept_completed_count(), size.kept ? 1U : 0U);
    EXPECT_EQ(g.link.kept_completed_bytes(), size.kept ? size.bytes : 0U);
  }

  BleFixture g;
  const std::uint64_t quarter = MAX_KEPT_COMPLETED_BYTES / 4;
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    cut(g, id, quarter);
    g.clock->advance_millis(10);
  }
  EXPECT_EQ(g.link.kept_completed_count(), 4U);  // "a" made room for "e"
  EXPECT_EQ(g.link.kept_completed_bytes(), MAX_KEPT_COMPLETED_BYTES);
  g.clock->advance_nanos(RESEND_SILENCE_NANOS);
  EXPECT_TRUE(g.link.process_fragment(raw("a", 0, count_for(quarter), 65'535)).has_value());
  EXPECT_FALSE(g.link.process_fragment(raw("b", 0, count_for(quarter), 65'535)).has_value());
  EXPECT_TRUE(g.link.start());
  g.link.set_status(TransportStatus::Disconnected);
  EXPECT_EQ(g.link.kept_completed_count(), 0U);
  EXPECT_EQ(g.link.kept_completed_bytes(), 0U);
}

}  // namespace
}  // namespace velkor::transport::ble
