// Sealed texts near BLE's size limit while the sender's Wi-Fi Direct link
// is up to another device only, seen from the hosts: a resend whose new
// seal the links refuse goes with the bytes they took before, so a text
// accepted at send is never failed for its size and its recipient never
// joins two seals into one; a text whose first seal no link reaching its
// peer can carry is refused at send, or failed once its peer is back,
// rather than retried without end.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "host_mesh.h"
#include "protocol/protocol_config.h"
#include "transport/ble/fragment_frame.h"
#include "transport/ble/send_marks.h"

namespace velkor::ffi::resend_size_limit {
namespace {

using testing::Air;
using testing::CarriedFrame;
using testing::confirmed;
using testing::count_mentioning;
using testing::HostMesh;
using testing::HostNode;
using testing::kBleOnly;
using testing::mentions;
using testing::NodeLinks;
using testing::Sealing;
using transport::ble::parse_fragment;

constexpr NodeLinks kBleAndWifiDirect{.wifi_direct = true, .internet = false};
// Transmissions a sealed text keeps its first seal for before a resend
// seals it anew: half the default retry schedule's, and one.
constexpr std::uint32_t kPerSeal = protocol::RetryConfig{}.max_retries / 2 + 1;
// The retry schedule's end: ten resends and the last wait, some 1,240 s.
constexpr int kWholeScheduleSecs = 1300;
// What a send may take at BLE's default 185-byte frames: 512 fragments of
// 139 bytes under the plain id, 9 bytes fewer each under a marked one.
constexpr std::size_t kPlainIdLimit = 512 * (185 - 46);
constexpr std::size_t kMarkedIdLimit = 512 * (185 - 46 - transport::ble::SEND_MARK_LEN);

// Alice, who seals with the compact forms, reaches Bob over BLE alone and
// Carol over Wi-Fi Direct alone; Alice and Bob have their session.
class BleToBobWifiDirectToCarol {
 public:
  explicit BleToBobWifiDirectToCarol(bool acknowledge_unopened = false) {
    mesh.use_compact_forms(true);
    mesh.acknowledge_unopened_copies(acknowledge_unopened);
    alice = &mesh.add_mls_node(kBleAndWifiDirect, Sealing::Required);
    bob = &mesh.add_mls_node(kBleOnly, Sealing::Required);
    carol = &mesh.add_node("carol", kBleAndWifiDirect);
    mesh.link_ble(alice->user_id, bob->user_id);
    mesh.link_wifi(alice->user_id, carol->user_id);
    run_until([&] { return confirmed(*alice, *bob) && confirmed(*bob, *alice); }, 30);
    EXPECT_TRUE(confirmed(*alice, *bob) && confirmed(*bob, *alice));
  }

  // Host life in one-second steps until `done` or `max_secs` have passed.
  template <typename Done>
  void run_until(Done done, int max_secs) {
    mesh.run_hosts({alice, bob, carol}, done, max_secs);
  }

  std::string send_text(const std::string& text) {
    auto id = alice->api->send_message(bob->user_id, text, core::MessagePriority::Medium, std::nullopt);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().display());
    return id.value_or("");
  }
  std::size_t received(const std::string& text) const {
    return count_mentioning(bob->events_of("message_received"), text);
  }
  bool delivered(const std::string& id) const { return mentions(alice->events_of("message_delivered"), id); }
  bool failed(const std::string& id) const { return mentions(alice->events_of("message_failed"), id); }
  std::size_t retrying(const std::string& id) const {
    return count_mentioning(alice->events_of("message_retrying"), id);
  }

  // Whether a BLE frame Alice sends Bob is a fragment of a text of more
  // fragments than `count`.
  bool alice_to_bob(const CarriedFrame& frame, std::uint16_t count) const {
    if (frame.air != Air::Ble || frame.from != alice->user_id || frame.to != bob->user_id) return false;
    const auto view = parse_fragment(frame.data);
    return view && view->count > count;
  }

