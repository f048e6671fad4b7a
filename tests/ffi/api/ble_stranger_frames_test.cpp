// Frames under the id of a text a device received, seen from the hosts:
// from someone in range who never sent the text, or of another cut of the
// text (its sender's host reported another frame size between resends).
// From anyone but the text's sender only a whole copy of what the device
// received draws an acknowledgement, one a copy; every resend from the
// sender draws one, whole or not.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host_mesh.h"
#include "transport/ble/fragment_frame.h"

namespace velkor::ffi::ble_stranger_frames {
namespace {

using testing::CarriedFrame;
using testing::confirmed;
using testing::count_mentioning;
using testing::HostMesh;
using testing::HostNode;
using testing::kBleOnly;
using testing::mentions;
using testing::pull_frames;
using testing::pull_sent;
using testing::Sent;
using testing::Sealing;
using transport::ble::encode_fragment;
using transport::ble::parse_fragment;

// Alice has sent Bob a text over BLE alone and heard it delivered: its
// frames as they went, and how many frames Bob sent meanwhile (his
// acknowledgement among them).
struct ReceivedText {
  ReceivedText(bool sealed, std::size_t length)
      : alice(sealed ? mesh.add_mls_node(kBleOnly, Sealing::Required) : mesh.add_node("alice", kBleOnly)),
        bob(sealed ? mesh.add_mls_node(kBleOnly, Sealing::Required) : mesh.add_node("bob", kBleOnly)) {
    mesh.link_ble(alice.user_id, bob.user_id);
    if (sealed) {
      mesh.run_hosts({&alice, &bob}, [&] { return confirmed(alice, bob) && confirmed(bob, alice); }, 30);
      EXPECT_TRUE(confirmed(alice, bob) && confirmed(bob, alice));
    }
    auto frames = std::make_shared<std::vector<Bytes>>();
    auto acknowledgement = std::make_shared<std::size_t>(0);
    auto text_id = std::make_shared<std::string>();
    const std::string bob_id = bob.user_id;
    mesh.set_drop([frames, acknowledgement, text_id, bob_id](const CarriedFrame& frame) {
      const auto view = parse_fragment(frame.data);
      if (!view) return false;
      if (frame.from == bob_id) {
        ++*acknowledgement;
      } else if (view->message_id == *text_id) {
        frames->push_back(frame.data);
      }
      return false;
    });
    text = "a text " + std::string(length, 'x');
    *text_id = *alice.api->send_message(bob.user_id, text, core::MessagePriority::Medium, std::nullopt);
    id = *text_id;
    mesh.run_hosts({&alice, &bob}, [&] { return mentions(alice.events_of("message_delivered"), id); }, 30);
    EXPECT_TRUE(mentions(alice.events_of("message_delivered"), id));
    EXPECT_EQ(count_mentioning(bob.events_of("message_received"), text), 1U);
    mesh.set_drop(nullptr);
    genuine = *frames;
    acknowledgement_frames = *acknowledgement;
  }

  // Hands `frame` to Bob as from a device that never sent the text.
  void inject(const Bytes& frame) {
    ASSERT_TRUE(bob.api->ble_fragment_received("mallory", frame).has_value());
  }

