// Two engines on the test mesh over BLE move a 100 KiB file end to end:
// sealed in 4096-byte chunks with a window of 2 once the session is
// confirmed, and in the plain form with encryption off. Chunks that arrive
// before the session are parked and complete the file after the join.
#include <gtest/gtest.h>

#include "engine/media/media_state.h"
#include "engine/mls/mls_mesh_support.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "platform/codec/base64.h"
#include "platform/codec/hex.h"
#include "platform/crypto/hash.h"
#include "transport/ble/ble_transport.h"
#include "transport/wifi_direct/wifi_direct_transport.h"

namespace velkor::engine::testing {
namespace {

using protocol::TransportType;

// 102,400 bytes: exactly 25 chunks of 4096, or three of 32,768 and a last one of 4096. The chunk
// counts expected below depend on this size.
constexpr std::size_t kFileBytes = 100 * 1024;

Bytes sample_file() {
  Bytes bytes(kFileBytes);
  // i * 131 alone repeats every 256 bytes, which would make all 4096-byte chunks equal. The
  // shifted term makes neighbouring ones differ: byte 0 is 0 while byte 4096 is 32, so swapping
  // two neighbours would change the file.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 7));
  return bytes;
}

// Built afresh on each call with equal values, so a test can send one copy and compare what
// arrived with another.
core::MediaMetadata sample_metadata() {
  core::MediaMetadata metadata;
  metadata.mime_type = "image/png";
  metadata.file_name = "cat.png";
  metadata.file_size = kFileBytes;
  metadata.width = 640;
  metadata.height = 480;
  return metadata;
}

// Holds the mesh and one set of MLS stores per side. Tests attach nodes, link them and then
// advance the mesh themselves, since nothing moves between nodes until it is settled, routed or
// ticked.
class MediaMeshTest : public ::testing::Test {
 protected:
  // Adds a node that can seal media. The address is derived from the stores, so the same stores
  // must go to initialize_mls, and each node needs its own set. Returns the user id by which the
  // other helpers look the node up.
  std::string add_sealed(MlsStores& stores) {
    const std::string address = identity_address(stores);
    EngineConfig config = mls_mesh_config(address);
    // Lets the caption and other extras travel inside sealed media; the first test checks that the
    // peer is known to accept them before it sends.
    config.protocol.encryption.rich_payload_enabled = true;
    MeshNode& node = mesh.add_node(address, std::move(config));
    node.ble->set_status(transport::TransportStatus::Available);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(node.engine->initialize_mls(stores.secure, stores.state).has_value());
    return node.user_id;
  }
  Velkor& engine(const std::string& who) { return *mesh.node(who).engine; }

  // Ticks until the sender holds no transfer (or a bound is hit).
  void run_transfer(const std::string& sender) {
    // Each round delivers what is queued and then ticks, so acknowledgements come back and open
    // the window for further chunks. Reaching the bound of 400 rounds fails nothing here; callers
    // must check the result themselves.
    for (int round = 0; round < 400 && !engine(sender).media_state().outbound.empty(); ++round) {
      mesh.settle();
      mesh.tick_all(10);
    }
    // One more exchange after the sender is done, for frames the last tick left on the links.
    mesh.settle();
  }

  // Looks at the first FileReceived event only. Its ASSERTs return from this helper and not from
  // the calling test, which is why callers that go on to use the event check the pointer again.
  void expect_received(const MeshNode& node, const std::string& file_id, const Bytes& original) {
    const auto* received = node.first<ProtocolEvent::FileReceived>();
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->file_id, file_id);
    auto bytes = platform::codec::base64_decode(received->file_data);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, original);
    EXPECT_EQ(platform::codec::hex_encode(platform::crypto::sha256(*bytes)),
              platform::codec::hex_encode(platform::crypto::sha256(original)));
  }

