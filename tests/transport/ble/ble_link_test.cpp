#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "transport/ble/ble_fixture.h"

namespace velkor::transport::ble {
namespace {

using testing::BleFixture;
using testing::field_of;
using testing::hand_in;
using testing::message_of_size;
using testing::message_to;
using testing::received_from;
using testing::records_with;

TEST(BleLink, FreshLinkIsUnavailableUntilStarted) {
  BleFixture f;
  EXPECT_EQ(f.link.status(), TransportStatus::Unavailable);
  const auto refused = f.link.send(message_to("p1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Transport not available: BLE transport is not available (status: Unavailable)");
  EXPECT_EQ(f.link.send_to_peer("p1", message_to("p1")).error().kind(), TransportError::Kind::TransportNotAvailable);
  ASSERT_TRUE(f.link.start());
  EXPECT_EQ(f.link.status(), TransportStatus::Available);
  f.connect("p1");
  EXPECT_TRUE(f.link.send(message_to("p1")));
}

TEST(BleLink, LeavingAvailableResetsTheLink) {
  BleFixture f;
  f.link.start();
  f.connect("p1");
  f.link.set_peer_mtu("p1", 300);
  f.link.set_peer_mtu("p1", 100);  // an undersized report is counted
  f.link.set_peer_mtu("p1", 300);
  ASSERT_TRUE(f.link.send(message_of_size(1000)));
  ASSERT_TRUE(f.link.send(message_of_size(1000)));
  ASSERT_TRUE(f.link.get_next_fragment());
  ASSERT_TRUE(f.link.process_fragment(encode_fragment("partial", 0, 2, as_bytes("x"))));
  ASSERT_TRUE(f.link.on_fragment_received(f.link.fragment_message("me", message_of_size(100, "me"))->front()));
  EXPECT_GT(f.link.metrics().queued_messages, 0U);

  f.link.set_status(TransportStatus::Disconnected);
  EXPECT_TRUE(f.link.connected_peers().empty());
  EXPECT_EQ(f.link.assembly_count(), 0U);
  EXPECT_EQ(f.link.get_next_fragment(), std::nullopt);
  EXPECT_EQ(f.link.receive(), std::nullopt);
  EXPECT_EQ(f.link.metrics().queued_messages, 0U);
  EXPECT_EQ(f.link.metrics().congestion, 0.0F);
  EXPECT_EQ(f.link.undersized_mtu_reports(), 1U);
  f.link.set_status(TransportStatus::Available);
  f.connect("p1");
  EXPECT_EQ(f.link.fragment_message("p1", message_of_size(1000))->size(), 8U);  // stored size forgotten
  EXPECT_EQ(f.link.fragment_fallback_count(), 1U);

  // Between two non-Available states nothing is reset.
  f.link.set_status(TransportStatus::Error);
  f.link.add_peer({"p2", f.clock->now_monotonic(), -50});
  f.link.set_status(TransportStatus::Connecting);
  EXPECT_TRUE(f.link.connected_peers().empty());  // listed only while Available
  EXPECT_EQ(f.link.connected_peer_count(), 0U);
  f.link.set_status(TransportStatus::Available);
  EXPECT_EQ(f.link.connected_peers(), (std::vector<ConnectedPeer>{{"p2", -50}}));
  EXPECT_EQ(f.link.connected_peer_count(), 1U);
  ASSERT_TRUE(f.link.stop());
  EXPECT_EQ(f.link.status(), TransportStatus::Disconnected);
  f.link.set_status(TransportStatus::Available);
  EXPECT_TRUE(f.link.connected_peers().empty());
}

TEST(BleLink, UnknownRecipients) {
  platform::log::ScopedCapture capture;
  BleFixture f;
  f.link.start();
  const auto alone = f.link.send(message_to("p9"));
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), TransportError::peer_not_reachable("BLE: no connected peer for recipient p9"));
  EXPECT_EQ(f.link.recipient_not_among_peers_count(), 0U);

