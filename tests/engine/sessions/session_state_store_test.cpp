// The stored session states: the JSON string values under "session_states",
// the confirmation log line, and the errors of each road.
#include <gtest/gtest.h>

#include "../storage/engine_storage_fixture.h"
#include "platform/log/log.h"
#include "protocol/session/session_state.h"

namespace velkor::engine {
namespace {

using protocol::SessionState;
using protocol::StateStoreError;
using protocol::testing::FaultInjectingStorage;
using protocol::testing::MemoryStateStorage;
using protocol::testing::StorageOp;
using testing::EngineFixture;
using testing::StoredEngine;

// Takes one peer's session state through persist, load and clear, with storage that is absent,
// working, holding a bad value or failing. A missing record loads as an empty optional, while an
// unreadable one is an error, so the two cannot be confused. Without storage there is nothing to
// find or remove, so load and clear succeed, but persist must fail, since its caller would
// otherwise take the state as kept.
TEST(SessionStateStore, WithoutStorageOnlyPersistingFails) {
  EngineFixture fixture;
  Velkor& engine = *fixture.engine;
  auto persisted = engine.persist_session_state("bob", SessionState::Pending, "session_created_local");
  ASSERT_FALSE(persisted);
  EXPECT_EQ(persisted.error().kind(), ProtocolError::Kind::MlsNotInitialized);
  EXPECT_EQ(engine.load_session_state("bob"), std::nullopt);
  EXPECT_TRUE(engine.clear_session_state("bob"));
}

TEST(SessionStateStore, StoresTheNameAsAJsonStringAndLogsOnlyConfirmation) {
  StoredEngine stored;
  Velkor& engine = stored.engine();
  platform::log::ScopedCapture logs;
  EXPECT_EQ(engine.load_session_state("bob"), std::nullopt);
  ASSERT_TRUE(engine.persist_session_state("bob", SessionState::Pending, "session_created_local"));
  // The quotes are part of the stored bytes. Comparing the raw text pins the format, which a round
  // trip through load would not.
  EXPECT_EQ(as_text(*stored.state->find("session_states", "bob")), "\"Pending\"");
  EXPECT_EQ(engine.load_session_state("bob"), SessionState::Pending);
  // Neither the empty load nor storing Pending writes a log line, so the single record counted
  // below belongs to the confirmation.
  EXPECT_TRUE(logs.sink().records().empty());

  ASSERT_TRUE(engine.persist_session_state("bob", SessionState::Confirmed, "confirmation_ack_received"));
  EXPECT_EQ(as_text(*stored.state->find("session_states", "bob")), "\"Confirmed\"");
  EXPECT_EQ(engine.load_session_state("bob"), SessionState::Confirmed);
  const auto records = logs.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].message, "confirmation_persisted");
  // The previous state is not passed in by the caller: it is the Pending stored a few lines above.
  // The order of the fields is checked too.
  const std::vector<platform::log::Field> expected = {
      {"event", "confirmation_persisted"}, {"session_or_group_id", "bob"},  {"previous_state", "Pending"},
      {"new_state", "Confirmed"},          {"source_event", "confirmation_ack_received"}};
  // Equal sizes are required first, so the loop cannot index past the end of the logged fields.
  ASSERT_EQ(records[0].fields.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(records[0].fields[i].name, expected[i].name);
    EXPECT_EQ(records[0].fields[i].value, expected[i].value);
  }
  ASSERT_TRUE(engine.clear_session_state("bob"));
  EXPECT_EQ(engine.load_session_state("bob"), std::nullopt);
}

TEST(SessionStateStore, AnUnreadableValueIsAnErrorOnLoad) {
  StoredEngine stored;
  Velkor& engine = stored.engine();
  // Written past persist_session_state. The value is well-formed JSON, so it is the unknown name
  // that fails and not the parsing of the string.
  ASSERT_TRUE(engine.store_protocol_state("session_states", "bob", as_bytes("\"Absent\"")));
  auto loaded = engine.load_session_state("bob");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ProtocolError::Kind::Internal);
  // The message names both the peer and the rejected value, which is enough to find the bad
  // record.
  EXPECT_NE(loaded.error().display().find("Failed to deserialize session state for bob: unknown variant `Absent`"),
            std::string::npos);
}

TEST(SessionStateStore, StorageFailuresNameThePeer) {
  auto inner = std::make_shared<MemoryStateStorage>();
  // Armed with a count of 0, so nothing fails until the loop rearms it.
  auto failing = std::make_shared<FaultInjectingStorage>(inner, StorageOp::Store, 0, StateStoreError::store_failed("x"));
  StoredEngine stored(failing);
  Velkor& engine = stored.engine();
  struct Case {
    StorageOp op;
    std::string text;
  };
  for (const Case& c : {Case{StorageOp::Store, "Failed to persist session state for bob: "},
                        Case{StorageOp::Delete, "Failed to clear session state for bob: "}}) {
    // Each round arms the fault for the first operation of its own kind, so the store failure of
    // the first round does not reach into the second.
    failing->rearm(c.op, 1, StateStoreError::store_failed("disk"));
    auto failed = c.op == StorageOp::Store ? engine.persist_session_state("bob", SessionState::Pending, "x")
                                           : engine.clear_session_state("bob");
    ASSERT_FALSE(failed) << c.text;
    EXPECT_EQ(failed.error().kind(), ProtocolError::Kind::Internal);
    // Only the beginning of the message is compared, since the storage error's own text follows
    // the colon.
    EXPECT_NE(failed.error().display().find(c.text), std::string::npos) << failed.error().display();
  }
}

}  // namespace
}  // namespace velkor::engine
