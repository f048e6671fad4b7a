// A message is a duplicate only of one from the same sender, seen from the
// hosts. A device in range that reads a text's id off its first fragment
// and hands the recipient, or a neighbour carrying the text, something of
// its own under that id before the text is whole costs the text nothing.
// One sender's text is still received once: over two links, as copies
// relayed by two neighbours, and after its recipient restarted, also over
// seen ids stored before they were kept by sender.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/message.h"
#include "delivery/notice_payloads.h"
#include "engine/support/signed_frames.h"
#include "engine/velkor.h"
#include "host_mesh.h"
#include "reliability/dedup_seen_record.h"
#include "reliability/deduplicator.h"
#include "transport/ble/fragment_frame.h"
#include "transport/ble/send_marks.h"
#include "transport/ingress.h"

namespace velkor::ffi::duplicates_by_sender {
namespace {

using platform::codec::Uuid;
using protocol::TransportType;
using testing::CarriedFrame;
using testing::confirmed;
using testing::count_mentioning;
using testing::HostMesh;
using testing::HostNode;
using testing::kBleOnly;
using testing::mentions;
using testing::NodeLinks;
using testing::Sealing;
using transport::ble::encode_fragment;
using transport::ble::parse_fragment;
using transport::ble::unmarked_id;

// Long enough for the first resends, and far short of the 600 s a relay
// holds a frame as seen.
constexpr int kVerdictSecs = 120;

bool delivered(const HostNode& sender, const std::string& id) {
  return mentions(sender.events_of("message_delivered"), id);
}

// Whether `frame` is a BLE fragment of the message `id` that `from` sent.
bool fragment_of(const CarriedFrame& frame, std::string_view from, const std::string& id) {
  const auto view = parse_fragment(frame.data);
  return frame.air == testing::Air::Ble && frame.from == from && view && unmarked_id(view->message_id) == id;
}

// The stranger: a device in range whose own name is the address of its key.
const std::string& stranger() {
  static const std::string name = engine::testing::test_key_address();
  return name;
}

// What the stranger makes under the id it read off the air.
enum class Own { SignedTypingNotice, PlainText };
constexpr std::string_view kOwnText = "a text of my own";

core::Message own_message(Own own, const Uuid& id, const std::string& recipient, std::int64_t now_ms) {
  const std::string content = own == Own::PlainText ? std::string(kOwnText)
                                                    : delivery::typing_indicator_content(recipient, true, now_ms);
  core::Message m = core::Message::build(core::Message::builder(stranger(), recipient, "chat").content(content));
  m.id = id;
  m.timestamp = now_ms;
  if (own == Own::SignedTypingNotice) engine::testing::sign_with_test_key(m);
  return m;
}

// Hands `to` the stranger's message in two fragments under `id_text`.
void hand_in(HostNode& to, const core::Message& m, std::string_view id_text) {
  const Bytes bytes = *transport::serialize_for_transport(m);
  const ByteView all(bytes);
  const ByteView halves[] = {all.first(all.size() / 2), all.subspan(all.size() / 2)};
  for (std::uint16_t index = 0; index < 2; ++index) {
    // The link may refuse a frame; what counts is what the text meets.
    static_cast<void>(to.api->ble_fragment_received(stranger(), encode_fragment(id_text, index, 2, halves[index])));
  }
}

// Once the first fragment of the text `id` that `from` sends reaches the
// air, the stranger hands `to` a message of its own under that id.
void react_to_text(HostMesh& mesh, const std::string& from, HostNode& to, const std::string& id, Own own,
                   bool under_its_id_text) {
  mesh.set_watch([&mesh, from, &to, &id, own, under_its_id_text, handed = false](const CarriedFrame& frame) mutable {
    if (handed || id.empty() || !fragment_of(frame, from, id)) return;
    handed = true;
    const core::Message m = own_message(own, *Uuid::parse(id), to.user_id, mesh.clock().now_unix_millis());
    hand_in(to, m, under_its_id_text ? id : Uuid::v4().to_string());
  });
}

TEST(DuplicatesBySender, AMessageOfAnothersUnderATextsIdNeverTakesTheTextsPlace) {
  struct Row {
    const char* name;
    bool sealed;
    Own own;
    bool under_its_id_text;
  };
  const Row rows[] = {
      {"sealed, a typing notice signed with its own key, under another id text", true, Own::SignedTypingNotice, false},
      {"sealed, a typing notice signed with its own key, under the text's id text", true, Own::SignedTypingNotice,
       true},
      {"plain, a plain text in its own name, under another id text", false, Own::PlainText, false},
      {"plain, a plain text in its own name, under the text's id text", false, Own::PlainText, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostMesh mesh;
    HostNode& alice = row.sealed ? mesh.add_mls_node(kBleOnly, Sealing::Required) : mesh.add_node("alice", kBleOnly);
    HostNode& bob = row.sealed ? mesh.add_mls_node(kBleOnly, Sealing::Required) : mesh.add_node("bob", kBleOnly);
    mesh.link_ble(alice.user_id, bob.user_id);
    if (row.sealed) {
      mesh.run_hosts({&alice, &bob}, [&] { return confirmed(alice, bob) && confirmed(bob, alice); }, 30);
      ASSERT_TRUE(confirmed(alice, bob) && confirmed(bob, alice));
    }
    std::string id;
    react_to_text(mesh, alice.user_id, bob, id, row.own, row.under_its_id_text);
    const std::string text = std::string("a text in several fragments ") + std::string(900, 'x');
    id = *alice.api->send_message(bob.user_id, text, core::MessagePriority::Medium, std::nullopt);
    mesh.run_hosts({&alice, &bob}, [&] { return delivered(alice, id); }, kVerdictSecs);
    mesh.set_watch(nullptr);

    // Bob took the stranger's message as what it is, and the text too.
    EXPECT_EQ(row.own == Own::PlainText ? count_mentioning(bob.events_of("message_received"), kOwnText)
                                        : count_mentioning(bob.events_of("typing_indicator_received"), stranger()),
              1U);
    EXPECT_EQ(count_mentioning(bob.events_of("message_received"), text), 1U);
    EXPECT_TRUE(delivered(alice, id));
    EXPECT_TRUE(alice.events_of("message_failed").empty());
  }
}

// Alice reaches Bob only through Carol, the stranger is in Carol's range:
// its frame for Bob under the text's id does not stop Carol from carrying
// the text.
TEST(DuplicatesBySender, AFrameOfAnothersUnderATextsIdNeverStopsANeighbourCarryingTheText) {
  HostMesh mesh;
  HostNode& alice = mesh.add_node("alice", kBleOnly);
  HostNode& carol = mesh.add_node("carol", kBleOnly);
  HostNode& bob = mesh.add_node("bob", kBleOnly);
  mesh.link_ble("alice", "carol");
  mesh.link_ble("carol", "bob");
  std::string id;
  mesh.set_watch([&, handed = false](const CarriedFrame& frame) mutable {
    if (handed || id.empty() || !fragment_of(frame, "alice", id) || frame.to != "carol") return;
    handed = true;
    hand_in(carol, own_message(Own::PlainText, *Uuid::parse(id), "bob", mesh.clock().now_unix_millis()),
            Uuid::v4().to_string());
  });
  const std::string text = std::string("a text carried by a neighbour ") + std::string(400, 'x');
  id = *alice.api->send_message("bob", text, core::MessagePriority::Medium, std::nullopt);
  mesh.run_hosts({&alice, &carol, &bob}, [&] { return count_mentioning(bob.events_of("message_received"), text) > 0; },
                 kVerdictSecs);
  mesh.set_watch(nullptr);

  EXPECT_EQ(count_mentioning(bob.events_of("message_received"), text), 1U);
  EXPECT_EQ(count_mentioning(bob.events_of("message_received"), kOwnText), 1U);
}

// Bob's first acknowledgement is lost while the text went over Wi-Fi
// Direct; then Wi-Fi Direct parts and Alice sends the text again over BLE.
TEST(DuplicatesBySender, OneTextOverTwoLinksIsReceivedOnce) {
  HostMesh mesh;
  const NodeLinks ble_and_wifi{.wifi_direct = true, .internet = false};
  HostNode& alice = mesh.add_node("alice", ble_and_wifi);
  HostNode& bob = mesh.add_node("bob", ble_and_wifi);
  mesh.link_ble("alice", "bob");
  mesh.link_wifi("alice", "bob");
  bool answers_lost = true;
  std::string id;
  std::size_t over_ble = 0;
  mesh.set_drop([&](const CarriedFrame& frame) { return answers_lost && frame.from == "bob"; });
  mesh.set_watch([&](const CarriedFrame& frame) {
    if (!id.empty() && fragment_of(frame, "alice", id)) ++over_ble;
  });
  const std::string text = "one text, two links";
  ASSERT_TRUE(alice.api->force_transport(TransportType::WifiDirect).has_value());
  id = *alice.api->send_message("bob", text, core::MessagePriority::Medium, std::nullopt);
  alice.api->release_transport_lock();
  mesh.settle();
  ASSERT_EQ(count_mentioning(bob.events_of("message_received"), text), 1U);
  ASSERT_EQ(over_ble, 0U);

  mesh.unlink_wifi("alice", "bob");
  answers_lost = false;
  mesh.run_hosts({&alice, &bob}, [&] { return delivered(alice, id); }, kVerdictSecs);
  mesh.set_watch(nullptr);
  mesh.set_drop(nullptr);

  EXPECT_GT(over_ble, 0U);
  EXPECT_EQ(count_mentioning(bob.events_of("message_received"), text), 1U);
  EXPECT_TRUE(delivered(alice, id));
}

// Alice reaches Bob through Carol and through Dave, who each carry a copy.
TEST(DuplicatesBySender, CopiesRelayedByTwoNeighboursAreReceivedOnce) {
  HostMesh mesh;
  HostNode& alice = mesh.add_node("alice", kBleOnly);
  HostNode& bob = mesh.add_node("bob", kBleOnly);
  for (const char* relay : {"carol", "dave"}) {
    mesh.add_node(relay, kBleOnly);
    mesh.link_ble("alice", relay);
    mesh.link_ble(relay, "bob");
  }
  std::string id;
  std::map<std::string, std::size_t, std::less<>> carried;  // fragments to Bob by relay
  mesh.set_watch([&](const CarriedFrame& frame) {
    for (const char* relay : {"carol", "dave"}) {
      if (!id.empty() && frame.to == "bob" && fragment_of(frame, relay, id)) ++carried[relay];
    }
  });
  const std::string text = std::string("a text relayed twice ") + std::string(300, 'x');
  id = *alice.api->send_message("bob", text, core::MessagePriority::Medium, std::nullopt);
  mesh.run_hosts({&alice, &bob, &mesh.node("carol"), &mesh.node("dave")}, [] { return false; }, 60);
  mesh.set_watch(nullptr);

  EXPECT_GT(carried["carol"], 0U);
  EXPECT_GT(carried["dave"], 0U);
  EXPECT_EQ(count_mentioning(bob.events_of("message_received"), text), 1U);
}

// Bob received the text but his answers were lost, and his host restarted
// (over the seen ids his engine stored, or over a record as builds that
// kept no senders stored it); Alice's resend after that is answered and
// not received again.
TEST(DuplicatesBySender, ATextReceivedBeforeARestartIsAcknowledgedNotReceivedAgain) {
  struct Row {
    const char* name;
    bool record_without_senders;
  };
  const Row rows[] = {{"the seen ids as stored at the stop", false},
                      {"a seen-id record without senders, then a relaunch", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostMesh mesh;
    HostNode& alice = mesh.add_node("alice", kBleOnly);
    HostNode& bob_before = mesh.add_provided_node(kBleOnly);
    const std::string bob = bob_before.user_id;
    mesh.link_ble("alice", bob);
    bool answers_lost = true;
    mesh.set_drop([&](const CarriedFrame& frame) { return answers_lost && frame.from == bob; });
    const std::string text = "received once, across a restart";
    const std::string id = *alice.api->send_message(bob, text, core::MessagePriority::Medium, std::nullopt);
    mesh.settle();
    ASSERT_EQ(count_mentioning(mesh.node(bob).events_of("message_received"), text), 1U);

    if (row.record_without_senders) {
      // The record as builds that kept no senders wrote it: each entry its
      // id and time alone.
      const auto rewrite = [&](engine::Velkor& core) -> std::expected<void, protocol::ProtocolError> {
        reliability::DedupSeenRecord record{
            .entries = core.deduplicator().export_seen(reliability::kDedupSeenPersistLimit)};
        EXPECT_TRUE(mentions({record.to_json()}, id));
        for (reliability::SeenId& seen : record.entries) seen.sender_hash.reset();
        const std::string json = record.to_json();
        EXPECT_FALSE(mentions({json}, "sender_hash"));
        EXPECT_TRUE(core.store_protocol_state(reliability::kDedupSeenCategory, reliability::kDedupSeenKey,
                                              as_bytes(json)));
        return {};
      };
      ASSERT_TRUE(mesh.node(bob).api->run_shared(rewrite));
      mesh.relaunch(bob);
    } else {
      mesh.restart(bob);
    }
    answers_lost = false;
    mesh.link_ble("alice", bob);
    mesh.run_hosts({&alice, &mesh.node(bob)}, [&] { return delivered(alice, id); }, kVerdictSecs);
    mesh.set_drop(nullptr);

    EXPECT_TRUE(delivered(alice, id));
    EXPECT_EQ(count_mentioning(mesh.node(bob).events_of("message_received"), text), 1U);
  }
}

}  // namespace
}  // namespace velkor::ffi::duplicates_by_sender