  f.connect("p1");
  f.connect("p2");
  EXPECT_FALSE(f.link.send(message_to("p9")));
  EXPECT_EQ(f.link.recipient_not_among_peers_count(), 1U);
  const auto warned = records_with(
      capture.sink(),
      "ble: send recipient is not among the connected BLE peers while other peers are connected — likely a "
      "recipient↔device-id keying mismatch; this send will fall back off BLE");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(field_of(warned[0], "recipient"), "p9");
  EXPECT_EQ(field_of(warned[0], "connected_peers"), "2");

  EXPECT_EQ(f.link.send_to_peer("p9", message_to("bob")).error(),
            TransportError::peer_not_reachable("BLE: p9 is not a connected peer"));
  EXPECT_EQ(f.link.recipient_not_among_peers_count(), 1U);
}

TEST(BleLink, FramesOfOneMessageLeaveContiguouslyAndInOrder) {
  BleFixture f;
  f.link.start();
  f.connect("p1");
  f.connect("relay");
  int notified = 0;
  f.link.set_on_messages_available([&notified] { ++notified; });
  const core::Message first = message_of_size(300, "p1", 1);
  const core::Message second = message_of_size(300, "p1", 2);
  ASSERT_TRUE(f.link.send(first));
  ASSERT_TRUE(f.link.send_to_peer("relay", second));
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(f.link.metrics().queued_messages, 2U);

  std::vector<std::pair<std::string, std::uint16_t>> order;
  std::vector<std::string> ids;
  while (true) {
    auto frame = f.link.get_next_fragment();
    ASSERT_TRUE(frame);
    if (!*frame) break;
    auto view = parse_fragment((*frame)->bytes);
    order.emplace_back((*frame)->key, view->index);
    ids.emplace_back(view->message_id);
    if (order.size() == 1) {
      EXPECT_EQ(f.link.metrics().queued_messages, 3U);  // two frames left and one message
    }
  }
  ASSERT_EQ(order.size(), 6U);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(order[i].first, i < 3 ? "p1" : "relay");
    EXPECT_EQ(order[i].second, i % 3);
    EXPECT_EQ(ids[i], (i < 3 ? first : second).id.to_string());
  }
  EXPECT_EQ(f.link.metrics().queued_messages, 0U);
}

TEST(BleLink, QueueMetrics) {
  BleFixture f;
  f.link.start();
  f.connect("p1");
  ASSERT_TRUE(f.link.send(message_of_size(300)));
  ASSERT_TRUE(f.link.get_next_fragment());
  EXPECT_EQ(f.link.metrics().queued_messages, 2U);
  EXPECT_FLOAT_EQ(f.link.metrics().congestion, 0.04F);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(f.link.send(message_to("p1")));
  EXPECT_FLOAT_EQ(f.link.metrics().congestion, 1.0F);
}

