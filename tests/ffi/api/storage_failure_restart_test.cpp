// What the host is told is done outlasts a crash: each call runs over a
// protocol-state storage that fails its n-th call of one kind (every n the
// call makes), then the app dies without releasing the engine and a new one
// starts over the same records, now healthy. A call that answered success
// lost nothing; a send that answered an error sent nothing.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "ffi/api/datastore_api.h"
#include "host_mesh.h"
#include "mls/storage/test_backend.h"
#include "protocol/storage/memory_state_storage.h"

namespace velkor::ffi {
namespace {

using protocol::testing::FaultInjectingStorage;
using protocol::testing::MemoryStateStorage;
using protocol::testing::StorageOp;
using testing::HostMesh;
using testing::HostNode;
using testing::kBleOnly;
using testing::mentions;
using testing::Sealing;

constexpr std::string_view kText = "the text that must not vanish";
constexpr std::string_view kReadId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
constexpr std::string_view kFileName = "kept.bin";

// Alice keeps her state in records that outlive her engine, first through
// a storage that fails when armed. Bob is a plain peer, or one with MLS
// when alice seals what she sends.
struct World {
  explicit World(Sealing sealing)
      : alice(mesh.add_hosted_node({secure, faulty}, kBleOnly, sealing)),
        bob(sealing == Sealing::Off ? mesh.add_node("bob", kBleOnly) : mesh.add_mls_node()) {}

  HostMesh mesh;
  std::shared_ptr<mls::testing::TestBackend> secure = std::make_shared<mls::testing::TestBackend>();
  std::shared_ptr<MemoryStateStorage> records = std::make_shared<MemoryStateStorage>();
  std::shared_ptr<FaultInjectingStorage> faulty =
      std::make_shared<FaultInjectingStorage>(records, StorageOp::Store, 0, protocol::StateStoreError::store_failed(""));
  HostNode& alice;
  HostNode& bob;
  std::optional<std::string> sent_id;

