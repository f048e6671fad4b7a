// Group-mesh devices with the data layer on, for the document sync tests:
// devices meet and confirm their sessions, and the log lines of document
// sync are read back per space.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "data_sync/data_sync.h"
#include "datastore/data_store.h"
#include "engine/groups/group_mesh_fixture.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "platform/log/log.h"

namespace velkor::engine::testing {

class SyncMeshTest : public GroupMeshFixture {
 protected:
  SyncMeshTest() { data_layer_enabled = true; }

  // The two meet, then ticks run until `a` holds a confirmed session.
  void meet_and_confirm(const std::string& a, const std::string& b) {
    meet(a, b);
    mesh.tick_all(5'000);
    ASSERT_TRUE(engine(a).session_layer().confirmed_sessions.contains(b));
  }

  // Alice, Bob and Carol, all three members of Alice's group.
  void three_members() {
    alice = add_device();
    bob = add_device();
    carol = add_device();
    meet_and_confirm(alice, bob);
    meet_and_confirm(alice, carol);
    group = create_group(alice);
    invite(alice, group, bob);
    invite(alice, group, carol);
  }

  datastore::DataStore& data(std::string_view user) { return engine(user).data_store(); }

  // Ticks (past the settle delay) until the links are quiet.
  void run_until_quiet() {
    for (int round = 0; round < 40; ++round) mesh.tick_all(1'000);
  }

  // A document of the space with one stored edit.
  void document(std::string_view user, std::string_view space, std::string_view doc) {
    ASSERT_TRUE(data(user).counter_increment(space, doc, "c", 1).has_value());
    ASSERT_TRUE(data(user).flush_document(space, doc).has_value());
  }

  // The causes of the offers logged for the space, in order.
  std::vector<std::string> offer_causes(std::string_view space) {
    std::vector<std::string> causes;
    for (const auto& record : capture.sink().records()) {
      if (record.message != "Offering document versions") continue;
      std::string record_space;
      std::string cause;
      for (const auto& field : record.fields) {
        if (field.name == "space") record_space = field.value;
        if (field.name == "cause") cause = field.value;
      }
      if (record_space == space) causes.push_back(cause);
    }
    return causes;
  }
  std::size_t logged(std::string_view message) {
    std::size_t count = 0;
    for (const auto& record : capture.sink().records()) count += record.message == message ? 1 : 0;
    return count;
  }

  platform::log::ScopedCapture capture;
};

}  // namespace velkor::engine::testing