// At most 512 frames a message, and a message's first send leaves room in
// them for a resend of it sealed anew (the mark and 4 bytes more in each):
// a send beyond that at the peer's frame size is refused at once, naming
// the budget it is over; for a peer out of range the budget is that of the
// largest frame. A message queued before the size shrank is dropped at the
// pull, kept for the engine to fail, and the pull goes on behind it.
TEST(BleLink, AMessageBeyondTheFrameBudgetNeverHoldsUpOthers) {
  constexpr std::size_t kBudget = 512 * 139;  // 185-byte frames
  constexpr std::size_t kFirstSendBudget = 512 * 126;
  constexpr std::size_t kLargestBudget = 512 * 466;
  constexpr std::size_t kLargestFirstSendBudget = 512 * 453;
  const struct {
    std::string peer;
    std::size_t size;
    std::optional<std::size_t> over;  // the budget named when refused
  } sends[] = {
      {"p1", kFirstSendBudget, std::nullopt},
      {"p1", kFirstSendBudget + 1, kFirstSendBudget},
      {"p1", kBudget + 1, kBudget},
      {"p9", kLargestFirstSendBudget, std::nullopt},
      {"p9", kLargestFirstSendBudget + 1, kLargestFirstSendBudget},
      {"p9", kLargestBudget + 1, kLargestBudget},
  };
  for (const auto& send : sends) {
    SCOPED_TRACE(::testing::Message() << send.peer << ", " << send.size << " bytes");
    BleFixture f;
    f.link.start();
    f.connect("p1");
    const core::Message m = message_of_size(send.size, send.peer);
    const TransportResult<void> sent = f.link.send(m);
    if (send.over) {
      EXPECT_EQ(sent.error(), TransportError::too_large(send.size, *send.over));
      if (send.peer == "p1") {
        EXPECT_EQ(f.link.send_to_peer("p1", m).error(), TransportError::too_large(send.size, *send.over));
      }
    } else if (send.peer == "p1") {
      EXPECT_TRUE(sent);
      EXPECT_TRUE(f.link.send_to_peer("p1", m));
    } else {
      EXPECT_EQ(sent.error().kind(), TransportError::Kind::PeerNotReachable);
    }
    EXPECT_EQ(f.link.metrics().queued_messages, send.over || send.peer != "p1" ? 0U : 2U);
  }

  BleFixture f;
  f.link.start();
  f.connect("p1");
  f.link.set_peer_mtu("p1", 512);
  const core::Message big = message_of_size(kBudget + 1, "p1", 1);
  const core::Message small = message_of_size(100, "p1", 2);
  ASSERT_TRUE(f.link.send(big));
  f.link.clear_peer_mtu("p1");
  ASSERT_TRUE(f.link.send(small));
  const auto frame = f.link.get_next_fragment();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ(parse_fragment((*frame)->bytes)->message_id, small.id.to_string());
  EXPECT_EQ(f.link.take_unsendable(),
            (std::vector<UnsendableMessage>{
                {big.id, TransportError::other("Message would require too many BLE fragments")}}));
  EXPECT_TRUE(f.link.take_unsendable().empty());
  EXPECT_EQ(f.link.metrics().queued_messages, 0U);
  EXPECT_EQ(f.link.get_next_fragment(), std::nullopt);
}

// The id text and number of the frames a pull gives for the next message.
std::pair<std::string, std::size_t> pull(BleTransport& link) {
  std::set<std::string> ids;
  std::size_t frames = 0;
  for (auto frame = link.get_next_fragment(); frame && *frame; frame = link.get_next_fragment()) {
    ids.emplace(parse_fragment((*frame)->bytes)->message_id);
    ++frames;
  }
  EXPECT_LE(ids.size(), 1U);
  return {ids.empty() ? std::string() : *ids.begin(), frames};
}

// `m` with other bytes of the same encoded size (as a resend sealed anew).
core::Message other_bytes_of(core::Message m, char fill = ':') {
  m.content.front() = fill;
  return m;
}

// `m` made before the link started and taken by a link then (an engine
// restarted over its outbox): it may have gone out under its plain id
// before, so its send is marked and is not a first one.
core::Message made_before_start(core::Message m, BleFixture& f) {
  m.timestamp = f.clock->now_unix_millis() - 1;
  f.taken->insert(m.id);
  return m;
}

