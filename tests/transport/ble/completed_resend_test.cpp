// A message the link completed and the engine took, resent by a sender
// that missed its acknowledgement: the first frame of each resend hands it
// on again (for the engine to acknowledge as a duplicate), the rest of that
// resend gives nothing, a full resend of other bytes under its id completes
// on its own, and what is kept for this stays within a budget of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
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
// never joins the send that completed; its first frame hands the completed
// message on again (once for that resend, for its acknowledgement only),
// and the rest of it completes on its own. A frame of another message,
// marked or not, draws nothing.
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

  for (const std::uint64_t gap : {std::uint64_t{1}, RESEND_SILENCE_NANOS - 1, RESEND_SILENCE_NANOS}) {
    SCOPED_TRACE(gap);
    BleFixture f;
    for (std::size_t i = 0; i < first_frames.size(); ++i) (void)hand_in(f.link, first_frames[i]);
    f.clock->advance_nanos(gap);
    EXPECT_TRUE(hand_in(f.link, stranger_frames[0]).empty());
    core::Message for_its_acknowledgement = received_from(first);
    for_its_acknowledgement.acknowledgement_only = true;
    EXPECT_EQ(hand_in(f.link, anew_frames[1]), std::vector<core::Message>{for_its_acknowledgement});
    for (std::size_t i = 2; i < anew_frames.size(); ++i) EXPECT_TRUE(hand_in(f.link, anew_frames[i]).empty()) << i;
    EXPECT_EQ(hand_in(f.link, anew_frames[0]), std::vector<core::Message>{received_from(sealed_anew)});
    // Its next resend draws the message once more.
    f.clock->advance_secs(2);
    EXPECT_EQ(hand_in(f.link, anew_frames[2]).size(), 1U);
    EXPECT_TRUE(hand_in(f.link, anew_frames[0]).empty());
  }
}

// The frames of one send carry distinct indices: a frame whose index came
// already since the message was last handed on starts the next resend,
// however soon it comes, and so does the first frame since the engine took
// the message. A frame after a silence of RESEND_SILENCE_NANOS since the
// message's last frame does too, whatever its index, for a resend whose
// frames all differ in index from those of the one before.
TEST(BleCompletedResend, AResendStartsAtARepeatedIndexOrAfterASilence) {
  constexpr std::uint64_t kSilence = RESEND_SILENCE_NANOS;
  const struct {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::size_t>> frames;  // the wait before each, and its index
    std::vector<std::size_t> handed_on;                         // at which of them the message comes again
  } cases[] = {
      {"the first frame since it was taken", {{1, 2}}, {0}},
      {"the rest of that resend", {{1, 2}, {1, 0}, {1, 1}, {1, 3}}, {0}},
      {"an index again", {{1, 2}, {1, 0}, {1, 2}, {1, 1}}, {0, 2}},
      {"every index again", {{1, 0}, {1, 1}, {1, 0}, {1, 1}, {1, 0}}, {0, 2, 4}},
      {"just under the silence", {{1, 0}, {kSilence - 1, 1}}, {0}},
      {"at the silence", {{1, 0}, {kSilence, 1}}, {0, 1}},
      {"silence counted from the latest frame", {{1, 0}, {kSilence - 1, 1}, {kSilence - 1, 2}, {kSilence, 3}}, {0, 3}},
  };
  const core::Message m = message_of_size(600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleFixture f;
    const std::vector<Bytes> frames = complete(f, m);
    ASSERT_GE(frames.size(), 4U);
    for (std::size_t k = 0; k < c.frames.size(); ++k) {
      f.clock->advance_nanos(c.frames[k].first);
      const bool again = std::ranges::find(c.handed_on, k) != c.handed_on.end();
      EXPECT_EQ(hand_in(f.link, frames[c.frames[k].second]).size(), again ? 1U : 0U) << k;
    }
  }
}