  HostMesh mesh;
  HostNode& alice;
  HostNode& bob;
  std::string text;
  std::string id;
  std::vector<Bytes> genuine;
  std::size_t acknowledgement_frames = 0;
};

// Someone in range who never sent the text hands Bob frames under its id
// after he received it: 200 frames of 47 bytes at index 0 (under the id of
// a plain text, a sealed one, and a 60 KB one), one genuine frame it
// captured, 200 times over, or a whole copy it captured, once. Bob answers
// with no more acknowledgements than the whole copies among them.
TEST(BleStrangerFrames, OnlyAWholeCopyDrawsAnAcknowledgement) {
  enum class Injected { SmallAtIndexZero, CapturedFrame, CapturedCopy };
  const struct {
    const char* name;
    bool sealed;
    std::size_t length;
    Injected injected;
    std::size_t whole_copies;
  } cases[] = {
      {"47-byte frames, plain text", false, 1700, Injected::SmallAtIndexZero, 0},
      {"47-byte frames, sealed text", true, 1700, Injected::SmallAtIndexZero, 0},
      {"47-byte frames, 60 KB text", false, 60'000, Injected::SmallAtIndexZero, 0},
      {"a captured frame again and again", false, 1700, Injected::CapturedFrame, 0},
      {"a captured copy", false, 1700, Injected::CapturedCopy, 1},
      {"a captured copy, sealed", true, 1700, Injected::CapturedCopy, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedText received(c.sealed, c.length);
    ASSERT_GE(received.genuine.size(), c.length / 139);
    ASSERT_GT(received.acknowledgement_frames, 0U);
    const std::uint16_t count = parse_fragment(received.genuine.front())->count;
    switch (c.injected) {
      case Injected::SmallAtIndexZero: {
        const Bytes small = encode_fragment(received.id, 0, count, Bytes{'x'});
        ASSERT_EQ(small.size(), 47U);
        for (int i = 0; i < 200; ++i) received.inject(small);
        break;
      }
      case Injected::CapturedFrame:
        for (int i = 0; i < 200; ++i) received.inject(received.genuine.at(count / 2));
        break;
      case Injected::CapturedCopy:
        for (const Bytes& frame : received.genuine) received.inject(frame);
        break;
    }
    const Sent sent = pull_sent(received.bob);
    EXPECT_EQ(sent.copies, c.whole_copies);
    EXPECT_EQ(sent.stray, 0U);
    EXPECT_LE(sent.frames, c.whole_copies * received.acknowledgement_frames);
    EXPECT_EQ(count_mentioning(received.bob.events_of("message_received"), received.text), 1U);
  }
}

// Alice's host reports another frame size for Bob between her resends, so
// her sends of one text alternate between two cuts (another count, under
// another id text). Bob's acknowledgements are lost. A new cut is a resend
// from the text's sender: answered at its first frame, and again once it
// came whole. A whole resend of the first cut after the second was handed
// on is acknowledged, 0.1 s or 4.9 s later, and so is each later cut and
// each whole resend of one.
TEST(BleStrangerFrames, TwoCutsOfOneTextAlternatingAreEachAcknowledged) {
  for (const std::uint64_t spacing_ms : {100U, 4900U}) {
    SCOPED_TRACE(::testing::Message() << spacing_ms << " ms");
    HostMesh mesh;
    HostNode& alice = mesh.add_node("alice", kBleOnly);
    HostNode& bob = mesh.add_node("bob", kBleOnly);
    mesh.link_ble(alice.user_id, bob.user_id);
    const std::string text = "cut twice " + std::string(200, 'c');
    const std::string id = *alice.api->send_message(bob.user_id, text, core::MessagePriority::Medium, std::nullopt);
    std::vector<std::vector<Bytes>> cuts;
    // Alice's next send of the text after her acknowledgement time-out, at
    // the frame size her host reports for Bob now.
    const auto next_cut = [&](std::uint32_t frame_size) {
      ASSERT_TRUE(alice.api->ble_set_peer_mtu(bob.user_id, frame_size).has_value());
      std::map<std::string, std::vector<Bytes>> frames;
      for (int secs = 0; secs < 60 && frames.empty(); ++secs) {
        mesh.clock().advance_secs(1);
        ASSERT_TRUE(alice.api->process().has_value());
        frames = pull_frames(alice);
      }
      ASSERT_EQ(frames.size(), 1U);
      cuts.push_back(frames.begin()->second);
    };
    const auto hand_to_bob = [&](const std::vector<Bytes>& frames) {
      for (const Bytes& frame : frames) EXPECT_TRUE(bob.api->ble_fragment_received(alice.user_id, frame).has_value());
      return pull_sent(bob).copies;
    };
    cuts.push_back(pull_frames(alice).at(id));
    ASSERT_EQ(cuts[0].size(), 4U);
    EXPECT_EQ(hand_to_bob(cuts[0]), 1U);
    next_cut(512);
    ASSERT_EQ(cuts[1].size(), 2U);
    EXPECT_EQ(hand_to_bob(cuts[1]), 2U);
    mesh.clock().advance_millis(spacing_ms);
    EXPECT_EQ(hand_to_bob(cuts[0]), 1U);  // a whole resend of the first cut
    next_cut(185);
    ASSERT_EQ(cuts[2].size(), 4U);
    EXPECT_EQ(hand_to_bob(cuts[2]), 2U);
    mesh.clock().advance_millis(spacing_ms);
    EXPECT_EQ(hand_to_bob(cuts[1]), 1U);
    mesh.clock().advance_millis(spacing_ms);
    EXPECT_EQ(hand_to_bob(cuts[2]), 1U);
    EXPECT_EQ(count_mentioning(bob.events_of("message_received"), text), 1U);
  }
}

// Bob's acknowledgements of Alice's first two sends are lost, and each of
// her resends loses a frame, the first its third, the second its sixth: Bob
// answers each resend that reaches him, whole or not (it comes from the
// peer the text came from), and Alice hears the text delivered at her
// third send.
TEST(BleStrangerFrames, EachResendFromTheSenderIsAcknowledgedWholeOrNot) {
  HostMesh mesh;
  HostNode& alice = mesh.add_node("alice", kBleOnly);
  HostNode& bob = mesh.add_node("bob", kBleOnly);
  mesh.link_ble(alice.user_id, bob.user_id);
  const std::string text = "resent in parts " + std::string(1000, 'p');
  auto text_id = std::make_shared<std::string>();
  auto sends = std::make_shared<std::map<std::uint16_t, int>>();  // how often each index went
  auto answers = std::make_shared<std::map<int, std::size_t>>();  // Bob's frames, by Alice's send
  const std::string bob_id = bob.user_id;
  mesh.set_drop([text_id, sends, answers, bob_id](const CarriedFrame& frame) {
    const auto view = parse_fragment(frame.data);
    if (!view) return false;
    const int send = (*sends)[0];
    if (frame.from == bob_id) {
      ++(*answers)[send];
      return send <= 2;
    }
    if (view->message_id != *text_id) return false;
    const int nth = ++(*sends)[view->index];
    return (nth == 2 && view->index == 2) || (nth == 3 && view->index == 5);
  });
  *text_id = *alice.api->send_message(bob.user_id, text, core::MessagePriority::Medium, std::nullopt);
  const std::string id = *text_id;
  mesh.run_hosts({&alice, &bob}, [&] { return mentions(alice.events_of("message_delivered"), id); }, 120);
  EXPECT_TRUE(mentions(alice.events_of("message_delivered"), id));
  EXPECT_EQ((*sends)[0], 3);
  for (const int send : {1, 2, 3}) EXPECT_GT((*answers)[send], 0U) << send;
  EXPECT_EQ(count_mentioning(bob.events_of("message_received"), text), 1U);
}

}  // namespace
}  // namespace velkor::ffi::ble_stranger_frames