// A first send leaves room for a resend of other bytes (as one sealed
// anew) under a marked id, whose longer header leaves each frame 9 payload
// bytes less: such a resend up to 2,048 bytes longer goes out marked in
// 512 frames at most; one longer is refused at send, never cut under the
// plain id.
TEST(BleLink, AResendOfOtherBytesIsRefusedWhereTheMarkTakesItPastTheBudget) {
  constexpr std::size_t kBudget = 512 * 139;
  constexpr std::size_t kFirstSendBudget = 512 * 126;
  constexpr std::size_t kMarkedBudget = 512 * (139 - SEND_MARK_LEN);
  static_assert(kMarkedBudget == kFirstSendBudget + 2'048);
  BleFixture f;
  f.link.start();
  f.connect("p1");
  const core::Message first = message_of_size(kFirstSendBudget);
  const std::string plain = first.id.to_string();
  ASSERT_TRUE(f.link.send(first));
  EXPECT_EQ(pull(f.link), std::pair(plain, std::size_t{465}));

  const struct {
    std::size_t size;
    bool taken;
  } resends[] = {{kMarkedBudget - 1, true}, {kMarkedBudget, true}, {kMarkedBudget + 1, false}, {kBudget, false}};
  for (const auto& resend : resends) {
    SCOPED_TRACE(resend.size);
    const core::Message resealed = other_bytes_of(message_of_size(resend.size), resend.taken ? ':' : ';');
    ASSERT_EQ(resealed.id, first.id);
    for (const bool to_peer : {false, true}) {
      const TransportResult<void> sent = to_peer ? f.link.send_to_peer("p1", resealed) : f.link.send(resealed);
      if (!resend.taken) {
        EXPECT_EQ(sent.error(), TransportError::too_large(resend.size, kMarkedBudget));
        EXPECT_EQ(f.link.metrics().queued_messages, 0U);
        continue;
      }
      ASSERT_TRUE(sent);
      const auto [id, frames] = pull(f.link);
      EXPECT_EQ(id.size(), plain.size() + SEND_MARK_LEN);
      EXPECT_TRUE(id.starts_with(plain));
      EXPECT_EQ(frames, 512U);
    }
  }
  EXPECT_TRUE(f.link.take_unsendable().empty());
}

// Whether a send is a message's first transmission depends on that message
// alone, however many other sends the link cut since (as many as it
// remembers, or one more): one no link took is refused past the first
// send's room; one the engine says a link took (another link, or this one
// so long ago that the link forgot it) goes out in what 512 frames hold.
TEST(BleLink, WhatWasCutSinceNeverTurnsAFirstTransmissionIntoALaterOne) {
  constexpr std::size_t kBudget = 512 * 139;
  constexpr std::size_t kFirstSendBudget = 512 * 126;
  for (const std::size_t others : {MAX_REMEMBERED_SENDS, MAX_REMEMBERED_SENDS + 1}) {
    for (const bool taken : {false, true}) {
      SCOPED_TRACE(::testing::Message() << others << " cut since, " << (taken ? "taken before" : "never taken"));
      BleFixture f;
      f.link.start();
      f.connect("p1");
      const core::Message just_over = message_of_size(kFirstSendBudget + 1, "p1", 1);
      const core::Message largest = message_of_size(kBudget, "p1", 2);
      if (taken) f.link.set_taken_before([](const core::Message&) { return true; });
      f.clock->advance_secs(1);
      cut_others(f, others);
      for (const core::Message& m : {just_over, largest}) {
        const std::size_t size = serialize_for_transport(m)->size();
        if (!taken) {
          EXPECT_EQ(f.link.send(m).error(), TransportError::too_large(size, kFirstSendBudget));
          continue;
        }
        ASSERT_TRUE(f.link.send(m));
        EXPECT_TRUE(pull(f.link).first.starts_with(m.id.to_string()));
      }
      EXPECT_TRUE(f.link.take_unsendable().empty());
    }
  }
}

// Nor does a clock: a message stamped an hour before the link started (a
// device clock set back, or an engine restarted over its outbox), just
// before it, at it or later is a first transmission exactly when the
// engine says no link took it.
TEST(BleLink, NoClockDecidesAFirstTransmission) {
  constexpr std::size_t kFirstSendBudget = 512 * 126;
  constexpr std::int64_t kHourMs = 3'600'000;
  for (const std::int64_t stamped : {-kHourMs, std::int64_t{-1}, std::int64_t{0}, kHourMs}) {
    for (const bool taken : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "stamped " << stamped << " ms from the start, "
                                        << (taken ? "taken before" : "never taken"));
      BleFixture f;
      core::Message m = message_of_size(kFirstSendBudget + 1);
      m.timestamp = f.clock->now_unix_millis() + stamped;
      if (taken) f.taken->insert(m.id);
      f.link.start();
      f.connect("p1");
      const TransportResult<void> sent = f.link.send(m);
      if (taken) {
        EXPECT_TRUE(sent);
      } else {
        EXPECT_EQ(sent.error(), TransportError::too_large(kFirstSendBudget + 1, kFirstSendBudget));
      }
    }
  }
}

