// The run-state table the engine and its host-API object both follow:
// every transition call in every state, its refusal text and the state
// after it, and the calls that bring an object to a state. Header-only
// test helper.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "protocol/shared_state.h"

namespace velkor::test_support {

// The numeric values index the name table in LifecycleRow::name, so the order here and the order
// there must change together.
enum class LifecycleCall : std::uint8_t { Start, Stop, Pause, Resume, Process };

// One call made in one state. For a refused call `to` equals `from`, since a refusal must leave
// the state as it was.
struct LifecycleRow {
  LifecycleCall call;
  protocol::LifecycleState from;
  const char* refusal;  // nullptr: accepted
  protocol::LifecycleState to;

  std::string name() const {
    // The texts stand in enum order: Pause has the value 2 and so picks "pause". The state is
    // printed as its number.
    constexpr const char* kCalls[] = {"start", "stop", "pause", "resume", "process"};
    return std::string(kCalls[static_cast<int>(call)]) + " from state " + std::to_string(static_cast<int>(from));
  }
};

inline constexpr const char* kNotPaused = "Invalid configuration: Protocol is not paused";

// Five calls in three states give fifteen rows, one for each pair. Stop is accepted even when
// already stopped, Start is refused while paused because Resume is the way back, and Process
// leaves each state unchanged.
inline constexpr LifecycleRow kLifecycleTable[] = {
    {LifecycleCall::Start, protocol::LifecycleState::Stopped, nullptr, protocol::LifecycleState::Running},
    {LifecycleCall::Start, protocol::LifecycleState::Running, "Protocol already started",
     protocol::LifecycleState::Running},
    {LifecycleCall::Start, protocol::LifecycleState::Paused, "Protocol already started",
     protocol::LifecycleState::Paused},
    {LifecycleCall::Stop, protocol::LifecycleState::Stopped, nullptr, protocol::LifecycleState::Stopped},
    {LifecycleCall::Stop, protocol::LifecycleState::Running, nullptr, protocol::LifecycleState::Stopped},
    {LifecycleCall::Stop, protocol::LifecycleState::Paused, nullptr, protocol::LifecycleState::Stopped},
    {LifecycleCall::Pause, protocol::LifecycleState::Stopped, "Protocol not started",
     protocol::LifecycleState::Stopped},
    {LifecycleCall::Pause, protocol::LifecycleState::Running, nullptr, protocol::LifecycleState::Paused},
    {LifecycleCall::Pause, protocol::LifecycleState::Paused, "Protocol not started", protocol::LifecycleState::Paused},
    {LifecycleCall::Resume, protocol::LifecycleState::Stopped, kNotPaused, protocol::LifecycleState::Stopped},
    {LifecycleCall::Resume, protocol::LifecycleState::Running, kNotPaused, protocol::LifecycleState::Running},
    {LifecycleCall::Resume, protocol::LifecycleState::Paused, nullptr, protocol::LifecycleState::Running},
    {LifecycleCall::Process, protocol::LifecycleState::Stopped, nullptr, protocol::LifecycleState::Stopped},
    {LifecycleCall::Process, protocol::LifecycleState::Running, nullptr, protocol::LifecycleState::Running},
    {LifecycleCall::Process, protocol::LifecycleState::Paused, nullptr, protocol::LifecycleState::Paused},
};

// `object` has start, stop, pause, resume and process.
template <typename Object>
auto invoke_lifecycle_call(Object& object, LifecycleCall call) {
  // The return type is deduced, so all five methods of an object must return the same type.
  // Process leaves the switch and uses the final return, which means each path ends in a return.
  switch (call) {
    case LifecycleCall::Start:
      return object.start();
    case LifecycleCall::Stop:
      return object.stop();
    case LifecycleCall::Pause:
      return object.pause();
    case LifecycleCall::Resume:
      return object.resume();
    case LifecycleCall::Process:
      break;
  }
  return object.process();
}

// From a new (stopped) object.
template <typename Object>
void bring_to(Object& object, protocol::LifecycleState state) {
  // ASSERT_TRUE returns only from this function, which must therefore return void. After a failure
  // the caller carries on unless it checks for a fatal failure itself.
  if (state != protocol::LifecycleState::Stopped) {
    ASSERT_TRUE(object.start().has_value());
  }
  // Pause is accepted only from Running, so this step relies on the start above having been made
  // first.
  if (state == protocol::LifecycleState::Paused) {
    ASSERT_TRUE(object.pause().has_value());
  }
}

}  // namespace velkor::test_support
