// The session-state restore over a real one-to-one session: a confirmed
// record stays confirmed, a missing or undecodable one is stored again as
// Pending with its transition line, and a record that cannot be read stays
// where it is with the session unconfirmed.
#include <gtest/gtest.h>

#include "engine/mls/mls_mesh_support.h"
#include "engine/sessions/session_layer_state.h"
#include "platform/log/log.h"
#include "protocol/session/session_state.h"

namespace velkor::engine::testing {
namespace {

// The placeholder keeps a field that was never logged distinct from one logged with an empty
// value.
std::string field_value(const platform::log::Record& record, std::string_view name) {
  for (const auto& field : record.fields) {
    if (field.name == name) return field.value;
  }
  return "<absent>";
}

// "message previous->new source" for each session line, in order.
std::vector<std::string> session_lines(const std::vector<platform::log::Record>& records) {
  std::vector<std::string> lines;
  for (const auto& record : records) {
    if (record.message != "session_state_restored" && record.message != "session_state_transition") continue;
    lines.push_back(record.message + " " + field_value(record, "previous_state") + "->" +
                    field_value(record, "new_state") + " " + field_value(record, "source_event"));
  }
  return lines;
}

class SessionStateRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = add(stores_a, true);
    bob = add(stores_b, false);
    mesh.link_wifi(alice, bob);
    // Bob's automatic key exchange is off, so his key package is sent explicitly. The session is
    // checked only after the mesh has settled, and each test starts with bob confirmed on alice's
    // side.
    ASSERT_TRUE(mesh.node(bob).engine->send_key_package(alice, false).has_value());
    mesh.settle();
    ASSERT_TRUE(engine().session_layer().confirmed_sessions.contains(bob));
  }
  // The stores stay members of the fixture, so a test can change alice's records behind her
  // running engine.
  std::string add(MlsStores& stores, bool auto_key_exchange) {
    const std::string address = identity_address(stores);
    EngineConfig config = mls_mesh_config(address);
    config.protocol.encryption.auto_key_exchange = auto_key_exchange;
    config.protocol.encryption.auto_establish_sessions = true;
    MeshNode& node = mesh.add_node(address, std::move(config));
    EXPECT_TRUE(node.engine->initialize_mls(stores.secure, stores.state).has_value());
    return node.user_id;
  }
  Velkor& engine() { return *mesh.node(alice).engine; }
  // Clearing the sink first limits the returned lines to this one restore, and each call starts
  // with a new delete budget.
  std::vector<std::string> restore(platform::log::CaptureSink& sink) {
    sink.clear();
    protocol::LaunchDeleteBudget pool;
    EXPECT_TRUE(engine().restore_session_states(pool, engine().mls_manager()).has_value());
    return session_lines(sink.records());
  }

  TestMesh mesh;
  MlsStores stores_a;
  MlsStores stores_b;
  std::string alice;
  std::string bob;
};

TEST_F(SessionStateRestoreTest, ConfirmedMissingUndecodableAndUnreadableRecords) {
  platform::log::ScopedCapture capture;
  // The line reports Pending as the previous state although bob was already among the confirmed
  // sessions when the restore ran.
  EXPECT_EQ(restore(capture.sink()),
            std::vector<std::string>{"session_state_restored Pending->Confirmed initialize_mls"});
  EXPECT_TRUE(engine().session_layer().confirmed_sessions.contains(bob));

  // A missing record and an undecodable one must leave the same two lines: first the new Pending
  // record, then its restore.
  const std::vector<std::string> bootstrapped = {
      "session_state_transition Absent->Pending initialize_mls_missing_state_migration",
      "session_state_restored Pending->Pending initialize_mls"};
  // Only the state record goes; the session itself remains. The restore must then take bob out of
  // the confirmed set, so what was confirmed in memory does not outlive its record.
  stores_a.state->delete_record(protocol::kSessionStateCategory, bob);
  EXPECT_EQ(restore(capture.sink()), bootstrapped);
  EXPECT_FALSE(engine().session_layer().confirmed_sessions.contains(bob));
  EXPECT_EQ(as_text(*stores_a.state->find(protocol::kSessionStateCategory, bob)), "\"Pending\"");

  // The bytes read as the number 42, while a valid record is a quoted state name such as
  // "Pending". The record exists but does not decode, and the restore has to overwrite it.
  stores_a.state->put(protocol::kSessionStateCategory, bob, Bytes{'4', '2'});
  EXPECT_EQ(restore(capture.sink()), bootstrapped);
  EXPECT_EQ(as_text(*stores_a.state->find(protocol::kSessionStateCategory, bob)), "\"Pending\"");
  const auto records = capture.sink().records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const platform::log::Record& r) {
    return r.message == "Dropping a protocol-state record whose bytes are not the type its category holds";
  }));

  // A record that cannot be read is left alone and the session counts as unconfirmed.
  (void)engine().persist_session_state(bob, protocol::SessionState::Confirmed, "test");
  stores_a.state->missing_as_not_found = false;
  // The failing storage wraps the same state store, so the engine's load fails while the test can
  // still read the record directly.
  auto failing = std::make_shared<protocol::testing::FaultInjectingStorage>(
      stores_a.state, protocol::testing::StorageOp::Load, 1, protocol::StateStoreError::load_failed("io"));
  engine().attach_storages(stores_a.secure, failing, protocol::SecureStorageKind::Host);
  // No session line at all: a failed load must not be taken for a missing record, which would have
  // logged the Absent->Pending transition and replaced Confirmed.
  EXPECT_TRUE(restore(capture.sink()).empty());
  EXPECT_FALSE(engine().session_layer().confirmed_sessions.contains(bob));
  EXPECT_EQ(as_text(*stores_a.state->find(protocol::kSessionStateCategory, bob)), "\"Confirmed\"");
  const auto unreadable = capture.sink().records();
  EXPECT_TRUE(std::any_of(unreadable.begin(), unreadable.end(), [](const platform::log::Record& r) {
    return r.message ==
           "Session state could not be read this session; leaving the record in place and treating the session as "
           "unconfirmed";
  }));
}

}  // namespace
}  // namespace velkor::engine::testing