// A send the mark would take past 512 frames whose bytes the plain id text
// carried, or may have carried, goes out under the plain id text: a
// message made before the link started (whose earlier send the plain
// budget held), the same bytes at another frame size, a relay's copy.
// Bytes the plain id text did not carry are refused, also where they went
// out marked at a larger frame size before.
TEST(BleLink, ASendTheMarkDoesNotFitGoesUnmarkedOnlyWithBytesThePlainIdCarried) {
  constexpr std::size_t kBudget = 512 * 139;
  constexpr std::size_t kMarkedBudget = 512 * (139 - SEND_MARK_LEN);
  BleFixture f;
  const core::Message first = made_before_start(message_of_size(kBudget), f);
  const core::Message resealed = other_bytes_of(first);
  core::Message relayed = first;
  relayed.hop_count = 1;
  relayed.content.resize(relayed.content.size() - 4);  // the relay's fields take as many bytes more
  const core::Message made_before = made_before_start(message_of_size(kBudget, "p1", 2), f);
  const std::string plain = first.id.to_string();
  f.link.start();
  f.connect("p1");
  ASSERT_TRUE(f.link.send(first));
  EXPECT_EQ(pull(f.link).first, plain);
  // The same bytes at another frame size: another count, unmarked.
  f.link.set_peer_mtu("p1", 186);
  ASSERT_TRUE(f.link.send(first));
  EXPECT_EQ(pull(f.link), std::pair(plain, std::size_t{509}));
  // Other bytes marked at the largest frame, then at 185 bytes again.
  f.link.set_peer_mtu("p1", 512);
  ASSERT_TRUE(f.link.send(resealed));
  EXPECT_EQ(pull(f.link).first.size(), plain.size() + SEND_MARK_LEN);
  f.link.clear_peer_mtu("p1");
  EXPECT_EQ(f.link.send(resealed).error(), TransportError::too_large(kBudget, kMarkedBudget));
  ASSERT_TRUE(f.link.send(first));
  EXPECT_EQ(pull(f.link), std::pair(plain, std::size_t{512}));

  ASSERT_GT(serialize_for_transport(relayed)->size(), kMarkedBudget);
  ASSERT_TRUE(f.link.send(relayed));
  EXPECT_EQ(pull(f.link), std::pair(plain, std::size_t{512}));
  ASSERT_TRUE(f.link.send(made_before));
  EXPECT_EQ(pull(f.link), std::pair(made_before.id.to_string(), std::size_t{512}));
}

// A resend of other bytes queued while the mark fitted the peer's frames,
// whose frame size then shrank so that it no longer does, is dropped at
// the pull for the engine to fail, like one the frame size cannot carry;
// the pull goes on behind it.
TEST(BleLink, AResendOfOtherBytesTheMarkNoLongerFitsIsDroppedAtThePull) {
  constexpr std::size_t kMarkedBudget = 512 * (139 - SEND_MARK_LEN);
  BleFixture f;
  const core::Message first = made_before_start(message_of_size(kMarkedBudget + 1), f);
  const core::Message next = message_of_size(100, "p1", 2);
  f.link.start();
  f.connect("p1");
  ASSERT_TRUE(f.link.send(first));
  (void)pull(f.link);
  f.link.set_peer_mtu("p1", 250);
  ASSERT_TRUE(f.link.send(other_bytes_of(first)));
  ASSERT_TRUE(f.link.send(next));
  f.link.clear_peer_mtu("p1");
  EXPECT_EQ(pull(f.link).first, next.id.to_string());
  EXPECT_EQ(f.link.take_unsendable(),
            (std::vector<UnsendableMessage>{
                {first.id, TransportError::too_large(kMarkedBudget + 1, kMarkedBudget)}}));
}

