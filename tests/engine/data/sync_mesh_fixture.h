// Engines with MLS and the data layer on the test mesh, for the document
// sync tests: devices meet over Wi-Fi Direct (key packages and adverts go
// both ways, sessions confirm), and the log lines of document sync are
// read back per space.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data_sync/data_sync.h"
#include "datastore/data_store.h"
#include "engine/mls/mls_mesh_support.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "platform/log/log.h"

namespace velkor::engine::testing {

class SyncMeshTest : public ::testing::Test {
 protected:
  std::string add_device() {
    stores_.push_back(std::make_unique<MlsStores>());
    const MlsStores& stores = *stores_.back();
    const std::string address = identity_address(stores);
    EngineConfig config = mls_mesh_config(address);
    config.protocol.data_layer_enabled = true;
    MeshNode& added = mesh.add_node(address, std::move(config));
    EXPECT_TRUE(added.engine->initialize_mls(stores.secure, stores.state).has_value());
    return address;
  }

  // Links the two and lets `a` discover `b`, then ticks until the session
  // is confirmed on both sides.
  void meet(const std::string& a, const std::string& b) {
    mesh.link_wifi(a, b);
    engine(a).handle_neighbor_discovered(b, protocol::TransportType::WifiDirect);
    mesh.settle();
    mesh.tick_all(5'000);
    ASSERT_TRUE(engine(a).session_layer().confirmed_sessions.contains(b));
  }

  Velkor& engine(std::string_view user) { return *mesh.node(user).engine; }
  datastore::DataStore& data(std::string_view user) { return engine(user).data_store(); }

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
  TestMesh mesh;

 private:
  std::vector<std::unique_ptr<MlsStores>> stores_;
};

}  // namespace velkor::engine::testing