// A sender that does not mark its sends resends a message sealed anew
// under the id text of the send that completed: its frames that carry what
// the completed send held at their index and those that do not make one
// full set of the new bytes, which completes, whatever the order they come
// in, and is handed on; the first of its frames hands the kept message on
// for its acknowledgement. A resend of it that arrives in part over two
// resends completes too.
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
    const char* arrivals;        // fragments of the resend, "|" a resend later
    std::size_t completes_at;    // the step the new bytes come out at
    std::vector<std::size_t> handed_on_again;  // the steps the kept copy comes out at
  } cases[] = {
      {"0 1 2 3 4", 4, {0}},
      {"4 3 2 1 0", 4, {0}},
      {"2 3 0 1 4", 4, {0}},
      {"1 0 4 2 3", 4, {0}},
      {"0 0 1 2 3 4", 5, {0, 1}},  // repeated on the air: taken for the next resend
      {"1 2 3 4 | 0", 4, {0}},
      {"0 2 3 4 | 1", 4, {0}},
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
      const std::vector<core::Message> out = hand_in(f.link, b.at(std::stoul(step)));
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
    EXPECT_EQ(f.link.assembly_count(), 0U);
    // The new bytes are kept now: the next resend of them draws them once.
    f.clock->advance_secs(2);
    EXPECT_EQ(hand_in(f.link, b[3]), std::vector<core::Message>{received_from(resealed)});
    EXPECT_TRUE(hand_in(f.link, b[1]).empty());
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

// The heap bytes the link counts for keeping a message of `encoded` bytes
// in `count` fragments under a 36-byte id text.
std::uint64_t kept_cost(std::size_t encoded, std::size_t count) {
  return sizeof(CompletedMessages::Kept) + KEPT_ENTRY_OVERHEAD + encoded +
         count * (sizeof(std::uint16_t) + sizeof(std::uint32_t)) + 36;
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
  f.link.settle_received(message_of_size(900, "p1", 3).id, true);
  EXPECT_EQ(f.link.kept_completed_count(), 0U);
  EXPECT_GT(f.link.kept_completed_bytes(), 0U);  // both wait
  f.link.settle_received(other.id, true);
  EXPECT_EQ(f.link.kept_completed_count(), 1U);
  f.link.settle_received(m.id, true);  // no longer waits: forgotten as the later one was judged
  EXPECT_EQ(f.link.kept_completed_count(), 1U);
  EXPECT_TRUE(hand_in(f.link, genuine[0]).empty());
  EXPECT_EQ(hand_in(f.link, frames_of(other)[0]).size(), 1U);
}

// Completed messages are kept in entries and bytes of their own, the
// longest silent going first, never pushing out what an unfinished send
// left; the bytes count what each entry takes besides its payload. One
// larger than a quarter of the bytes is not kept at all; a link reset lets
// them all go.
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
  EXPECT_EQ(f.link.kept_completed_bytes(), MAX_KEPT_COMPLETED * kept_cost(300, 3));
  EXPECT_EQ(f.link.kept_assembly_count(), 1U);
  EXPECT_TRUE(hand_in(f.link, frames.front()[0]).empty());  // the first went: its frame starts afresh
  EXPECT_EQ(hand_in(f.link, frames[1][0]), std::vector<core::Message>{received_from(sent[1])});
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
    EXPECT_EQ(g.link.kept_completed_bytes(), kept ? MAX_KEPT_COMPLETED_MESSAGE_BYTES : 0U);
  }

  // Four of a quarter fill the bytes: a fifth pushes out the longest silent.
  BleFixture g;
  std::vector<core::Message> quarters;
  for (int i = 0; i < 5; ++i) {
    quarters.push_back(fresh_message_of_size(largest));
    complete_from(g, quarters.back(), cut(quarters.back(), 65'535, 4));
    g.clock->advance_millis(10);
  }
  EXPECT_EQ(g.link.kept_completed_count(), 4U);
  EXPECT_EQ(g.link.kept_completed_bytes(), MAX_KEPT_COMPLETED_BYTES);
  EXPECT_TRUE(hand_in(g.link, cut(quarters[0], 65'535, 4)[0]).empty());
  EXPECT_EQ(hand_in(g.link, cut(quarters[1], 65'535, 4)[0]).size(), 1U);
  EXPECT_TRUE(g.link.start());
  g.link.set_status(TransportStatus::Disconnected);
  EXPECT_EQ(g.link.kept_completed_count(), 0U);
  EXPECT_EQ(g.link.kept_completed_bytes(), 0U);
}

}  // namespace
}  // namespace velkor::transport::ble