// Sends of one message near the size limit, with other bytes or the same,
// the peer's frame size changing between them and between a queueing and
// its pull: the frames under one id text and count always carry one byte
// string, so that a receiver never joins two.
TEST(BleLink, FramesUnderOneIdTextAndCountCarryOneByteString) {
  constexpr std::size_t kBudget = 512 * 139;
  constexpr std::size_t kMarkedBudget = 512 * (139 - SEND_MARK_LEN);
  const std::uint32_t sizes[] = {185, 186, 250, 512};
  for (const std::uint32_t seed : {1U, 2U, 3U}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::vector<core::Message> forms;
    BleFixture f;
    // Seals of one text differ in length by some bytes: most of these cut
    // into as many frames at one size. Made before the link started, so
    // that any may go under the plain id.
    for (std::size_t size : {kBudget, kBudget - 60, kBudget - 120, kMarkedBudget - 10}) {
      forms.push_back(made_before_start(
          other_bytes_of(message_of_size(size), static_cast<char>('a' + forms.size())), f));
    }
    f.link.start();
    f.connect("p1");
    std::map<std::tuple<std::string, std::uint16_t, std::uint16_t>, Bytes> carried;
    for (int step = 0; step < 40; ++step) {
      f.link.set_peer_mtu("p1", sizes[random() % std::size(sizes)]);
      (void)f.link.send(forms[random() % forms.size()]);
      if (random() % 3 == 0) f.link.set_peer_mtu("p1", sizes[random() % std::size(sizes)]);
      for (auto frame = f.link.get_next_fragment(); frame && *frame; frame = f.link.get_next_fragment()) {
        const FragmentView view = *parse_fragment((*frame)->bytes);
        const Bytes payload(view.payload.begin(), view.payload.end());
        const auto [held, fresh] = carried.try_emplace({std::string(view.message_id), view.count, view.index}, payload);
        EXPECT_EQ(held->second, payload) << "step " << step << ", " << view.message_id << " " << view.index << "/"
                                         << view.count;
      }
    }
  }
}

TEST(BleLink, PeerFrameSizes) {
  platform::log::ScopedCapture capture;
  BleFixture f;
  f.link.start();
  f.connect("p1");
  f.link.set_peer_mtu("p1", 600);
  const auto stored = records_with(capture.sink(), "ble: stored per-peer MTU");
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(field_of(stored[0], "raw"), "600");
  EXPECT_EQ(field_of(stored[0], "clamped"), "512");
  EXPECT_EQ(f.link.fragment_message("p1", message_of_size(466))->size(), 1U);

  f.link.set_peer_mtu("p1", 185);
  EXPECT_EQ(f.link.fragment_message("p1", message_of_size(140))->size(), 2U);
  EXPECT_EQ(f.link.fragment_fallback_count(), 0U);

  f.link.set_peer_mtu("p1", 300);
  f.link.set_peer_mtu("p1", 184);
  EXPECT_EQ(f.link.undersized_mtu_reports(), 1U);
  const auto undersized = records_with(capture.sink(), "ble: undersized MTU report; dropping stored entry and falling back");
  ASSERT_EQ(undersized.size(), 1U);
  EXPECT_EQ(field_of(undersized[0], "max_payload"), "184");
  EXPECT_EQ(field_of(undersized[0], "floor"), "185");
  EXPECT_EQ(f.link.fragment_message("p1", message_of_size(200))->size(), 2U);
  EXPECT_EQ(f.link.fragment_fallback_count(), 1U);

  f.link.set_peer_mtu("p1", 512);
  f.link.clear_peer_mtu("p1");
  EXPECT_EQ(records_with(capture.sink(), "ble: cleared per-peer MTU").size(), 1U);
  EXPECT_EQ(f.link.fragment_message("p1", message_of_size(200))->size(), 2U);

  f.link.set_peer_mtu("p1", 512);
  f.link.remove_peer("p1");
  f.connect("p1");
  EXPECT_EQ(f.link.fragment_message("p1", message_of_size(200))->size(), 2U);
}

