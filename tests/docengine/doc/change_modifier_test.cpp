/*
 * Checks that pre-commit subscribers can amend a change's message and timestamp through one
 * ChangeModifier shared by the payload, and that a fresh modifier reports neither. The callbacks
 * see a const payload but write through its pointer, and the test reads the collected changes once
 * emit has returned.
 */
#include "docengine/doc/change_modifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "docengine/doc/subscriber_set.h"

namespace velkor::docengine {
namespace {

// The pre-commit list: one key, subscribers that stay registered while
// they answer true.
using PreCommitCallback = std::function<bool(const PreCommitPayload&)>;
using PreCommitSubscribers = SubscriberSet<std::monostate, PreCommitCallback, PreCommitPayload>;

TEST(ChangeModifier, SubscribersAmendTheChangeThroughTheSharedRecord) {
  PreCommitSubscribers subscribers;
  subscribers.insert({}, [](const PreCommitPayload& payload) {
    payload.modifier->set_message("from " + payload.origin);
    return true;
  });
  subscribers.insert({}, [](const PreCommitPayload& payload) {
    // Derived from the metadata in the payload, so the 100 set below must be in place before emit;
    // the recorded result is 90.
    payload.modifier->set_timestamp(payload.change_meta.timestamp - 10);
    return true;
  });

  PreCommitPayload payload{ChangeMeta{}, "sync", std::make_shared<ChangeModifier>()};
  payload.change_meta.timestamp = 100;
  ASSERT_TRUE(subscribers.emit({}, [&](PreCommitCallback& callback) { return callback(payload); }).has_value());

  const ChangeModifier::Changes changes = payload.modifier->changes();
  ASSERT_NE(changes.message, nullptr);
  EXPECT_EQ(*changes.message, "from sync");
  EXPECT_EQ(changes.timestamp, 90);
}

TEST(ChangeModifier, StartsWithNothingChanged) {
  ChangeModifier modifier;
  EXPECT_EQ(modifier.changes().message, nullptr);
  EXPECT_FALSE(modifier.changes().timestamp.has_value());
}

}  // namespace
}  // namespace velkor::docengine
