// An engine with protocol-state storage on a manual clock, and a Welcome
// lifecycle for bob that tests put into the state they need.
#pragma once

#include <gtest/gtest.h>

#include "../storage/engine_storage_fixture.h"
#include "engine/sessions/session_layer_state.h"
#include "platform/log/log.h"
#include "protocol/session/welcome_lifecycle_record.h"

namespace velkor::engine::testing {

// Unix time in nanoseconds. It is a whole number of seconds, so conversions to milliseconds in the
// tests leave no remainder at the start time.
inline constexpr std::int64_t kWelcomeStartNanos = 1'700'000'000'000'000'000;
inline constexpr std::int64_t kWelcomeSecNanos = 1'000'000'000;

// Sets no id; tests that look a frame up by id assign one themselves.
inline core::Message welcome_frame() {
  core::Message m;
  m.sender = "alice";
  m.recipient = "bob";
  m.app_id = "velkor.test";
  m.content = "__MLS_WELCOME__{}";
  return m;
}

inline std::vector<platform::log::Record> logged(const platform::log::CaptureSink& sink, std::string_view message) {
  std::vector<platform::log::Record> found;
  for (const auto& record : sink.records()) {
    if (record.message == message) found.push_back(record);
  }
  return found;
}

inline std::string field_of(const platform::log::Record& record, std::string_view name) {
  for (const auto& f : record.fields) {
    if (f.name == name) return f.value;
  }
  // A visible placeholder makes a missing field fail the caller's comparison with a readable
  // value.
  return "<none>";
}

// The engine reference points into stored, so stored has to be declared, and therefore built,
// first. The constructor sets the clock but does not start the engine.
struct WelcomeEngine {
  StoredEngine stored;
  Velkor& engine = stored.engine();

  explicit WelcomeEngine(EngineConfig config = valid_config()) : stored(nullptr, std::move(config)) {
    stored.fixture.clock->set_unix_nanos(kWelcomeStartNanos);
  }
  platform::time::ManualClock& clock() { return *stored.fixture.clock; }
  std::int64_t now() { return clock().now_unix_nanos(); }
  std::vector<ProtocolEvent>& events() { return *stored.fixture.events; }
  // Returns the live map entry, so tests can plant values in it. The lookup is not checked: bob's
  // lifecycle must exist first.
  protocol::WelcomeLifecycleRecord& in_memory(std::string_view peer) {
    return engine.session_layer().welcome_lifecycles.find(peer)->second;
  }
  // Decodes the stored bytes afresh, so equality with in_memory() proves that the engine saved its
  // change.
  protocol::WelcomeLifecycleRecord in_store(std::string_view peer) {
    const Bytes* value = stored.state->find("welcome_lifecycles", peer);
    EXPECT_NE(value, nullptr);
    if (value == nullptr) return {};
    return *protocol::WelcomeLifecycleRecord::from_json(as_text(*value));
  }
  // Creates bob's lifecycle and walks it along `path`.
  void walk(std::initializer_list<protocol::WelcomeState> path) {
    // A failed ASSERT leaves only walk(); the calling test goes on.
    ASSERT_TRUE(engine.create_welcome_lifecycle("bob", "g1", welcome_frame(), "welcome_created"));
    for (auto state : path) ASSERT_TRUE(engine.transition_welcome_lifecycle("bob", state, "test"));
  }
};

}  // namespace velkor::engine::testing
