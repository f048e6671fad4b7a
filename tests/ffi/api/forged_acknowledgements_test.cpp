// A text's sender hears it delivered only from its recipient. Whoever
// learns a message's id (a device in range reads it off the first fragment,
// a neighbour that carries the message holds it) can frame an
// acknowledgement naming the recipient; between keyed engines it settles
// nothing unless it proves the recipient made it, and the text goes on to
// its true verdict. Honest acknowledgements, relayed ones and those of
// duplicates settle as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/message.h"
#include "core/message_json.h"
#include "engine/support/signed_frames.h"
#include "host_mesh.h"
#include "mls/control/ack_proof.h"
#include "mls/manager/mls_manager.h"
#include "platform/codec/base64.h"
#include "sealed_pair.h"
#include "transport/ble/fragment_frame.h"
#include "transport/ble/send_marks.h"
#include "transport/ingress.h"

namespace velkor::ffi::forged_acknowledgements {
namespace {

using testing::CarriedFrame;
using testing::count_mentioning;
using testing::HostMesh;
using testing::HostNode;
using testing::kBleOnly;
using testing::kWholeScheduleSecs;
using testing::SealedPair;
using testing::Sealing;

constexpr std::string_view kForger = "mallory";

bool delivered(const HostNode& sender, const std::string& id) {
  return count_mentioning(sender.events_of("message_delivered"), id) > 0;
}
std::size_t received(const HostNode& recipient, const std::string& text) {
  return count_mentioning(recipient.events_of("message_received"), text);
}

// The messages a device in range puts together from what it hears.
class Listener {
 public:
  void hear(const CarriedFrame& frame) {
    if (frame.air == testing::Air::WifiDirect) return keep(frame.from, frame.data);
    const auto fragment = transport::ble::parse_fragment(frame.data);
    if (!fragment) return;
    if (fragment->index == 0) {
      std::vector<std::string>& ids = ids_[std::string(frame.from)];
      const std::string id(transport::ble::unmarked_id(fragment->message_id));
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    auto& parts = partial_[{std::string(frame.from), std::string(fragment->message_id)}];
    parts.resize(fragment->count);
    parts[fragment->index] = Bytes(fragment->payload.begin(), fragment->payload.end());
    Bytes joined;
    for (const Bytes& part : parts) {
      if (part.empty()) return;
      joined.insert(joined.end(), part.begin(), part.end());
    }
    parts.clear();
    keep(frame.from, joined);
  }
  // The ids of the messages `from` sent, as their first fragments show them.
  const std::vector<std::string>& ids_from(const std::string& from) { return ids_[from]; }
  // Every acknowledgement `from` sent for `id`, as put together.
  std::vector<core::Message> acknowledgements(const std::string& from, const std::string& id) const {
    const auto found = all_acks_.find({from, id});
    return found == all_acks_.end() ? std::vector<core::Message>{} : found->second;
  }
  // The last acknowledgement `from` sent for `id`, as it was put together.
  std::optional<core::Message> acknowledgement(const std::string& from, const std::string& id) const {
    const auto found = acks_.find({from, id});
    if (found == acks_.end()) return std::nullopt;
    return found->second;
  }

 private:
  void keep(std::string_view from, ByteView bytes) {
    auto message = core::message_from_bytes(bytes);
    if (!message) return;
    const auto ack_for = message->metadata.find("ack_for");
    if (ack_for == message->metadata.end()) return;
    acks_[{std::string(from), ack_for->second}] = *message;
    all_acks_[{std::string(from), ack_for->second}].push_back(*message);
  }
  std::map<std::string, std::vector<std::string>> ids_;
  std::map<std::pair<std::string, std::string>, std::vector<Bytes>> partial_;
  std::map<std::pair<std::string, std::string>, core::Message> acks_;
  std::map<std::pair<std::string, std::string>, std::vector<core::Message>> all_acks_;
};

// An acknowledgement frame naming `sender` as its maker, for `id`.
core::Message acknowledgement(const std::string& sender, const std::string& recipient, const std::string& id) {
  core::Message ack = core::Message::build(core::Message::builder(sender, recipient, "velkor.test"));
  ack.priority = core::MessagePriority::Low;
  ack.ttl = 8;
  ack.requires_ack = false;
  ack.metadata = {{"ack_for", id}, {"ack_hop_count", "0"}, {"ack_transport", "ble"}};
  return ack;
}

// Hands `frame` to `node` as a device in range would: fragments of 185
// bytes under `peer` over BLE, or one Wi-Fi Direct message from it.
void hand(HostNode& node, const std::string& peer, const core::Message& frame, bool over_wifi) {
  const Bytes bytes = *transport::serialize_for_transport(frame);
  if (over_wifi) {
    ASSERT_TRUE(node.api->wifi_direct_message_received(peer, bytes).has_value());
    return;
  }
  const std::string id = frame.id.to_string();
  const std::size_t room = transport::ble::DEFAULT_MAX_FRAGMENT_SIZE - transport::ble::kFragmentFixedHeader - id.size();
  const auto count = static_cast<std::uint16_t>((bytes.size() + room - 1) / room);
  for (std::uint16_t index = 0; index < count; ++index) {
    const std::size_t at = index * room;
    const ByteView slice = ByteView(bytes).subspan(at, std::min(room, bytes.size() - at));
    ASSERT_TRUE(node.api->ble_fragment_received(peer, transport::ble::encode_fragment(id, index, count, slice))
                    .has_value());
  }
}

enum class Forgery {
  None,            // no forger: the guard
  Unproven,        // an acknowledgement with no proof, naming the recipient
  ForgersOwnTag,   // naming the recipient, a tag of its own making
  ForgersSignature,  // naming the recipient, signed with a key of its own
  ForgersOwnName,  // naming itself, signed with its own key: a valid proof by someone else
  CopiedProof,     // the recipient's genuine proof of another text, copied
};

struct Row {
  const char* name;
  bool sealed;
  Forgery forgery;
  bool recipients_name;  // handed in under the recipient's peer name, else the forger's
  bool over_wifi;        // over a Wi-Fi Direct link of the forger's own while the texts go over BLE
};

// What the forger hands Alice for text `id` of hers to `bob`.
core::Message forge(const Row& row, const std::string& bob, const std::string& alice, const std::string& id,
                    const std::optional<core::Message>& genuine) {
  const std::string forger_address = engine::testing::test_key_address(mls::testing::kSeed2);
  core::Message ack = acknowledgement(row.forgery == Forgery::ForgersOwnName ? forger_address : bob, alice, id);
  switch (row.forgery) {
    case Forgery::None:
    case Forgery::Unproven:
      break;
    case Forgery::ForgersOwnTag:
      ack.metadata["ack_proof"] = platform::codec::base64_standard(Bytes(16, 0x5a));
      break;
    case Forgery::ForgersSignature:
    case Forgery::ForgersOwnName:
      EXPECT_TRUE(mls::control::put_ack_signature(ack, mls::testing::identity(mls::testing::kSeed2)));
      break;
    case Forgery::CopiedProof:
      EXPECT_TRUE(genuine.has_value());
      if (!genuine) break;
      for (const std::string_view key : {mls::control::kAckProofKey, mls::control::kAckSignerKey}) {
        if (const auto value = genuine->metadata.find(std::string(key)); value != genuine->metadata.end()) {
          ack.metadata[std::string(key)] = value->second;
        }
      }
      break;
  }
  return ack;
}

// Alice sends Bob three texts while he is away (a first one before, that he
// acknowledged, whose proof the forger keeps); a device in her range hands
// her an acknowledgement of each as it goes out. None is told delivered
// while Bob is away; once he is back, he has each once and she hears so.
TEST(ForgedAcknowledgements, OnlyTheRecipientsProofSettlesAText) {
  const Row rows[] = {
      {"guard: no forger, plain", false, Forgery::None, true, false},
      {"guard: no forger, sealed", true, Forgery::None, true, false},
      {"plain, unproven, recipient's name", false, Forgery::Unproven, true, false},
      {"plain, unproven, forger's name", false, Forgery::Unproven, false, false},
      {"plain, unproven, forger's Wi-Fi Direct", false, Forgery::Unproven, false, true},
      {"plain, forger's signature", false, Forgery::ForgersSignature, true, false},
      {"plain, forger's tag", false, Forgery::ForgersOwnTag, true, false},
      {"plain, a valid proof of the forger naming itself", false, Forgery::ForgersOwnName, false, false},
      {"plain, the recipient's proof of another text", false, Forgery::CopiedProof, true, false},
      {"sealed, unproven, recipient's name", true, Forgery::Unproven, true, false},
      {"sealed, unproven, forger's Wi-Fi Direct", true, Forgery::Unproven, false, true},
      {"sealed, forger's tag", true, Forgery::ForgersOwnTag, true, false},
      {"sealed, forger's signature", true, Forgery::ForgersSignature, false, false},
      {"sealed, the recipient's proof of another text", true, Forgery::CopiedProof, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Two keyed engines that seal everything, or nothing.
    HostMesh mesh;
    const Sealing sealing = row.sealed ? Sealing::Required : Sealing::Off;
    HostNode& alice = mesh.add_stored_node(row.over_wifi ? testing::NodeLinks{.internet = false} : kBleOnly, sealing);
    HostNode& bob = mesh.add_stored_node(kBleOnly, sealing);
    mesh.link_ble(alice.user_id, bob.user_id);
    if (row.over_wifi) {
      ASSERT_TRUE(alice.api->wifi_direct_peer_connected(std::string(kForger)).has_value());
    }
    const auto run = [&](const std::function<bool()>& done, int secs) {
      mesh.run_hosts({&alice, &bob}, done, secs);
      mesh.settle(256);
    };
    const auto established = [&] {
      return SealedPair::established(alice, bob) && SealedPair::established(bob, alice);
    };
    if (row.sealed) {
      run(established, 60);
      ASSERT_TRUE(established());
    }

    Listener listener;
    mesh.set_watch([&](const CarriedFrame& frame) { listener.hear(frame); });
    const std::string first = SealedPair::send_text(alice, bob, "the first text");
    run([&] { return delivered(alice, first); }, 60);
    ASSERT_TRUE(delivered(alice, first));
    const std::optional<core::Message> genuine = listener.acknowledgement(bob.user_id, first);

    mesh.part_air(alice.user_id, bob.user_id);
    EXPECT_TRUE(alice.api->ble_peer_lost(bob.user_id).has_value());
    std::vector<std::pair<std::string, std::string>> texts;
    for (int i = 0; i < 3; ++i) {
      const std::string text = "away text " + std::to_string(i);
      texts.emplace_back(SealedPair::send_text(alice, bob, text), text);
      if (row.forgery != Forgery::None) {
        hand(alice, row.recipients_name ? bob.user_id : std::string(kForger),
             forge(row, bob.user_id, alice.user_id, texts.back().first, genuine), row.over_wifi);
      }
    }
    run([] { return false; }, 120);
    for (const auto& [id, text] : texts) {
      EXPECT_FALSE(delivered(alice, id)) << text << " while its recipient was away";
    }

    mesh.heal_air(alice.user_id, bob.user_id);
    mesh.link_ble(alice.user_id, bob.user_id);
    run(
        [&] {
          for (const auto& [id, text] : texts) {
            if (!delivered(alice, id)) return false;
          }
          return true;
        },
        kWholeScheduleSecs);
    for (const auto& [id, text] : texts) {
      EXPECT_EQ(received(bob, text), 1U) << text;
      EXPECT_TRUE(delivered(alice, id)) << text;
      EXPECT_EQ(count_mentioning(alice.events_of("message_failed"), id), 0U) << text;
    }
  }
}

// A line of three keyed devices that seal nothing: A and C in range, C and
// B in range, A and B never. C carries A's texts to B. An honest C hands
// B's acknowledgements back and A hears each text delivered; a C that
// drops the texts and frames their acknowledgements in B's name (unproven,
// or signed with its own key) tells A nothing.
TEST(ForgedAcknowledgements, ACarrierCannotSettleWhatItDropped) {
  enum class Carrier { Honest, ForgesUnproven, ForgesSigned };
  for (const Carrier carrier : {Carrier::Honest, Carrier::ForgesUnproven, Carrier::ForgesSigned}) {
    SCOPED_TRACE(static_cast<int>(carrier));
    HostMesh mesh;
    HostNode& a = mesh.add_stored_node(kBleOnly, Sealing::Off);
    HostNode& c = mesh.add_stored_node(kBleOnly, Sealing::Off);
    HostNode& b = mesh.add_stored_node(kBleOnly, Sealing::Off);
    mesh.link_ble(a.user_id, c.user_id);
    mesh.link_ble(c.user_id, b.user_id);
    const auto between = [](const CarriedFrame& frame, const HostNode& x, const HostNode& y) {
      return (frame.from == x.user_id && frame.to == y.user_id) || (frame.from == y.user_id && frame.to == x.user_id);
    };
    mesh.set_drop([&](const CarriedFrame& frame) {
      return between(frame, a, b) || (carrier != Carrier::Honest && frame.from == c.user_id && frame.to == b.user_id);
    });
    std::vector<std::pair<std::string, std::string>> texts;
    for (int i = 0; i < 3; ++i) {
      const std::string text = "carried text " + std::to_string(i);
      texts.emplace_back(SealedPair::send_text(a, b, text), text);
      if (carrier == Carrier::Honest) continue;
      core::Message ack = acknowledgement(b.user_id, a.user_id, texts.back().first);
      ack.hop_count = 1;
      if (carrier == Carrier::ForgesSigned) {
        EXPECT_TRUE(mls::control::put_ack_signature(ack, mls::testing::identity(mls::testing::kSeed2)));
      }
      hand(a, c.user_id, ack, false);
    }
    mesh.run_hosts({&a, &b, &c}, [] { return false; }, 300);
    for (const auto& [id, text] : texts) {
      if (carrier == Carrier::Honest) {
        EXPECT_EQ(received(b, text), 1U) << text;
        EXPECT_TRUE(delivered(a, id)) << text;
      } else {
        EXPECT_EQ(received(b, text), 0U) << text;
        EXPECT_FALSE(delivered(a, id)) << text;
      }
    }
  }
}

// A sealed file of five chunks goes out while for a minute nothing reaches
// its recipient, who stays in range; a device in range frames an
// acknowledgement of every chunk it hears. The sender never hears the file
// sent until the recipient holds it.
TEST(ForgedAcknowledgements, ForgedChunkAcknowledgementsNeverMakeAFileSent) {
  SealedPair pair;
  ASSERT_TRUE(pair.established());
  Listener listener;
  bool deaf = true;
  pair.mesh.set_watch([&](const CarriedFrame& frame) { listener.hear(frame); });
  pair.mesh.set_drop([&](const CarriedFrame&) { return deaf; });
  Bytes file(20'000);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7);
  const std::string file_id = pair.send_file(file);
  std::size_t forged = 0;
  for (int second = 0; second < 60; ++second) {
    pair.run_until([] { return false; }, 1);
    const std::vector<std::string>& ids = listener.ids_from(pair.alice.user_id);
    for (; forged < ids.size(); ++forged) {
      hand(pair.alice, pair.bob.user_id, acknowledgement(pair.bob.user_id, pair.alice.user_id, ids[forged]), false);
    }
  }
  // The chunks in flight: the window holds two until one is acknowledged.
  EXPECT_GE(forged, 2U);
  EXPECT_TRUE(pair.alice.events_of("media_sent").empty());
  deaf = false;
  pair.run_until([&] { return !pair.alice.events_of("media_sent").empty(); }, kWholeScheduleSecs);
  EXPECT_TRUE(pair.bob_received_file(file_id));
  EXPECT_EQ(count_mentioning(pair.alice.events_of("media_sent"), file_id), 1U);
}

// Every acknowledgement of Bob's to Alice's first transmission is lost;
// her resend is a duplicate at his end, answered with the very frame he
// sent before, proof and all, and that one settles it.
TEST(ForgedAcknowledgements, ADuplicatesAcknowledgementSettlesWithItsProof) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    HostMesh mesh;
    HostNode& alice = mesh.add_stored_node(kBleOnly, sealed ? Sealing::Required : Sealing::Off);
    HostNode& bob = mesh.add_stored_node(kBleOnly, sealed ? Sealing::Required : Sealing::Off);
    mesh.link_ble(alice.user_id, bob.user_id);
    const auto established = [&] {
      return SealedPair::established(alice, bob) && SealedPair::established(bob, alice);
    };
    if (sealed) mesh.run_hosts({&alice, &bob}, established, 60);
    Listener listener;
    std::string id;
    int transmissions = 0;
    mesh.set_watch([&](const CarriedFrame& frame) {
      listener.hear(frame);
      const auto fragment = transport::ble::parse_fragment(frame.data);
      if (frame.from == alice.user_id && fragment && fragment->index == 0 &&
          transport::ble::unmarked_id(fragment->message_id) == id) {
        ++transmissions;
      }
    });
    mesh.set_drop([&](const CarriedFrame& frame) { return frame.from == bob.user_id && transmissions == 1; });
    id = SealedPair::send_text(alice, bob, "answered twice");
    mesh.run_hosts({&alice, &bob}, [&] { return delivered(alice, id); }, kWholeScheduleSecs);
    EXPECT_TRUE(delivered(alice, id));
    EXPECT_EQ(received(bob, "answered twice"), 1U);
    const std::vector<core::Message> answers = listener.acknowledgements(bob.user_id, id);
    ASSERT_GE(answers.size(), 2U);
    EXPECT_TRUE(answers[0].metadata.contains(std::string(mls::control::kAckProofKey)));
    for (const core::Message& answer : answers) {
      EXPECT_EQ(*core::message_to_json(answer), *core::message_to_json(answers[0]));
    }
  }
}

// Bob consumes sealed copies that do not open (withhold_ack_on_decrypt_
// failure cleared). Someone in range hands him one in Alice's name under
// her text's id before the text reaches him: he acknowledges it without a
// proof and does not hold its id, so Alice is not told delivered then, and
// her text, which opens, is delivered and settles.
TEST(ForgedAcknowledgements, AConsumedCopyThatDidNotOpenProvesNothing) {
  HostMesh mesh;
  mesh.acknowledge_unopened_copies(true);
  HostNode& alice = mesh.add_stored_node(kBleOnly, Sealing::Required);
  HostNode& bob = mesh.add_stored_node(kBleOnly, Sealing::Required);
  mesh.link_ble(alice.user_id, bob.user_id);
  mesh.run_hosts({&alice, &bob},
                 [&] { return SealedPair::established(alice, bob) && SealedPair::established(bob, alice); }, 60);
  ASSERT_TRUE(SealedPair::established(alice, bob) && SealedPair::established(bob, alice));
  bool held = true;
  mesh.set_drop([&](const CarriedFrame& frame) { return held && frame.from == alice.user_id; });
  const std::string id = SealedPair::send_text(alice, bob, "the real one");
  mesh.run_hosts({&alice, &bob}, [] { return false; }, 2);

  core::Message broken = core::Message::build(core::Message::builder(alice.user_id, bob.user_id, "chat"));
  broken.id = *platform::codec::Uuid::parse(id);
  broken.requires_ack = true;
  const auto group = mls::session_group_id(alice.user_id, bob.user_id);
  ASSERT_TRUE(group.has_value());
  broken.content = R"(__MLS_ENC__{"group_id":")" + group->text() + R"(","message_type":"Application","epoch":1,)" +
                   R"("ciphertext":[1,2,3],"sender_id":")" + alice.user_id + R"(","timestamp_ms":1})";
  hand(bob, alice.user_id, broken, false);
  mesh.run_hosts({&alice, &bob}, [] { return false; }, 2);
  EXPECT_FALSE(delivered(alice, id));

  held = false;
  mesh.run_hosts({&alice, &bob}, [&] { return delivered(alice, id); }, kWholeScheduleSecs);
  EXPECT_EQ(received(bob, "the real one"), 1U);
  EXPECT_TRUE(delivered(alice, id));
}

}  // namespace
}  // namespace velkor::ffi::forged_acknowledgements