  // Bob's queued Wi-Fi frames, taken off his link.
  static std::vector<Bytes> drain_acks_from(MeshNode& node) {
    // Taking the frames off the queue also means that they will not reach the other node when the
    // mesh is next routed.
    std::vector<Bytes> frames;
    while (auto frame = node.wifi->get_next_message()) {
      if (!*frame) break;
      frames.push_back((*frame)->bytes);
    }
    return frames;
  }

  TestMesh mesh;
  MlsStores stores_a;
  MlsStores stores_b;
};

// Follows a sealed transfer from session set-up to clean-up: the first window at the sender, the
// finished file with its extras at the receiver, then the removal of the sender's records.
TEST_F(MediaMeshTest, SealedFileCrossesBleInWindowsWithProgressAndDeclarations) {
  const std::string alice = add_sealed(stores_a);
  const std::string bob = add_sealed(stores_b);
  mesh.link_ble(alice, bob);
  // Only Alice is told of the neighbour; the session has to follow from that through the exchange
  // below.
  engine(alice).handle_neighbor_discovered(bob, TransportType::Ble);
  mesh.settle();
  mesh.tick_all(5'000);
  // Without a confirmed session and a peer known to take rich payloads, the transfer would not be
  // the sealed one with a caption that this test is about.
  ASSERT_TRUE(engine(alice).session_layer().confirmed_sessions.contains(bob));
  ASSERT_TRUE(engine(alice).mls_state().capabilities.rich_peers.contains(bob));

  const Bytes file = sample_file();
  MediaSendOptions options;
  options.media_metadata = sample_metadata();
  options.caption = "a cat";
  auto sent = engine(alice).send_media_core(bob, file, "cat.png", core::ContentType::Image, options, std::nullopt);
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  EXPECT_TRUE(sent->starts_with("file_"));
  // Refers to the entry inside the outbound map, which is gone once the transfer has finished, so
  // it must not be read after run_transfer.
  const OutboundMedia& transfer = engine(alice).media_state().outbound.at(*sent);
  EXPECT_EQ(transfer.transport, TransportType::Ble);
  EXPECT_EQ(transfer.chunk_count, 25u);  // 100 KiB in 4096-byte chunks
  EXPECT_EQ(transfer.transfer.in_flight().size(), 2u);
  EXPECT_EQ(engine(alice).media_state().descriptors.count(*sent), 1u);
  // The descriptor is kept in the record store as well as in memory, and both copies must
  // disappear when the transfer ends.
  EXPECT_EQ(stores_a.records->count({"media_descriptors", *sent}), 1u);

  run_transfer(alice);
  const MeshNode& a = mesh.node(alice);
  const MeshNode& b = mesh.node(bob);
  expect_received(b, *sent, file);
  const auto* received = b.first<ProtocolEvent::FileReceived>();
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->content_type, "image");
  EXPECT_EQ(received->caption, std::optional<std::string>("a cat"));
  EXPECT_EQ(received->media_metadata, std::optional(sample_metadata()));
  EXPECT_EQ(received->sender, alice);
  // The receiver reports progress once per chunk, without the extra report that the sender makes
  // at set-up.
  EXPECT_EQ(b.count("protocol.file.progress"), 25u);

  EXPECT_EQ(a.count("protocol.media.sent"), 1u);
  // One progress at set-up and one per acknowledged chunk.
  EXPECT_EQ(a.count("protocol.file.progress"), 26u);
  EXPECT_TRUE(engine(alice).media_state().outbound.empty());
  EXPECT_TRUE(engine(alice).media_state().chunk_messages.empty());
  EXPECT_EQ(engine(alice).media_state().descriptors.count(*sent), 0u);
  EXPECT_EQ(stores_a.records->count({"media_descriptors", *sent}), 0u);
}