  DataStoreApi data() { return DataStoreApi(alice.api); }
  void relaunch_alice() {
    mesh.relaunch(alice.user_id, {secure, std::make_shared<MemoryStateStorage>(records->records())});
  }
  // Alice meets bob and ticks until every retry had its chance.
  void meet_bob() {
    mesh.link_ble(alice.user_id, bob.user_id);
    for (int second = 0; second < 5; ++second) {
      mesh.settle();
      mesh.clock().advance_secs(1);
      ASSERT_TRUE(alice.api->process().has_value());
    }
    mesh.settle();
  }
};

struct Row {
  std::string name;
  Sealing sealing;
  std::function<void(World&)> setup;
  std::function<std::expected<void, VelkorError>(World&)> act;
  // After the relaunch: what `done` (the act's success) promised is there.
  std::function<void(World&, bool done)> kept;
};

std::expected<void, VelkorError> send_to_bob(World& w) {
  auto sent =
      w.alice.api->send_message(w.bob.user_id, std::string(kText), core::MessagePriority::Medium, std::nullopt);
  if (!sent) return std::unexpected(sent.error());
  w.sent_id = *sent;
  return {};
}

std::expected<void, VelkorError> receipt_to_bob(World& w) {
  auto sent = w.alice.api->send_read_receipt(w.bob.user_id, {std::string(kReadId)});
  if (!sent) return std::unexpected(sent.error());
  w.sent_id = *sent;
  return {};
}

std::expected<void, VelkorError> file_to_bob(World& w) {
  auto sent = w.alice.api->send_file(w.bob.user_id, as_bytes("file bytes"), kFileName);
  if (!sent) return std::unexpected(sent.error());
  w.sent_id = *sent;
  return {};
}

// What the host was told is accepted reaches bob (his event of that type
// mentions `mark`) or alice's host hears of it again (`told_again`, naming
// its id); what was refused never reaches him.
void reached_bob(World& w, bool done, std::string_view event_type, std::string_view mark,
                 std::string_view told_again) {
  w.meet_bob();
  const bool arrived = mentions(w.bob.events_of(event_type), mark);
  if (!done) {
    EXPECT_FALSE(arrived);
    return;
  }
  EXPECT_TRUE(arrived || mentions(w.alice.events_of(told_again), *w.sent_id)) << "it vanished";
}

void text_kept(World& w, bool done) { reached_bob(w, done, "message_received", kText, "message_failed"); }
void receipt_kept(World& w, bool done) {
  reached_bob(w, done, "read_receipt_received", kReadId, "message_failed");
}
// A file's chunks are not kept: after a restart the host is asked to send it again.
void file_kept(World& w, bool done) {
  reached_bob(w, done, "file_received", kFileName, "media_resend_required");
}

std::vector<Row> rows() {
  return {
      {"flush_all", Sealing::Off,
       [](World& w) {
         DataStoreApi data = w.data();
         ASSERT_TRUE(data.text_insert("home", "notes", "t", 0, "one").has_value());
         ASSERT_TRUE(data.flush("home", "notes").has_value());
         ASSERT_TRUE(data.text_insert("home", "notes", "t", 3, " two").has_value());
         ASSERT_TRUE(data.text_insert("home", "todo", "t", 0, "milk").has_value());
       },
       [](World& w) { return w.data().flush_all(); },
       [](World& w, bool done) {
         if (!done) return;
         DataStoreApi data = w.data();
         EXPECT_EQ(data.text_value("home", "notes", "t").value_or("?"), "one two");
         EXPECT_EQ(data.text_value("home", "todo", "t").value_or("?"), "milk");
       }},
      {"send_message taken by a link", Sealing::Off, [](World& w) { w.mesh.link_ble(w.alice.user_id, "bob"); },
       send_to_bob, text_kept},
      {"send_message deferred, the peer away", Sealing::Off, [](World&) {}, send_to_bob, text_kept},
      {"send_read_receipt deferred, the peer away", Sealing::Off, [](World&) {}, receipt_to_bob, receipt_kept},
      {"send_file, the peer away", Sealing::Off, [](World&) {}, file_to_bob, file_kept},
      {"send_message queued until a session", Sealing::Required,
       [](World& w) {
         // Alice holds bob's key package; bob never heard from her.
         const std::string alice = w.alice.user_id;
         w.mesh.set_drop([alice](const testing::CarriedFrame& frame) { return frame.from == alice; });
         w.mesh.link_ble(alice, w.bob.user_id);
         w.mesh.settle();
         w.mesh.part_air(alice, w.bob.user_id);
         w.mesh.set_drop(nullptr);
       },
       send_to_bob, text_kept},
  };
}

void sweep(const Row& row) {
  SCOPED_TRACE(row.name);
  std::map<StorageOp, std::size_t> calls;
  {
    World dry(row.sealing);
    row.setup(dry);
    dry.records->calls.clear();
    const auto done = row.act(dry);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    for (const auto& call : dry.records->calls) ++calls[call.op];
    dry.relaunch_alice();
    row.kept(dry, true);
  }
  ASSERT_FALSE(calls.empty()) << "the call makes no storage call";
  for (const auto& [op, count] : calls) {
    for (std::size_t nth = 1; nth <= count; ++nth) {
      SCOPED_TRACE(std::string(protocol::testing::op_name(op)) + " #" + std::to_string(nth));
      World w(row.sealing);
      row.setup(w);
      w.faulty->rearm(op, nth, protocol::testing::failure_of(op, "injected"));
      const auto done = row.act(w);
      ASSERT_TRUE(w.faulty->fired());
      if (!done) {
        EXPECT_NE(done.error().display().find("injected"), std::string::npos) << done.error().display();
      }
      w.relaunch_alice();
      row.kept(w, done.has_value());
    }
  }
}

TEST(StorageFailureRestart, WhatTheHostWasToldIsDoneOutlastsACrash) {
  for (const Row& row : rows()) sweep(row);
}

// A send refused because no link could ever carry it leaves no record
// behind to be resent after a restart.
TEST(StorageFailureRestart, ASendNoLinkCanCarryLeavesNoRecord) {
  World w(Sealing::Off);
  auto refused =
      w.alice.api->send_message("bob", std::string(250'000, 'x'), core::MessagePriority::Medium, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("Message too large"), std::string::npos) << refused.error().display();
  for (const auto& [slot, value] : *w.records->records()) EXPECT_NE(slot.first, "outbox") << slot.second;
}

// A group copy for a member whose messages wait their turn joins them
// only once its record is stored: on a full disk the send fails and the
// copy never reaches the member, on a healthy one it outlasts a crash.
TEST(StorageFailureRestart, AGroupCopyWaitingItsTurnIsStoredBeforeTheSendSucceeds) {
  for (const bool disk_full : {true, false}) {
    SCOPED_TRACE(disk_full ? "disk full" : "disk healthy");
    HostMesh mesh;
    HostNode& alice = mesh.add_provided_node(kBleOnly, Sealing::Required);
    HostNode& bob = mesh.add_mls_node(kBleOnly);
    mesh.link_ble(alice.user_id, bob.user_id);
    mesh.settle();
    const std::string group = mesh.form_group(alice.user_id, {bob.user_id});
    ASSERT_FALSE(group.empty());
    // While bob is away more copies wait for him than his return sends at once.
    mesh.part_air(alice.user_id, bob.user_id);
    for (int i = 0; i < 21; ++i) {
      ASSERT_TRUE(alice.api->send_group_message(group, "early " + std::to_string(i), std::nullopt, std::nullopt));
    }
    mesh.link_ble(alice.user_id, bob.user_id);
    mesh.settle();

    if (disk_full) mesh.set_disk_full(alice.user_id, HostMesh::FullStorages::ProtocolState);
    const auto sent = alice.api->send_group_message(group, std::string(kText), std::nullopt, std::nullopt);
    EXPECT_EQ(sent.has_value(), !disk_full);
    mesh.set_disk_full(alice.user_id, HostMesh::FullStorages::None);
    mesh.relaunch(alice.user_id);
    mesh.link_ble(alice.user_id, bob.user_id);
    for (int second = 0; second < 5; ++second) {
      mesh.settle();
      mesh.clock().advance_secs(1);
      ASSERT_TRUE(alice.api->process().has_value());
      ASSERT_TRUE(bob.api->process().has_value());
    }
    mesh.settle();
    EXPECT_TRUE(mentions(bob.events_of("group_message_received"), "early 20"));
    EXPECT_EQ(mentions(bob.events_of("group_message_received"), kText), !disk_full);
  }
}

}  // namespace
}  // namespace velkor::ffi
