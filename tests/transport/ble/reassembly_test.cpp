#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "transport/ble/ble_fixture.h"

namespace velkor::transport::ble {
namespace {

using testing::as_received;
using testing::BleFixture;
using testing::field_of;
using testing::frames_of;
using testing::hand_in;
using testing::message_of_size;
using testing::message_to;
using testing::raw;
using testing::received_from;
using testing::records_with;

// Fragments of several sends of one message in the order a case names
// ("a3": fragment 3 of send a), all from one peer as a host hands them in:
// each send completes when its own last missing fragment arrives, and
// nothing else ever comes out but a message completed before, handed on
// again for its acknowledgement (when a whole resend of it came).
void expect_each_send_completes_alone(const std::map<char, core::Message>& messages,
                                      const std::map<char, std::vector<Bytes>>& sends, const char* arrivals) {
  SCOPED_TRACE(arrivals);
  BleFixture f;
  std::map<char, std::set<char>> held;
  std::set<char> whole;
  std::istringstream steps(arrivals);
  for (std::string step; steps >> step;) {
    const std::vector<Bytes>& frames = sends.at(step[0]);
    std::set<char>& indices = held[step[0]];
    const bool was_whole = indices.size() == frames.size();
    indices.insert(step[1]);
    const std::vector<core::Message> completed = hand_in(f.link, frames.at(static_cast<std::size_t>(step[1] - '0')));
    if (!was_whole && indices.size() == frames.size()) {
      ASSERT_EQ(completed.size(), 1U) << step;
      EXPECT_EQ(completed[0], received_from(messages.at(step[0]))) << step;
      whole.insert(step[0]);
      continue;
    }
    ASSERT_LE(completed.size(), 1U) << step;
    if (completed.empty()) continue;
    EXPECT_TRUE(
        std::ranges::any_of(whole, [&](char send) { return completed[0] == received_from(messages.at(send)); }))
        << step;
  }
}

TEST(BleReassembly, AnyOrderWithDuplicatesGivesTheMessageBack) {
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    BleFixture f;
    core::Message m = message_of_size(600 + 97 * round, "p1", static_cast<std::uint8_t>(round));
    m.use_wire_v1 = round % 2 == 1;
    std::vector<Bytes> frames = frames_of(m);
    std::vector<Bytes> arrival = frames;
    const std::size_t duplicates = rng() % 4;
    for (std::size_t i = 0; i < duplicates; ++i) arrival.push_back(frames[rng() % frames.size()]);
    std::shuffle(arrival.begin(), arrival.end(), rng);
    // The message comes out with the frame that delivers the last missing
    // index, not before.
    std::vector<bool> seen(frames.size(), false);
    std::size_t missing = frames.size();
    std::optional<core::Message> result;
    for (const Bytes& frame : arrival) {
      const std::uint16_t index = parse_fragment(frame)->index;
      auto out = f.link.process_fragment(frame);
      ASSERT_TRUE(out) << out.error().display();
      if (!seen[index]) {
        seen[index] = true;
        --missing;
      }
      if (missing > 0) {
        EXPECT_FALSE(out->has_value());
        continue;
      }
      ASSERT_TRUE(out->has_value());
      result = std::move(**out);
      break;
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, as_received(m));
  }
}

TEST(BleReassembly, RefusalTexts) {
  const std::string id = "0123";
  Bytes bad_utf8 = raw("\xC3\x28", 0, 2);
  Bytes bad_magic = raw(id, 0, 2);
  bad_magic[1] = 'X';
  Bytes bad_version = raw(id, 0, 2);
  bad_version[2] = 2;
  Bytes short_id = raw(id, 0, 2);
  short_id.resize(4 + 4 + 5);  // id_len + 10 is 14
  Bytes short_data = raw(id, 0, 2, 8);
  short_data.pop_back();
  const struct {
    Bytes frame;
    const char* text;
  } cases[] = {
      {Bytes{0x56, 0x4B, 1, 0, 0, 0, 0, 0, 0}, "Fragment too short"},
      {bad_magic, "Invalid fragment magic"},
      {bad_version, "Unsupported fragment version 2"},
      {short_id, "Fragment truncated (id)"},
      {bad_utf8, "Invalid UTF-8 in message ID"},
      {short_data, "Fragment truncated (data)"},
      {raw(id, 0, 513), "Fragment count exceeds maximum"},
      {raw(id, 2, 2), "Fragment index out of range"},
      {Bytes{0x56, 0x4B, 1, 0, 0, 0, 0, 0, 0, 0}, "Fragment index out of range"},
  };
  for (const auto& c : cases) {
    BleFixture f;
    auto out = f.link.process_fragment(c.frame);
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error(), TransportError::other(c.text));
    EXPECT_EQ(f.link.assembly_count(), 0U);
  }
  BleFixture f;
  Bytes trailing = raw(id, 511, 512);
  trailing.push_back(0xFF);  // bytes after the payload are ignored
  EXPECT_EQ(f.link.process_fragment(trailing), std::nullopt);
  EXPECT_EQ(f.link.assembly_count(), 1U);
}

