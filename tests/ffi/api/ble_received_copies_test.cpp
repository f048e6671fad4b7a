// What a BLE link keeps of the messages it received, seen from the hosts:
// a broken or injected copy never holds up the real message, every resend
// of a received message draws its acknowledgement whatever the retry
// spacing, and a resend sealed anew never joins the id text of the send
// before it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_mesh.h"
#include "protocol/protocol_config.h"
#include "transport/ble/fragment_frame.h"
#include "transport/ble/send_marks.h"

namespace velkor::ffi::ble_received_copies {
namespace {

using testing::CarriedFrame;
using testing::confirmed;
using testing::count_mentioning;
using testing::HostMesh;
using testing::HostNode;
using testing::kBleOnly;
using testing::mentions;
using testing::Sealing;
using transport::ble::encode_fragment;
using transport::ble::parse_fragment;

std::string send_text(HostNode& from, const HostNode& to, std::string content) {
  auto id = from.api->send_message(to.user_id, std::move(content), core::MessagePriority::Medium, std::nullopt);
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().display());
  return id.value_or("");
}

// Host life in steps of `step_ms` until `done` or `max_ms` have passed.
template <typename Done>
void run_until(HostMesh& mesh, const std::vector<HostNode*>& nodes, Done done, std::int64_t max_ms,
               std::int64_t step_ms = 1000) {
  for (std::int64_t elapsed = 0; elapsed < max_ms && !done(); elapsed += step_ms) {
    mesh.route();
    mesh.clock().advance_millis(static_cast<std::uint64_t>(step_ms));
    for (HostNode* node : nodes) EXPECT_TRUE(node->api->process().has_value());
  }
}

// Two BLE-only devices, plain or sealed (their session confirmed).
struct BlePair {
  explicit BlePair(bool sealed)
      : alice(sealed ? mesh.add_mls_node(kBleOnly, Sealing::Required) : mesh.add_node("alice", kBleOnly)),
        bob(sealed ? mesh.add_mls_node(kBleOnly, Sealing::Required) : mesh.add_node("bob", kBleOnly)) {
    mesh.link_ble(alice.user_id, bob.user_id);
    if (sealed) {
      run_until(mesh, {&alice, &bob}, [&] { return confirmed(alice, bob) && confirmed(bob, alice); }, 30'000);
      EXPECT_TRUE(confirmed(alice, bob) && confirmed(bob, alice));
    }
  }
  std::size_t received(const std::string& text) const {
    return count_mentioning(bob.events_of("message_received"), '"' + text + '"');
  }
  bool delivered(const std::string& id) const { return mentions(alice.events_of("message_delivered"), id); }
  bool failed(const std::string& id) const { return mentions(alice.events_of("message_failed"), id); }

  HostMesh mesh;
  HostNode& alice;
  HostNode& bob;
};

// The frames alice has waiting, in the order the host pulls them.
std::vector<Bytes> pull_all(HostNode& node) {
  std::vector<Bytes> frames;
  while (auto packet = node.api->ble_get_next_fragment()) frames.push_back(std::move(packet->data));
  return frames;
}

// `frame` with the payload byte at `at` changed to another of the same kind
// (a letter stays a letter, so that base64 stays base64).
Bytes with_byte_changed(const Bytes& frame, std::size_t at) {
  const auto view = parse_fragment(frame);
  EXPECT_TRUE(view.has_value());
  Bytes payload(view->payload.begin(), view->payload.end());
  std::uint8_t& b = payload.at(at);
  b = b == 'A' ? 'B' : (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ? 'A' : static_cast<std::uint8_t>(b ^ 0x01);
  return encode_fragment(view->message_id, view->index, view->count, payload);
}

// Someone in range sends a copy of alice's first send with one byte of one
// fragment changed ahead of the genuine frames (or the air broke one): the
// copy is refused (it does not decode, or it does not open), and the
// genuine frames that follow bring the text to bob at once.
TEST(BleReceivedCopies, ABrokenCopyNeverHoldsUpTheRealMessage) {
  const struct {
    const char* name;
    bool sealed;
    std::size_t text_length;
    bool first_fragment;  // the changed byte: the first of the encoding, or one amid the middle fragment
  } cases[] = {
      {"plain, its first byte", false, 1700, true},
      {"sealed, amid its ciphertext", true, 600, false},
      {"sealed, its first byte", true, 600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlePair pair(c.sealed);
    const std::string text = std::string(c.name) + " " + std::string(c.text_length, 'x');
    const std::string id = send_text(pair.alice, pair.bob, text);
    // The text's frames; anything else alice had waiting goes over as it is.
    std::vector<Bytes> genuine;
    for (Bytes& frame : pull_all(pair.alice)) {
      if (parse_fragment(frame)->message_id == id) {
        genuine.push_back(std::move(frame));
      } else {
        ASSERT_TRUE(pair.bob.api->ble_fragment_received(pair.alice.user_id, frame).has_value());
      }
    }
    ASSERT_GE(genuine.size(), c.sealed ? 8U : 14U);
    const std::size_t broken_at = c.first_fragment ? 0 : genuine.size() / 2;
    const std::size_t byte_at = c.first_fragment ? 0 : parse_fragment(genuine[broken_at])->payload.size() / 2;
    for (std::size_t i = 0; i < genuine.size(); ++i) {
      const Bytes frame = i == broken_at ? with_byte_changed(genuine[i], byte_at) : genuine[i];
      ASSERT_TRUE(pair.bob.api->ble_fragment_received(pair.alice.user_id, frame).has_value());
    }
    ASSERT_EQ(pair.received(text), 0U);
    if (!c.first_fragment) {
      EXPECT_FALSE(pair.bob.events_of("message_decryption_failed").empty());
    }
    for (const Bytes& frame : genuine) {
      ASSERT_TRUE(pair.bob.api->ble_fragment_received(pair.alice.user_id, frame).has_value());
    }
    EXPECT_EQ(pair.received(text), 1U);
    run_until(pair.mesh, {&pair.alice, &pair.bob}, [&] { return pair.delivered(id); }, 30'000);
    EXPECT_TRUE(pair.delivered(id));
    EXPECT_FALSE(pair.failed(id));
    EXPECT_EQ(pair.received(text), 1U);
  }
}

// Bob's first acknowledgements are lost; alice resends at the pace her
// acknowledgement time-out and back-off set, whatever they are. Bob
// acknowledges every resend, so alice ends with the text delivered.
TEST(BleReceivedCopies, EveryResendIsAcknowledgedWhateverTheRetrySpacing) {
  const struct {
    std::uint64_t ack_timeout_ms;
    std::uint64_t initial_delay_ms;
    std::uint64_t max_delay_ms;
    std::size_t acks_lost;
  } cases[] = {
      {1500, 500, 1000, 1}, {1500, 500, 1000, 3}, {3000, 1000, 2000, 1}, {10'000, 1000, 300'000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ack time-out " << c.ack_timeout_ms << " ms, back-off " << c.initial_delay_ms
                                      << "-" << c.max_delay_ms << " ms, " << c.acks_lost << " acknowledgements lost");
    BlePair pair(false);
    ASSERT_TRUE(pair.alice.api->update_ack_config(c.ack_timeout_ms, 1000).has_value());
    protocol::RetryConfig retry;
    retry.initial_delay_ms = c.initial_delay_ms;
    retry.max_delay_ms = c.max_delay_ms;
    ASSERT_TRUE(pair.alice.api->update_retry_config(retry).has_value());
    // Every frame of bob's first acknowledgements is lost (each repeats
    // the first, so a copy is told by its first fragment).
    auto lost = std::make_shared<std::size_t>(0);
    const std::string bob_id = pair.bob.user_id;
    const std::size_t acks_lost = c.acks_lost;
    pair.mesh.set_drop([lost, bob_id, acks_lost](const CarriedFrame& frame) {
      if (frame.from != bob_id) return false;
      if (parse_fragment(frame.data)->index == 0 && *lost < acks_lost + 1) ++*lost;
      return *lost <= acks_lost;
    });
    const std::string text = "acknowledged again " + std::string(600, 'y');
    const std::string id = send_text(pair.alice, pair.bob, text);
    run_until(
        pair.mesh, {&pair.alice, &pair.bob}, [&] { return pair.delivered(id) || pair.failed(id); }, 1'500'000, 250);
    EXPECT_EQ(*lost, c.acks_lost + 1);
    EXPECT_EQ(pair.received(text), 1U);
    EXPECT_TRUE(pair.delivered(id));
    EXPECT_FALSE(pair.failed(id));
  }
}

// A sealed text that fills nearly all a first send may take at 185-byte
// frames is received, but Bob's acknowledgements are lost for its first
// seven transmissions, past the point where Alice seals it anew. The new
// seal goes under its own id text, with the 9-byte mark it has room for:
// every frame under one id text and count carries one byte string, Bob
// acknowledges the resends, and Alice ends with the text delivered, never
// failed.
TEST(BleReceivedCopies, AResendSealedAnewNeverJoinsTheFirstSendsIdText) {
  BlePair pair(true);
  // The payload of every fragment of the first send by index, whether a
  // later one under the same id text and count carried other bytes, and
  // how many transmissions went; Bob's frames are lost for the first seven.
  auto first_send = std::make_shared<std::map<std::pair<std::string, std::uint16_t>, Bytes>>();
  auto other_bytes = std::make_shared<bool>(false);
  auto transmissions = std::make_shared<int>(0);
  const std::string bob_id = pair.bob.user_id;
  HostMesh& mesh = pair.mesh;
  mesh.set_drop([first_send, other_bytes, transmissions, bob_id](const CarriedFrame& frame) {
    if (frame.from == bob_id) return *transmissions <= 7;
    if (const auto view = parse_fragment(frame.data); view && view->count > 400) {
      if (view->index == 0) ++*transmissions;
      const Bytes payload(view->payload.begin(), view->payload.end());
      const auto [held, fresh] = first_send->try_emplace({std::string(view->message_id), view->index}, payload);
      if (!fresh && held->second != payload) *other_bytes = true;
    }
    return false;
  });
  const std::string text = "a long sealed text " + std::string(17'500, 'z');
  const std::string id = send_text(pair.alice, pair.bob, text);
  run_until(mesh, {&pair.alice, &pair.bob}, [&] { return pair.delivered(id) || pair.failed(id); }, 1'500'000);
  for (const std::string& event : pair.alice.events_of("message_failed")) ADD_FAILURE() << event;
  EXPECT_TRUE(pair.delivered(id));
  EXPECT_EQ(pair.received(text), 1U);
  EXPECT_GT(*transmissions, 7);
  EXPECT_FALSE(*other_bytes);
  // The first send came within a tenth of what a first send may take.
  std::size_t first = 0;
  for (const auto& [key, payload] : *first_send) {
    if (key.first == id) first += payload.size();
  }
  const std::size_t limit = 512U * (185U - 46U - transport::ble::SEND_MARK_LEN - transport::ble::RESEAL_ROOM_PER_FRAGMENT);
  EXPECT_GT(first, limit - limit / 10);
  EXPECT_LE(first, limit);
}

}  // namespace
}  // namespace velkor::ffi::ble_received_copies