// Forces an order the mesh would not produce by itself: the test takes Alice's frames off her
// link, hands Bob the chunks first and the Welcome afterwards. Bob has to hold the chunks without
// acknowledging them and open them once he has joined.
TEST_F(MediaMeshTest, ChunksOvertakingTheWelcomeAreParkedThenCompleteTheFileAfterTheJoin) {
  const std::string alice = add_sealed(stores_a);
  const std::string address = identity_address(stores_b);
  EngineConfig config = mls_mesh_config(address);
  // Keeps Bob from exchanging keys by himself, so the one key package is sent where the test asks
  // for it.
  config.protocol.encryption.auto_key_exchange = false;
  MeshNode& b = mesh.add_node(address, std::move(config));
  ASSERT_TRUE(b.engine->initialize_mls(stores_b.secure, stores_b.state).has_value());
  const std::string bob = b.user_id;
  mesh.link_wifi(alice, bob);

  // Bob's key package reaches Alice; her Welcome waits on her link.
  ASSERT_TRUE(engine(bob).send_key_package(alice, false).has_value());
  // Routing comes before receiving: Alice answers while she processes the key package, after the
  // frames were carried, so her Welcome is still on her link.
  mesh.route();
  mesh.receive_all();
  MeshNode& a = mesh.node(alice);
  // Empties Alice's link and returns the frames, so each call yields only what she queued since
  // the last one: first the Welcome, then the chunks.
  const auto drain = [&a] {
    std::vector<Bytes> frames;
    while (auto frame = a.wifi->get_next_message()) {
      if (!*frame) break;
      frames.push_back((*frame)->bytes);
    }
    return frames;
  };
  const std::vector<Bytes> welcome = drain();
  ASSERT_FALSE(welcome.empty());
  // Stands in for the confirmation that Bob cannot send yet, so Alice treats the session as
  // usable. value_or(false) fails the test both on an error and on a transition that was not made.
  ASSERT_TRUE(engine(alice).transition_session_state(bob, "confirmation_ack_received").value_or(false));

  const Bytes file = sample_file();
  auto sent = engine(alice).send_media_core(bob, file, "data.bin", core::ContentType::File, {}, std::nullopt);
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  const std::vector<Bytes> chunks = drain();
  // 102,400 / 32,768 = 3.125, hence a fourth chunk that carries the remaining 4096 bytes.
  ASSERT_EQ(chunks.size(), 4u);  // 100 KiB in 32 KiB chunks, all in the first window

  for (const Bytes& frame : chunks) ASSERT_TRUE(b.wifi->on_data_received_from(frame, alice).has_value());
  mesh.receive_all();
  // All four chunks wait in the decryption queue; none was dropped for lack of a session.
  EXPECT_EQ(engine(bob).decryption_queue().total_count(), 4u);
  EXPECT_EQ(b.count("protocol.file.received"), 0u);
  EXPECT_TRUE(drain_acks_from(b).empty());  // parked chunks are not acknowledged

  // The Welcome frames go in the order in which they left Alice, and only now can Bob join.
  for (const Bytes& frame : welcome) ASSERT_TRUE(b.wifi->on_data_received_from(frame, alice).has_value());
  mesh.receive_all();
  mesh.receive_all();
  // An empty queue alone could mean that the chunks were discarded, so the file itself is compared
  // next.
  EXPECT_EQ(engine(bob).decryption_queue().total_count(), 0u);
  expect_received(b, *sent, file);
  // Ordinary routing resumes, so Bob's acknowledgements reach Alice and her transfer can end.
  run_transfer(alice);
  EXPECT_EQ(a.count("protocol.media.sent"), 1u);
}