// A receiver holds all but the last frame of a send cut at 185 bytes; the
// host then reports another frame size and the sender resends the same
// bytes, its frames arriving last first: the resend completes on its own,
// never refused for another count nor joined with the earlier cut.
TEST(BleLink, AResendAtAnotherFrameSizeCompletesOnItsOwn) {
  for (const std::uint32_t frame_size : {186U, 250U, 512U}) {
    SCOPED_TRACE(frame_size);
    platform::log::ScopedCapture capture;
    BleFixture sender;
    sender.link.start();
    sender.connect("p1");
    const core::Message m = message_of_size(1000);
    const std::vector<Bytes> first = *sender.link.fragment_message("p1", m);
    sender.link.set_peer_mtu("p1", frame_size);
    const std::vector<Bytes> again = *sender.link.fragment_message("p1", m);

    BleFixture f;
    for (std::size_t i = 0; i + 1 < first.size(); ++i) EXPECT_TRUE(hand_in(f.link, first[i]).empty()) << i;
    for (std::size_t i = again.size(); i-- > 0;) {
      const std::vector<core::Message> out = hand_in(f.link, again[i]);
      if (i == 0) {
        EXPECT_EQ(out, std::vector<core::Message>{received_from(m)});
      } else {
        EXPECT_TRUE(out.empty()) << i;
      }
    }
    EXPECT_TRUE(records_with(capture.sink(), "Error processing fragment, dropping bad fragment").empty());
  }
}

TEST(BleLink, FragmentIngress) {
  platform::log::ScopedCapture capture;
  BleFixture f;
  BleFixture sender;
  const auto frames = *sender.link.fragment_message("me", message_of_size(400, "me", 1));
  const auto others = *sender.link.fragment_message("me", message_of_size(400, "me", 2));
  ASSERT_EQ(frames.size(), others.size());
  for (const Bytes& frame : frames) EXPECT_TRUE(f.link.on_fragment_received_from(frame, "p1"));
  EXPECT_TRUE(f.link.on_fragment_received(Bytes{1, 2}));  // refused frames are logged and dropped
  for (const Bytes& frame : others) EXPECT_TRUE(f.link.on_fragment_received_from(frame, ""));

  auto first = f.link.receive();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->transport_peer_id, "p1");
  auto second = f.link.receive();
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->transport_peer_id, std::nullopt);
  EXPECT_EQ(f.link.receive(), std::nullopt);

  const auto warned = records_with(capture.sink(), "Error processing fragment, dropping bad fragment");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(field_of(warned[0], "error"), "Fragment too short");
  EXPECT_EQ(records_with(capture.sink(), "Complete message assembled from fragments (with peer identity)").size(), 1U);
  EXPECT_EQ(records_with(capture.sink(), "Complete message assembled from fragments").size(), 1U);
  EXPECT_EQ(records_with(capture.sink(), "Fragment received, more needed for complete message").size(),
            2 * (frames.size() - 1));
}

TEST(BleLink, InterfaceDefaults) {
  BleFixture f;
  EXPECT_EQ(f.link.on_data_received(as_bytes("x")).error().display(),
            "ble transport does not accept whole-message data; use the transport's fragment/event ingress instead");
  EXPECT_EQ(f.link.get_next_message(), std::nullopt);
  Transport& as_transport = f.link;
  EXPECT_EQ(as_transport.as_any<BleTransport>(), &f.link);
  EXPECT_EQ(as_transport.transport_type(), protocol::TransportType::Ble);
}

}  // namespace
}  // namespace velkor::transport::ble
