// Mutated frames through the receive core: metadata values, control
// payloads, envelopes, truncated JSON and raw bytes. Each must end in a
// logged drop or an outcome; an internal fault (caught per frame) fails.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/outbound_fixture.h"
#include "engine/support/signed_frames.h"
#include "engine/support/test_mesh.h"
#include "transport/ingress.h"

namespace velkor::engine::testing {
namespace {

// The tests below pass when this text is logged zero times, so it has to stay in step with the
// engine's own log line.
constexpr std::string_view kFault = "Dropped an inbound frame after an internal fault";

// These are the starting points for the mutations. The first entry is also the base of
// RawFrameBytes, and MLS_ENC appears twice, once with a JSON body and once without, so that both
// shapes are tried.
std::vector<std::string> control_contents() {
  return {
      R"(__PRESENCE__{"status":"online","timestamp_ms":5})",
      R"(__TYPING__{"conversation_id":"c","is_typing":true,"timestamp_ms":3})",
      R"(__READ_RECEIPT__{"message_ids":["a","b"],"timestamp_ms":1})",
      R"(__CONN_REQ__{"sender_name":"b","timestamp_ms":1,"key_package":[1,2,3],"initial_message":"hi"})",
      R"(__CONN_ACC__{"accepted_by_name":"b","timestamp_ms":1,"key_package":[255]})",
      "__CONN_REJ__",
      "__CONN_CAN__x",
      R"(__MLS_ENC__{"group_id":"session:a:b","sender_id":"b","message_type":"Application","epoch":1,"timestamp_ms":2,"ciphertext":[1,2,3]})",
      "__MLS_ENC__AAECAwQ=",
      R"(__CUSTODY_RECEIPT__{"v":1,"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","hold_ms":60000})",
      R"(__SVC_DISC_Q__{"query_id":"q","service_id":null})",
      R"(__SVC_REQ__{"request_id":"r","service_id":"s","method":"m","body":"b"})",
      R"(__GROUP_ERROR__{"reason":"Group not found","group_id":"g"})",
      R"(__RICH_V1__{"text":"x"})",
      "__MLS_CONFIRM_PROBE__",
  };
}

// The length runs from 0 to max_length inclusive, so empty values occur too. The alphabet mixes
// digits, signs, blanks and JSON punctuation to give near-misses of numbers, JSON and base64 as
// well as plain noise.
std::string random_text(std::mt19937& rng, std::size_t max_length) {
  static constexpr std::string_view kAlphabet = "0123456789abcdef-+ {}[]\",:AZaz=/_\\";
  std::string text(rng() % (max_length + 1), ' ');
  for (char& c : text) c = kAlphabet[rng() % kAlphabet.size()];
  return text;
}

// The log capture is declared before the mesh, so it is in place while the nodes are built and
// outlives them. The generator has a fixed seed and is used without library distributions, so its
// sequence of numbers is the same on each run.
class MutatedFramesTest : public ::testing::Test {
 protected:
  MutatedFramesTest() {
    mesh.add_node("alice");
    mesh.add_node("bob");
    mesh.link_wifi("alice", "bob");
  }

  void push(const core::Message& frame) {
    auto bytes = transport::serialize_for_transport(frame);
    if (!bytes) return;  // a mutation the encoder refuses never reaches a link
    (void)mesh.node("alice").wifi->on_data_received_from(*bytes, frame.transport_peer_id.value_or("bob"));
  }

  // Alice first handles what is waiting, then whatever she sent in reply is moved on, so replies
  // do not pile up between rounds.
  void drain() {
    mesh.receive_all();
    (void)mesh.route();
  }

  platform::log::ScopedCapture capture;
  TestMesh mesh;
  std::mt19937 rng{20261214};
};

TEST_F(MutatedFramesTest, MetadataValues) {
  const std::vector<std::string> keys = {"ack_for", "ack_hop_count", "ack_transport", "__ctrl_sig", "__ctrl_pk",
                                         "encrypted"};
  // With 15 contents, 300 rounds use each one 20 times.
  for (int round = 0; round < 300; ++round) {
    core::Message frame = signed_control_frame(control_contents()[round % control_contents().size()], "alice",
                                               mesh.clock().now_unix_millis());
    // The metadata is changed after the frame has been built, so the content stays intact and the
    // altered value is what the receive path has to cope with.
    frame.metadata[keys[rng() % keys.size()]] = random_text(rng, 40);
    // Every seventh frame claims to acknowledge itself, and every eleventh carries a
    // 4096-character signature. Rounds such as 0 and 77 do both.
    if (round % 7 == 0) frame.metadata["ack_for"] = frame.id.to_string();
    if (round % 11 == 0) frame.metadata["__ctrl_sig"] = std::string(1 << 12, 'A');
    push(frame);
    drain();
  }
  EXPECT_EQ(count_logs(capture.sink(), kFault), 0U);
}

TEST_F(MutatedFramesTest, ControlPayloadsTruncatedAndFlipped) {
  for (const std::string& content : control_contents()) {
    // The cut runs from 0 to the full size, so the empty content and the untouched one are pushed
    // as well. The 12 characters of "__CONN_REJ__" give 13 frames.
    for (std::size_t cut = 0; cut <= content.size(); ++cut) {
      core::Message frame = signed_control_frame(content.substr(0, cut), "alice", mesh.clock().now_unix_millis());
      push(frame);
    }
    for (int flip = 0; flip < 40; ++flip) {
      std::string mutated = content;
      // One byte is replaced by a printable ASCII character, 0x20 to 0x7E, which may happen to be
      // the one already there.
      mutated[rng() % mutated.size()] = static_cast<char>(0x20 + rng() % 0x5F);
      push(signed_control_frame(mutated, "alice", mesh.clock().now_unix_millis()));
    }
    // Draining once per content lets its truncated and flipped frames queue up together on the
    // link first.
    drain();
  }
  EXPECT_EQ(count_logs(capture.sink(), kFault), 0U);
}

TEST_F(MutatedFramesTest, RawFrameBytes) {
  const core::Message base = signed_control_frame(control_contents()[0], "alice", mesh.clock().now_unix_millis());
  auto encoded = transport::serialize_for_transport(base);
  ASSERT_TRUE(encoded.has_value());
  for (int round = 0; round < 400; ++round) {
    // Each round starts from a fresh copy, so damage does not add up from one round to the next.
    Bytes bytes = *encoded;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
    // The new length is at least one byte shorter than the frame and can be zero, so every fifth
    // round also tests a frame that was cut off.
    if (round % 5 == 0) bytes.resize(rng() % bytes.size());
    (void)mesh.node("alice").wifi->on_data_received_from(bytes, "bob");
    drain();
  }
  EXPECT_EQ(count_logs(capture.sink(), kFault), 0U);
}

}  // namespace
}  // namespace velkor::engine::testing