// Neither node initializes MLS, so the chunks go in the plain form. Type and metadata still reach
// the receiver, while the caption is dropped without failing the send.
TEST_F(MediaMeshTest, PlainFileCarriesTheOriginalContentTypeAndMetadataOnChunkZero) {
  EngineConfig alice_config = mesh_config("alice");
  EngineConfig bob_config = mesh_config("bob");
  mesh.add_node("alice", std::move(alice_config)).ble->set_status(transport::TransportStatus::Available);
  mesh.add_node("bob", std::move(bob_config)).ble->set_status(transport::TransportStatus::Available);
  mesh.link_ble("alice", "bob");

  const Bytes file = sample_file();
  MediaSendOptions options;
  options.media_metadata = sample_metadata();
  options.caption = "dropped: plain media carries no extras";
  auto sent = engine("alice").send_media_core("bob", file, "cat.png", core::ContentType::Image, options, std::nullopt);
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  run_transfer("alice");

  const MeshNode& b = mesh.node("bob");
  expect_received(b, *sent, file);
  const auto* received = b.first<ProtocolEvent::FileReceived>();
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->content_type, "image");
  EXPECT_EQ(received->media_metadata, std::optional(sample_metadata()));
  EXPECT_EQ(received->caption, std::nullopt);
  EXPECT_EQ(mesh.node("alice").count("protocol.media.sent"), 1u);
  // One warning for the whole plain transfer, not one per chunk.
  EXPECT_EQ(mesh.node("alice").count("protocol.security.warning"), 1u);
}

// Each row breaks one rule of send_media_core, and none may leave a transfer or a progress event
// behind. The end of the test takes the longest allowed file id and then shows that an active id
// cannot be used twice.
TEST_F(MediaMeshTest, SetUpRefusalsInOrderRegisterNothing) {
  MeshNode& a = mesh.add_node("alice");
  mesh.add_node("bob");
  a.ble->set_status(transport::TransportStatus::Available);
  mesh.link_ble("alice", "bob");
  Velkor& alice = *a.engine;
  const Bytes file(1000, 7);
  ASSERT_TRUE(alice.block_user("mallory").has_value());
  // Plants the record of an interrupted transfer to carol. Reusing its id for bob fails on the
  // recipient; for carol the recipient matches, and the check goes on to the checksum, which the
  // 1000-byte file does not have.
  alice.media_state().descriptors.emplace(
      "interrupted", protocol::MediaTransferDescriptor{.file_id = "interrupted",
                                                       .recipient = "carol",
                                                       .file_name = "x",
                                                       .file_size = 1,
                                                       .file_checksum = std::string(64, '0'),
                                                       .content_type = core::ContentType::File,
                                                       .queued_at_ns = 0,
                                                       .data_purpose = std::nullopt,
                                                       .app_id = std::nullopt});
  // Drops the events raised so far, so the progress checks below concern only the sends that
  // follow.
  a.events->clear();

  struct Row {
    std::string recipient;
    MediaSendOptions options;
    std::optional<protocol::DataPurpose> purpose;
    std::string error;
  };
  // Returns default options with one change applied, so each row shows just the field that it
  // breaks.
  const auto with = [](auto setter) {
    MediaSendOptions options;
    setter(options);
    return options;
  };
  // The sizes sit around the limits. A caption of 40,000 characters serializes to 40,014 bytes
  // with its wrapping, above the 32,768 allowed, and file ids of 0 and 4097 bytes lie just outside
  // 1 to 4096. The last row has valid options and fails only because bob has not advertised
  // attachment carriage.
  const std::vector<Row> rows = {
      {"", {}, std::nullopt, "Invalid recipient user ID"},
      {"bob", with([](auto& o) { o.reply_to = "not-a-uuid"; }), std::nullopt, "Invalid reply_to_msg"},
      {"bob", with([](auto& o) { o.caption = std::string(40000, 'c'); }), std::nullopt,
       "Rich extras too large: 40014 bytes serialized (max 32768)"},
      {"bob", with([](auto& o) { o.file_id = ""; }), std::nullopt,
       "file_id length must be 1..=4096 bytes"},
      {"bob", with([](auto& o) { o.file_id = std::string(4097, 'f'); }), std::nullopt,
       "file_id length must be 1..=4096 bytes"},
      {"bob", with([](auto& o) { o.file_id = "interrupted"; }), std::nullopt,
       "file_id interrupted belongs to an interrupted transfer to a different recipient"},
      {"carol", with([](auto& o) { o.file_id = "interrupted"; }), std::nullopt,
       "file_id interrupted resend bytes do not match the interrupted transfer's checksum"},
      {"mallory", {}, std::nullopt, "User is blocked: mallory"},
      {"bob", {}, protocol::DataPurpose::snapshot("doc"), "peer bob did not advertise attachment carriage"},
  };
  for (const Row& row : rows) {
    auto sent = alice.send_media_core(row.recipient, file, "f.bin", core::ContentType::File, row.options, row.purpose);
    ASSERT_FALSE(sent.has_value()) << row.error;
    // Compares the beginning only, so an error may carry further detail after the expected text.
    EXPECT_TRUE(sent.error().display().starts_with(row.error)) << sent.error().display();
  }
  // Checked once after the loop, so a leftover from any row would show here.
  EXPECT_TRUE(alice.media_state().outbound.empty());
  EXPECT_EQ(a.count("protocol.file.progress"), 0u);

  // The longest file id is taken, and then it is in use.
  MediaSendOptions longest;
  longest.file_id = std::string(4096, 'f');
  ASSERT_TRUE(alice.send_media_core("bob", file, "f.bin", core::ContentType::File, longest, std::nullopt).has_value());
  // The first send is still active, as the mesh has not been run and nothing was acknowledged.
  auto again = alice.send_media_core("bob", file, "f.bin", core::ContentType::File, longest, std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(),
            "file_id " + *longest.file_id + " already has an active outbound transfer");
  // The refused sends raised no progress, so the first event belongs to the accepted one: 1000
  // bytes fit in one chunk, and nothing is acknowledged yet, hence 0 percent.
  const auto* progress = a.first<ProtocolEvent::FileProgress>();
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->total_chunks, 1u);
  EXPECT_EQ(progress->percentage, 0);
}

