// Two engines that seal everything, over a BLE air that loses a frame now
// and then: what a lost fragment costs must be one more send, never the
// message or the session.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "sealed_pair.h"
#include "transport/ble/fragment_frame.h"

namespace velkor::ffi {
namespace {

using testing::CarriedFrame;
using testing::count_mentioning;
using testing::SealedPair;
using transport::ble::parse_fragment;

// Loses fragment `index` of the first transmission of the message whose
// id the test names once it is sent, and reports the count it was cut into.
struct FirstTransmissionLoss {
  std::string message_id;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  bool dropped = false;

  bool operator()(const CarriedFrame& frame) {
    auto fragment = parse_fragment(frame.data);
    if (dropped || !fragment || fragment->message_id != message_id || fragment->index != index) return false;
    count = fragment->count;
    dropped = true;
    return true;
  }
};

// Each resend is sealed again: past the unsealed fields its fragments
// differ from those of the send before it.
TEST(LossyBleSealing, ATextWhoseFragmentWasLostArrivesOnceWhenResent) {
  constexpr std::uint16_t kFragments = 5;
  const std::string text(175, 't');  // five fragments of bob's 512-byte frames once sealed
  for (std::uint16_t lost = 0; lost < kFragments; ++lost) {
    SCOPED_TRACE(::testing::Message() << "fragment " << lost << " lost");
    SealedPair pair;
    ASSERT_TRUE(pair.alice.api->ble_set_peer_mtu(pair.bob.user_id, 512).has_value());
    auto loss = std::make_shared<FirstTransmissionLoss>();
    loss->index = lost;
    pair.mesh.set_drop([loss](const CarriedFrame& frame) { return (*loss)(frame); });
    loss->message_id = pair.send_text(text);
    pair.run_until([&] { return count_mentioning(pair.bob.events_of("message_received"), text) > 0; }, 120);
    EXPECT_TRUE(loss->dropped);
    EXPECT_EQ(loss->count, kFragments);
    EXPECT_EQ(count_mentioning(pair.bob.events_of("message_received"), text), 1U);
    EXPECT_TRUE(pair.bob.events_of("message_decryption_failed").empty());
    pair.run_until([] { return false; }, 5);
    EXPECT_EQ(count_mentioning(pair.alice.events_of("message_delivered"), loss->message_id), 1U);
  }
}

// Loses one fragment of the first message of a kind (its content prefix)
// that each side sends: the fragment after the one that shows the kind.
struct FirstOfAKindLoss {
  std::string content_prefix;
  std::map<std::string, std::string, std::less<>> seen;  // message id -> payloads so far
  std::set<std::string, std::less<>> marked;
  std::set<std::string, std::less<>> hit_senders;

  bool operator()(const CarriedFrame& frame) {
    auto fragment = parse_fragment(frame.data);
    if (!fragment || hit_senders.contains(frame.from)) return false;
    const std::string id(fragment->message_id);
    if (marked.contains(id)) {
      hit_senders.emplace(frame.from);
      return true;
    }
    std::string& payloads = seen[id];
    payloads.append(fragment->payload.begin(), fragment->payload.end());
    if (payloads.find(R"("content":")" + content_prefix) != std::string::npos) marked.insert(id);
    return false;
  }
};

// Two sealing engines meet over a BLE air that loses one fragment of the
// first message of a kind each of them sends while they set up their
// session: the session still forms within seconds, and carries a text.
TEST(LossyBleSealing, OneLostFragmentPerSideDoesNotStallTheSession) {
  // A lost Welcome waits for its send to time out and for its retry.
  constexpr int kSessionWithinSecs = 30;
  const struct {
    const char* kind;
    std::size_t senders;  // how many sides send one while they set up
  } cases[] = {{"__MLS_KEY_PKG__", 2},
               {"__MLS_WELCOME__", 2},
               {"__MLS_CONFIRM_PROBE__", 2},
               {"__MLS_CONFIRM_ACK__", 1},  // the side that adopted the other's Welcome answers
               {"__MLS_ENC__", 1}};         // the sealed confirmation of that side
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    SealedPair pair({.start = testing::PairStart::Apart});
    auto loss = std::make_shared<FirstOfAKindLoss>();
    loss->content_prefix = c.kind;
    pair.mesh.set_drop([loss](const CarriedFrame& frame) { return (*loss)(frame); });
    pair.meet();
    pair.run_until([&] { return pair.established(); }, kSessionWithinSecs);
    EXPECT_TRUE(pair.established());
    EXPECT_EQ(loss->hit_senders.size(), c.senders);

    pair.mesh.set_drop({});
    const std::string text = "after the loss";
    pair.send_text(text);
    pair.run_until([&] { return count_mentioning(pair.bob.events_of("message_received"), text) > 0; }, 5);
    EXPECT_EQ(count_mentioning(pair.bob.events_of("message_received"), text), 1U);
  }
}

}  // namespace
}  // namespace velkor::ffi