  HostMesh mesh;
  HostNode* alice = nullptr;
  HostNode* bob = nullptr;
  HostNode* carol = nullptr;
};

// Every transmission of a text up to the last of its first seal is lost;
// Alice meanwhile forgets that Bob takes the compact sealed envelope, so
// the resend sealed anew comes out in the JSON one, three times as long
// and too long for BLE. Wi-Fi Direct cannot reach Bob. The text goes on
// with the bytes BLE took before and arrives; nothing says it is too large.
TEST(ResendSizeLimit, ANewSealTooLongForBleGivesWayToTheBytesBleTookBefore) {
  BleToBobWifiDirectToCarol air;
  HostNode& alice = *air.alice;
  const std::string bob = air.bob->user_id;
  // The first fragment's payload of each transmission Alice sends.
  auto firsts = std::make_shared<std::vector<Bytes>>();
  air.mesh.set_drop([&air, firsts](const CarriedFrame& frame) {
    if (!air.alice_to_bob(frame, 100)) return false;
    const auto view = parse_fragment(frame.data);
    if (view->index == 0) firsts->emplace_back(view->payload.begin(), view->payload.end());
    return firsts->size() <= kPerSeal;
  });
  const std::string text = "long sealed text " + std::string(30'000, 'x');
  const std::string id = air.send_text(text);
  air.run_until([&] { return firsts->size() >= kPerSeal; }, kWholeScheduleSecs);
  ASSERT_EQ(firsts->size(), kPerSeal);
  ASSERT_TRUE(alice.api
                  ->run_shared([&bob](engine::Velkor& core) -> std::expected<void, protocol::ProtocolError> {
                    core.mls_state().capabilities.envelope_v1_peers.erase(bob);
                    return {};
                  })
                  .has_value());

  air.run_until([&] { return air.delivered(id) || air.failed(id); }, kWholeScheduleSecs);
  for (const std::string& event : alice.events_of("message_failed")) ADD_FAILURE() << event;
  EXPECT_TRUE(air.delivered(id));
  EXPECT_EQ(air.received(text), 1U);
  EXPECT_FALSE(mentions(alice.events->events(), "Message too large"));
  ASSERT_GT(firsts->size(), kPerSeal);
  for (const Bytes& first : *firsts) EXPECT_EQ(first, firsts->front());
}

// A text whose first seal is over what BLE carries to Bob, at 185-byte
// frames. Sent while Bob is in range it is refused at send; sent while he
// is away (so no link could say yet) it waits, and fails for its size at
// the first pass after he is back. Never retried without end.
TEST(ResendSizeLimit, ATextNoLinkReachingItsPeerCanCarryGetsItsVerdict) {
  const std::string text = "too long for BLE " + std::string(75'000, 'y');
  const auto sent_in_range = [&] {
    SCOPED_TRACE("Bob in range at send");
    BleToBobWifiDirectToCarol air;
    auto refused = air.alice->api->send_message(air.bob->user_id, text, core::MessagePriority::Medium, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().display().find("Message too large"), std::string::npos) << refused.error().display();
    EXPECT_NE(refused.error().display().find("exceeds limit of 71168 bytes"), std::string::npos);
    EXPECT_TRUE(air.alice->events_of("message_deferred").empty());
  };
  const auto sent_while_away = [&] {
    SCOPED_TRACE("Bob away at send, back later");
    BleToBobWifiDirectToCarol air;
    HostNode& alice = *air.alice;
    HostNode& bob = *air.bob;
    ASSERT_TRUE(alice.api->ble_peer_lost(bob.user_id).has_value());
    ASSERT_TRUE(bob.api->ble_peer_lost(alice.user_id).has_value());
    air.mesh.part_air(alice.user_id, bob.user_id);
    const std::string id = air.send_text(text);
    air.run_until([] { return false; }, 60);
    const std::size_t retried_while_away = air.retrying(id);
    EXPECT_FALSE(air.failed(id));
    air.mesh.heal_air(alice.user_id, bob.user_id);
    air.mesh.link_ble(alice.user_id, bob.user_id);
    air.run_until([&] { return air.failed(id); }, 600);
    const auto failed = alice.events_of("message_failed");
    ASSERT_EQ(failed.size(), 1U) << air.retrying(id) - retried_while_away << " passes since Bob is back";
    EXPECT_TRUE(mentions(failed, id));
    EXPECT_TRUE(mentions(failed, "Message too large"));
    EXPECT_TRUE(mentions(failed, "exceeds limit of 71168 bytes"));
    air.run_until([] { return false; }, 600);
    EXPECT_EQ(air.retrying(id), retried_while_away);
    EXPECT_EQ(air.received(text), 0U);
  };
  sent_in_range();
  sent_while_away();
}

// What Bob is sent of a message of more than 400 fragments, whose
// fragment at index 300 is lost at every transmission of its first seal.
struct FirstSendWatch {
  static constexpr std::uint16_t kLostIndex = 300;
  // The payload of every fragment of the first send, by index.
  std::map<std::uint16_t, Bytes> first_send;
  // Whether a later send carried other bytes.
  bool other_bytes = false;
  std::uint32_t lost = 0;
  std::uint32_t transmissions = 0;

  std::size_t first_send_bytes() const {
    std::size_t total = 0;
    for (const auto& [index, payload] : first_send) total += payload.size();
    return total;
  }
};

std::shared_ptr<FirstSendWatch> watch_first_send(BleToBobWifiDirectToCarol& air) {
  auto watch = std::make_shared<FirstSendWatch>();
  air.mesh.set_drop([&air, watch](const CarriedFrame& frame) {
    if (!air.alice_to_bob(frame, 400)) return false;
    const auto view = parse_fragment(frame.data);
    if (view->index == 0) ++watch->transmissions;
    const Bytes payload(view->payload.begin(), view->payload.end());
    const auto [held, fresh] = watch->first_send.try_emplace(view->index, payload);
    if (!fresh && held->second != payload) watch->other_bytes = true;
    if (view->index != FirstSendWatch::kLostIndex || held->second != payload || watch->lost == kPerSeal) {
      return false;
    }
    ++watch->lost;
    return true;
  });
  return watch;
}

// A text whose first seal fills nearly all 512 fragments at 185-byte
// frames, too many for a marked id. One fragment of it is lost at every
// transmission of that seal, so its resend is sealed anew. Bob consumes
// and acknowledges a copy that does not open. The resend cannot take the
// mark a send of other bytes takes, so it goes with the first seal's
// bytes: Bob never gets one copy joined from two seals, Alice is never
// told delivered what Bob did not receive, and the text arrives.
TEST(ResendSizeLimit, AResendThatCannotTakeTheMarkGoesWithTheBytesSentBefore) {
  BleToBobWifiDirectToCarol air(/*acknowledge_unopened=*/true);
  const auto watch = watch_first_send(air);
  const std::string text = "nearly too long " + std::string(69'600, 'z');
  const std::string id = air.send_text(text);
  bool told_before_received = false;
  air.run_until(
      [&] {
        told_before_received = told_before_received || (air.delivered(id) && air.received(text) == 0);
        return air.delivered(id) || air.failed(id);
      },
      kWholeScheduleSecs);
  ASSERT_GT(watch->first_send_bytes(), kMarkedIdLimit);
  ASSERT_LE(watch->first_send_bytes(), kPlainIdLimit);
  EXPECT_EQ(watch->lost, kPerSeal);
  EXPECT_FALSE(told_before_received) << (watch->other_bytes ? "after a send of other bytes under the id" : "");
  EXPECT_FALSE(watch->other_bytes);
  for (const std::string& event : air.alice->events_of("message_failed")) ADD_FAILURE() << event;
  EXPECT_TRUE(air.delivered(id));
  EXPECT_EQ(air.received(text), 1U);
}

// The same for a group's copy: Alice and Bob make a group, and Bob's copy
// of Alice's message to it fills nearly all 512 fragments. Its resend is
// sealed (and signed) anew and cannot take the mark, so the first seal
// goes again with its own signature, and the message arrives once rather
// than failing for its size.
TEST(ResendSizeLimit, AGroupCopyThatCannotTakeTheMarkGoesWithTheBytesSentBefore) {
  BleToBobWifiDirectToCarol air;
  const std::string group = air.mesh.form_group(air.alice->user_id, {air.bob->user_id});
  ASSERT_FALSE(group.empty());
  const auto watch = watch_first_send(air);
  const std::string text = "nearly too long " + std::string(51'500, 'g');
  auto sent = air.alice->api->send_group_message(group, text, std::nullopt, std::nullopt);
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  const auto received = [&] { return count_mentioning(air.bob->events_of("group_message_received"), text); };
  const auto failed = [&] { return !air.alice->events_of("message_failed").empty(); };
  air.run_until([&] { return received() > 0 || failed(); }, kWholeScheduleSecs);
  ASSERT_GT(watch->first_send_bytes(), kMarkedIdLimit);
  ASSERT_LE(watch->first_send_bytes(), kPlainIdLimit);
  EXPECT_EQ(watch->lost, kPerSeal);
  EXPECT_GT(watch->transmissions, kPerSeal);
  EXPECT_FALSE(watch->other_bytes);
  for (const std::string& event : air.alice->events_of("message_failed")) ADD_FAILURE() << event;
  EXPECT_EQ(received(), 1U);
}

}  // namespace
}  // namespace velkor::ffi::resend_size_limit