// Covers two separate nodes: one whose policy demands encryption although MLS was never
// initialized, and one that sends in the plain form and has its transfer retired by hand.
TEST_F(MediaMeshTest, EncryptionRequiredWithoutMlsRefusesMediaAndRetiringTwiceReportsOnce) {
  EngineConfig config = mesh_config("alice");
  config.protocol.encryption.enabled = true;
  config.protocol.encryption.require_encryption = true;
  MeshNode& a = mesh.add_node("alice", std::move(config));
  a.ble->set_status(transport::TransportStatus::Available);
  auto refused = a.engine->send_media_core("bob", Bytes(10, 1), "f", core::ContentType::File, {}, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  // Searches for a fragment, since the full text says more than the part that matters here.
  EXPECT_NE(refused.error().display().find("to send plaintext media"), std::string::npos);

  MeshNode& c = mesh.add_node("carol");
  c.ble->set_status(transport::TransportStatus::Available);
  // No node named bob exists in this mesh; setting up a transfer does not need the recipient to be
  // present.
  auto sent = c.engine->send_media_core("bob", Bytes(10, 1), "f", core::ContentType::File, {}, std::nullopt);
  ASSERT_TRUE(sent.has_value());
  c.engine->retire_outbound_media(*sent, "outbox eviction");
  // Retiring an id that is already gone must be harmless, because one transfer may be given up
  // more than once; the application still hears of a single failure.
  c.engine->retire_outbound_media(*sent, "outbox eviction");
  EXPECT_EQ(c.count("protocol.media.send_failed"), 1u);
  const auto* failed = c.first<ProtocolEvent::MediaSendFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->recipient, "bob");
  EXPECT_EQ(failed->reason, "outbox eviction");
  // The links from chunk messages to their transfer must go with it, or a late acknowledgement
  // would point to a transfer that no longer exists.
  EXPECT_TRUE(c.engine->media_state().chunk_messages.empty());
}

}  // namespace
}  // namespace velkor::engine::testing