TEST(BleReassembly, CountMismatchLeavesTheAssemblyAlone) {
  BleFixture f;
  ASSERT_TRUE(f.link.process_fragment(raw("m", 0, 3)));
  f.clock->advance_secs(20);
  const auto out = f.link.process_fragment(raw("m", 1, 4));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), TransportError::other("Fragment count mismatch: expected 3, got 4"));
  // Not refreshed: 10.5 s later the assembly is more than 30 s old.
  f.clock->advance_millis(10'500);
  ASSERT_TRUE(f.link.process_fragment(raw("other", 0, 2)));
  EXPECT_EQ(f.link.assembly_count(), 1U);
  EXPECT_EQ(f.link.metrics().failure_count, 1U);
}

TEST(BleReassembly, ByteBudgetCountsReplacedPayloads) {
  BleFixture f;
  for (std::uint16_t i = 0; i < 16; ++i) ASSERT_TRUE(f.link.process_fragment(raw("big", i, 40, 65'535)));
  // 16 x 65535 = 1048560 held; a 17th would make 1114095.
  BleFixture g;
  for (std::uint16_t i = 0; i < 16; ++i) ASSERT_TRUE(g.link.process_fragment(raw("big", i, 40, 65'535)));
  const auto over = g.link.process_fragment(raw("big", 16, 40, 65'535));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), TransportError::too_large(1'114'095, 1'048'576));
  EXPECT_EQ(g.link.assembly_count(), 0U);
  EXPECT_EQ(g.link.metrics().failure_count, 0U);

  // Replacing index 0 with one byte frees its room.
  ASSERT_TRUE(f.link.process_fragment(raw("big", 0, 40, 1)));
  EXPECT_TRUE(f.link.process_fragment(raw("big", 16, 40, 65'535)));
  EXPECT_EQ(f.link.assembly_count(), 1U);
}

TEST(BleReassembly, DuplicateReplacesThePayload) {
  BleFixture f;
  const core::Message m = message_of_size(300);
  const std::vector<Bytes> frames = frames_of(m);
  ASSERT_EQ(frames.size(), 3U);
  auto view = parse_fragment(frames[0]);
  ASSERT_TRUE(f.link.process_fragment(encode_fragment(view->message_id, 0, 3, Bytes(50, '!'))));
  ASSERT_TRUE(f.link.process_fragment(frames[0]));
  ASSERT_EQ(f.link.process_fragment(frames[1]), std::nullopt);
  auto done = f.link.process_fragment(frames[2]);
  ASSERT_TRUE(done && done->has_value());
  EXPECT_EQ(**done, as_received(m));
}

TEST(BleReassembly, OneFragmentMessagesNeverEvict) {
  BleFixture f;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(f.link.process_fragment(raw("id" + std::to_string(i), 0, 2)));
  const core::Message m = message_of_size(100);
  auto out = f.link.process_fragment(frames_of(m)[0]);
  ASSERT_TRUE(out && out->has_value());
  EXPECT_EQ(**out, as_received(m));
  EXPECT_EQ(f.link.assembly_count(), 64U);
  const auto bad = f.link.process_fragment(encode_fragment("x", 0, 1, as_bytes("not a message")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TransportError::Kind::SerializationError);
}

TEST(BleReassembly, FullTableEvictsTheLeastCompleteAndTellsTheEngine) {
  platform::log::ScopedCapture capture;
  BleFixture f;
  std::vector<AssemblyEviction> heard;
  f.link.set_protocol_callback([&heard](const AssemblyEviction& e) { heard.push_back(e); });
  for (int i = 0; i < 64; ++i) {
    const std::string id = "id" + std::to_string(i);
    ASSERT_TRUE(f.link.process_fragment(raw(id, 0, 8)));
    if (i != 17) {
      ASSERT_TRUE(f.link.process_fragment(raw(id, 1, 8)));  // 2 of 8; id17 keeps 1 of 8
    }
  }
  ASSERT_TRUE(f.link.process_fragment(raw("newcomer", 0, 3)));
  ASSERT_EQ(heard, (std::vector<AssemblyEviction>{{"id17", 13}}));
  EXPECT_EQ(f.link.assembly_count(), 64U);
  EXPECT_EQ(f.link.metrics().failure_count, 1U);
  EXPECT_FLOAT_EQ(*f.link.metrics().failure_rate, 1.0F);
  EXPECT_FLOAT_EQ(*f.link.metrics().success_rate, 0.0F);
  const auto logged = records_with(capture.sink(), "Evicting fragment assembly to make room (priority-based)");
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(field_of(logged[0], "message_id"), "id17");
  EXPECT_EQ(field_of(logged[0], "completion_percent"), "13");
}

TEST(BleReassembly, AgePushesOldAssembliesDown) {
  BleFixture f;
  std::vector<std::string> evicted;
  f.link.set_protocol_callback([&evicted](const AssemblyEviction& e) { evicted.push_back(e.message_id); });
  // "old": 2 of 4 (0.5) created 60 s ago, kept alive by duplicates: 0.5 - 0.2.
  ASSERT_TRUE(f.link.process_fragment(raw("old", 0, 4)));
  ASSERT_TRUE(f.link.process_fragment(raw("old", 1, 4)));
  for (int step = 0; step < 3; ++step) {
    f.clock->advance_secs(20);
    ASSERT_TRUE(f.link.process_fragment(raw("old", 0, 4)));
  }
  // 63 fresh assemblies at 3 of 8 (0.375).
  for (int i = 0; i < 63; ++i) {
    for (std::uint16_t k = 0; k < 3; ++k) ASSERT_TRUE(f.link.process_fragment(raw("f" + std::to_string(i), k, 8)));
  }
  ASSERT_TRUE(f.link.process_fragment(raw("newcomer", 0, 2)));
  EXPECT_EQ(evicted, std::vector<std::string>{"old"});
}

TEST(BleReassembly, ExpiryIsStrictlyAfterThirtySeconds) {
  platform::log::ScopedCapture capture;
  for (auto [millis, kept] : {std::pair{30'000U, true}, std::pair{30'001U, false}}) {
    BleFixture f;
    ASSERT_TRUE(f.link.process_fragment(raw("m", 0, 2)));
    f.clock->advance_millis(millis);
    EXPECT_FALSE(f.link.process_fragment(Bytes{1, 2, 3}));  // even an invalid frame sweeps
    EXPECT_EQ(f.link.assembly_count(), kept ? 1U : 0U) << millis;
    EXPECT_EQ(f.link.metrics().failure_count, kept ? 0U : 1U);
  }
  const auto dropped = records_with(capture.sink(), "Dropped expired BLE fragment assembly");
  ASSERT_EQ(dropped.size(), 1U);
  EXPECT_EQ(field_of(dropped[0], "message_id"), "m");

  BleFixture g;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(g.link.process_fragment(raw("slow", 0, 2)));
    g.clock->advance_secs(29);
  }
  EXPECT_EQ(g.link.assembly_count(), 1U);
}

// Under the id text of a message received before, a frame that does not
// carry what it held (other bytes at its index, another count) starts an
// assembly of its own; one that does is the received message's own. A
// single frame of either kind hands nothing on: only a whole copy of the
// received message does.
TEST(BleReassembly, AFrameUnlikeACompletedMessageStartsAfresh) {
  const core::Message m = message_of_size(200);
  const auto frames = frames_of(m);
  ASSERT_EQ(frames.size(), 2U);
  const FragmentView first = *parse_fragment(frames[0]);
  const std::string id(first.message_id);
  Bytes flipped(first.payload.begin(), first.payload.end());
  flipped.back() ^= 1;
  const Bytes shorter(first.payload.begin(), first.payload.end() - 1);
  const Bytes second(parse_fragment(frames[1])->payload.begin(), parse_fragment(frames[1])->payload.end());
  const struct {
    const char* name;
    Bytes frame;
    bool own;
  } cases[] = {
      {"its own fragment", frames[0], true},
      {"a byte flipped", encode_fragment(id, 0, 2, flipped), false},
      {"a byte short", encode_fragment(id, 0, 2, shorter), false},
      {"the payload of another index", encode_fragment(id, 0, 2, second), false},
      {"another count", encode_fragment(id, 0, 3, Bytes(first.payload.begin(), first.payload.end())), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleFixture f;
    EXPECT_TRUE(hand_in(f.link, frames[0]).empty());
    EXPECT_EQ(hand_in(f.link, frames[1]).size(), 1U);
    EXPECT_EQ(f.link.assembly_count(), 0U);
    EXPECT_TRUE(hand_in(f.link, c.frame).empty());
    EXPECT_EQ(f.link.assembly_count(), c.own ? 0U : 1U);
  }
}

// Fragments of one id from several peers go into one assembly, and a
// repeated index replaces what was held, whoever sent it: a stray frame is
// mended by the next copy of that index.
TEST(BleReassembly, PeersShareAnAssemblyAndARepeatedIndexReplaces) {
  BleFixture f;
  const core::Message m = message_of_size(300);
  const auto frames = frames_of(m);
  auto view = parse_fragment(frames[0]);
  EXPECT_TRUE(hand_in(f.link, encode_fragment(view->message_id, 0, 3, Bytes(10, '!')), "p1").empty());
  EXPECT_TRUE(hand_in(f.link, frames[1], "p1").empty());
  EXPECT_TRUE(hand_in(f.link, frames[0], "p2").empty());
  EXPECT_EQ(hand_in(f.link, frames[2], "p3"), std::vector<core::Message>{received_from(m, "p3")});
}

// Sends of one message cut by one sender, some of them sealed anew (their
// bytes differ) or cut into another count, some lost in part: each
// completes from its own fragments, or from those of an identical send.
TEST(BleReassembly, AResendSealedAnewIsNeverJoinedWithTheRestOfAnEarlierSend) {
  const core::Message first = message_of_size(300);
  core::Message resealed = first;
  std::ranges::replace(resealed.content, '.', ':');
  core::Message longer = first;
  longer.content.append(150, '.');
  core::Message longer_resealed = longer;
  std::ranges::replace(longer_resealed.content, '.', ':');
  const core::Message short_first = message_of_size(200, "p1", 2);
  core::Message short_resealed = short_first;
  std::ranges::replace(short_resealed.content, '.', ':');
  const std::map<char, core::Message> messages = {
      {'a', first}, {'b', resealed}, {'c', longer}, {'d', short_first}, {'e', short_resealed},
      {'f', longer_resealed}};
  BleFixture sender;
  std::map<char, std::vector<Bytes>> sends;
  for (const auto& [send, message] : messages) sends.emplace(send, *sender.link.fragment_message("p1", message));
  ASSERT_EQ(sends.at('a').size(), 3U);
  ASSERT_EQ(sends.at('b').size(), 3U);
  ASSERT_EQ(sends.at('c').size(), 4U);
  ASSERT_EQ(sends.at('d').size(), 2U);
  ASSERT_EQ(sends.at('f').size(), 4U);

  for (const char* arrivals : {
           "d1 e0 e1",           // the first fragment of the earlier send lost
           "a1 a2 b0 b1 b2",
           "a0 a2 b0 b1 b2",
           "a0 a1 b0 b1 b2",
           "a0 a1 b1 b2",        // the resend lost its first fragment too
           "a0 a2 c0 c1 c2 c3",  // a resend cut into more fragments
           "a1 a2 a0 a1",        // the same bytes again
           "a0 a2 a0 a1 a2",
           "a0 a0 a1 a1 a2",
           "c0 c1 c3 c1 c2",     // what each send of the same bytes lost, the other brought
           "c0 c1 c3 f1 f2",     // sealed anew: the first send's fragments stay apart
           "c0 c1 c3 f1 f2 f0 f1 f3",
       }) {
    expect_each_send_completes_alone(messages, sends, arrivals);
  }
}

// A message sent twice under one id whose bytes differ in fragments 1 and 4
// of 5, as a resend sealed anew does (or a relay's copy, whose hop count
// and time to live differ): fragments 0, 2 and 3 agree. Whatever the two
// sends lost, they are never joined.
TEST(BleReassembly, SendsOfOneMessageWhoseBytesDifferAreNeverJoined) {
  const core::Message first = message_of_size(650);
  core::Message resealed = first;
  resealed.content.front() = ':';
  resealed.content.back() = ':';
  core::Message relayed = first;
  relayed.hop_count = 1;
  relayed.ttl = 7;
  BleFixture sender;
  BleFixture relay;
  const std::map<char, core::Message> messages = {{'a', first}, {'b', resealed}, {'r', relayed}};
  const std::map<char, std::vector<Bytes>> sends = {{'a', *sender.link.fragment_message("p1", first)},
                                                    {'b', *sender.link.fragment_message("p1", resealed)},
                                                    {'r', *relay.link.fragment_message("p1", relayed)}};
  ASSERT_EQ(sends.at('a').size(), 5U);
  ASSERT_EQ(sends.at('b').size(), 5U);
  // Cut alike, the two would agree on fragments 0, 2 and 3.
  const std::vector<Bytes> alike_a = frames_of(first);
  const std::vector<Bytes> alike_b = frames_of(resealed);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(alike_a[i] == alike_b[i], i != 1 && i != 4) << "fragment " << i;
  EXPECT_NE(*serialize_for_transport(first), *serialize_for_transport(relayed));

  for (const char* arrivals : {
           "a0 a1 b2 b3 b4",           // the first lost all from 2 on, the resend all before
           "a0 b1 b2 b3 b4",
           "a0 a1 a2 a3 b4",           // the resend brought only a fragment both agree on
           "a0 a1 a2 a4 b2 b3",        // only fragments both agree on
           "a0 a2 a3 a4 b1 b2",        // its only middle fragment both agree on comes last
           "a0 a1 a3 b2 b4",
           "a3 a4 b0 b1 b2",
           "a1 a2 a3 a4 b0 a1",
           "b0 b1 b2 b3 a4",           // the earlier send comes in last
           "a0 a1 b0 b1 b2 b3 b4 a2 a3 a4",  // both whole, interleaved
           "b4 b3 a0 b2 a1 b1 a2 b0 a3 a4",
           "a0 a1 a2 r3 r4",           // the origin's send and a relay's copy
           "r0 r1 a2 a3 a4 r2 r3 r4 a0 a1",
       }) {
    expect_each_send_completes_alone(messages, sends, arrivals);
  }
}

// A first send that lost a fragment and an identical resend that lost
// another complete together, also when the resend comes long after the
// first send went silent, as a sender's retries do.
TEST(BleReassembly, AnIdenticalResendCompletesWhatAnEarlierSendLeft) {
  for (const std::size_t size : {400U, 1000U}) {
    const core::Message m = message_of_size(size);
    BleFixture sender;
    const std::vector<Bytes> first = *sender.link.fragment_message("p1", m);
    const std::vector<Bytes> again = *sender.link.fragment_message("p1", m);
    ASSERT_EQ(first, again);
    const std::size_t middle = first.size() / 2;
    for (const std::uint64_t later_secs : {0U, 1U, 31U, 120U, 600U}) {
      SCOPED_TRACE(::testing::Message() << first.size() << " fragments, resend " << later_secs << " s later");
      BleFixture f;
      for (std::size_t i = 0; i < first.size(); ++i) {
        if (i == middle) continue;
        EXPECT_TRUE(hand_in(f.link, first[i]).empty()) << i;
      }
      f.clock->advance_secs(later_secs);
      for (std::size_t i = 1; i < again.size(); ++i) {
        const std::vector<core::Message> completed = hand_in(f.link, again[i]);
        if (i < middle) {
          EXPECT_TRUE(completed.empty()) << i;
        } else if (i == middle) {
          EXPECT_EQ(completed, std::vector<core::Message>{received_from(m)});
        }
      }
    }
  }
}

TEST(BleReassembly, CountMismatchFromAPeerLeavesTheAssemblyAlone) {
  platform::log::ScopedCapture capture;
  BleFixture f;
  EXPECT_TRUE(hand_in(f.link, raw("m", 0, 3)).empty());
  f.clock->advance_secs(20);
  EXPECT_TRUE(hand_in(f.link, raw("m", 1, 4)).empty());
  const auto refused = records_with(capture.sink(), "Error processing fragment, dropping bad fragment");
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_NE(field_of(refused[0], "error").find("Fragment count mismatch: expected 3, got 4"), std::string::npos);
  // Not refreshed: 10.5 s later the assembly is more than 30 s old.
  f.clock->advance_millis(10'500);
  EXPECT_TRUE(hand_in(f.link, raw("other", 0, 2)).empty());
  EXPECT_EQ(f.link.assembly_count(), 1U);
  EXPECT_EQ(f.link.metrics().failure_count, 1U);
}

// Fragments 0 and 2 of a three-fragment message from `peer`, fragment 1
// lost; the message itself.
core::Message hand_in_all_but_the_middle(BleFixture& f, std::uint8_t n = 1) {
  const core::Message m = message_of_size(400, "p1", n);
  const std::vector<Bytes> frames = frames_of(m);
  EXPECT_EQ(frames.size(), 3U);
  EXPECT_TRUE(hand_in(f.link, frames[0]).empty());
  EXPECT_TRUE(hand_in(f.link, frames[2]).empty());
  return m;
}

// What an expired assembly held waits for an identical resend up to the
// horizon after its last fragment, and no longer. The horizon is the span
// of one message's resends under the default retry schedule.
TEST(BleReassembly, WhatAnExpiredAssemblyHeldWaitsForAResendUpToTheHorizon) {
  EXPECT_EQ(kept_fragments_horizon_nanos(), 911'000'000'000U);
  for (const std::uint64_t past : {0U, 1U}) {
    SCOPED_TRACE(past);
    BleFixture f;
    const core::Message m = hand_in_all_but_the_middle(f);
    f.clock->advance_nanos(kept_fragments_horizon_nanos() + past * 1'000'000);
    const std::vector<core::Message> completed = hand_in(f.link, frames_of(m)[1]);
    EXPECT_EQ(f.link.metrics().failure_count, 1U);  // the expiry still counts
    if (past == 0) {
      EXPECT_EQ(completed, std::vector<core::Message>{received_from(m)});
    } else {
      EXPECT_TRUE(completed.empty());
    }
  }
}

// An assembly evicted for room leaves what it held too, for a resend to
// complete.
TEST(BleReassembly, AnEvictedAssemblyIsKeptForAResend) {
  BleFixture f;
  std::vector<std::string> evicted;
  f.link.set_protocol_callback([&evicted](const AssemblyEviction& e) { evicted.push_back(e.message_id); });
  const core::Message m = message_of_size(400);
  const std::vector<Bytes> frames = frames_of(m);
  EXPECT_TRUE(hand_in(f.link, frames[0]).empty());  // 1 of 3
  for (int i = 0; i < 63; ++i) {
    for (std::uint16_t k = 0; k < 2; ++k) ASSERT_TRUE(f.link.process_fragment(raw("id" + std::to_string(i), k, 4)));
  }
  ASSERT_TRUE(f.link.process_fragment(raw("newcomer", 0, 2)));
  ASSERT_EQ(evicted, std::vector<std::string>{m.id.to_string()});
  EXPECT_EQ(f.link.kept_assembly_count(), 1U);
  EXPECT_EQ(f.link.metrics().failure_count, 1U);

  EXPECT_TRUE(hand_in(f.link, frames[2]).empty());  // evicts id0 to make room
  EXPECT_EQ(hand_in(f.link, frames[1]), std::vector<core::Message>{received_from(m)});
  EXPECT_EQ(evicted.size(), 2U);
  EXPECT_EQ(f.link.kept_assembly_count(), 1U);
}

// What is kept seeds only a send cut into the same count: one cut into
// another count (another frame size) under the same id text starts afresh.
TEST(BleReassembly, OnlyASendOfTheSameCountIsSeeded) {
  BleFixture f;
  const core::Message m = message_of_size(400);
  const std::vector<Bytes> frames = frames_of(m);
  const std::string id(parse_fragment(frames[0])->message_id);
  EXPECT_TRUE(hand_in(f.link, frames[0]).empty());
  f.clock->advance_secs(31);
  for (const std::uint16_t index : {1, 2, 3}) {
    EXPECT_TRUE(hand_in(f.link, encode_fragment(id, index, 4, Bytes(5, '.'))).empty());
  }
  EXPECT_EQ(f.link.assembly_count(), 1U);  // still waiting for its fragment 0
  EXPECT_EQ(f.link.kept_assembly_count(), 1U);
}

// What is kept is bounded in entries and bytes, the longest silent going
// first, and goes with a link reset.
TEST(BleReassembly, KeptFragmentsAreBoundedAndGoWithALinkReset) {
  BleFixture f;
  for (int i = 0; i < 65; ++i) {
    ASSERT_TRUE(f.link.process_fragment(raw("id" + std::to_string(i), 0, 2)));
    f.clock->advance_millis(10);
  }
  f.clock->advance_secs(31);
  EXPECT_FALSE(f.link.process_fragment(Bytes{1}));
  EXPECT_EQ(f.link.assembly_count(), 0U);
  EXPECT_EQ(f.link.kept_assembly_count(), MAX_KEPT_ASSEMBLIES);
  EXPECT_EQ(f.link.metrics().failure_count, 65U);
  // id0, kept first, went: its frame 1 starts a new assembly.
  EXPECT_EQ(f.link.process_fragment(raw("id0", 1, 2)), std::nullopt);
  EXPECT_EQ(f.link.assembly_count(), 1U);
  // id1 is still kept: its frame 1 completes it (into a frame that does not decode).
  EXPECT_FALSE(f.link.process_fragment(raw("id1", 1, 2)));
  EXPECT_EQ(f.link.assembly_count(), 1U);
  EXPECT_EQ(f.link.kept_assembly_count(), MAX_KEPT_ASSEMBLIES - 1);

  // The bytes count what the entries take besides their payloads too.
  BleFixture g;
  for (const char* id : {"big", "bigger"}) {
    for (std::uint16_t i = 0; i < 15; ++i) ASSERT_TRUE(g.link.process_fragment(raw(id, i, 40, 65'535)));
    g.clock->advance_secs(31);
  }
  EXPECT_FALSE(g.link.process_fragment(Bytes{1}));
  EXPECT_EQ(g.link.kept_assembly_count(), 1U);  // "big" made room for "bigger"
  EXPECT_GT(g.link.kept_assembly_bytes(), 15U * 65'535U);
  EXPECT_LE(g.link.kept_assembly_bytes(), MAX_KEPT_BYTES);
  EXPECT_TRUE(g.link.start());
  g.link.set_status(TransportStatus::Disconnected);
  EXPECT_EQ(g.link.kept_assembly_count(), 0U);
  EXPECT_EQ(g.link.kept_assembly_bytes(), 0U);
}

// Seeded fragments count towards the 1 MiB an assembly may hold.
TEST(BleReassembly, SeededFragmentsCountTowardsTheByteBudget) {
  BleFixture f;
  for (std::uint16_t i = 0; i < 15; ++i) ASSERT_TRUE(f.link.process_fragment(raw("big", i, 40, 65'535)));
  f.clock->advance_secs(31);
  ASSERT_TRUE(f.link.process_fragment(raw("big", 15, 40, 65'535)));
  EXPECT_EQ(f.link.kept_assembly_count(), 0U);
  const auto over = f.link.process_fragment(raw("big", 16, 40, 65'535));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), TransportError::too_large(1'114'095, 1'048'576));
  EXPECT_EQ(f.link.assembly_count(), 0U);
  EXPECT_EQ(f.link.kept_assembly_count(), 0U);
}

TEST(BleReassembly, LatencyIsAMovingAverage) {
  BleFixture f;
  for (auto [n, wait] : {std::pair{1, 100U}, std::pair{2, 200U}}) {
    const auto frames = frames_of(message_of_size(200, "p1", static_cast<std::uint8_t>(n)));
    ASSERT_TRUE(f.link.process_fragment(frames[0]));
    f.clock->advance_millis(wait);
    ASSERT_TRUE(f.link.process_fragment(frames[1])->has_value());
  }
  EXPECT_EQ(f.link.metrics().latency_ms, 130U);
}

}  // namespace
}  // namespace velkor::transport::ble
