/*
 * Checks how relay_operation_of() turns a message into a named operation plus payload, or into
 * nothing. The result depends on the local user, the sender, the recipient, the hop count and the
 * marker that opens the content.
 */
#include <gtest/gtest.h>

#include "protocol/relay_operation.h"

namespace velkor::protocol {
namespace {

// Zero hops stands for a message that has not been relayed yet, which the accepted rows need.
core::Message message(std::string sender, std::string recipient, std::string content, std::uint8_t hops = 0) {
  core::Message m = core::Message::build(core::Message::builder(std::move(sender), std::move(recipient), "chat"));
  m.content = std::move(content);
  m.hop_count = hops;
  return m;
}

TEST(RelayOperation, OnlyTheLocalUsersOwnGroupControlsQualify) {
  struct Case {
    core::Message message;
    std::optional<RelayOperation> expected;
  };
  // The marker picks the name and the rest becomes the payload unparsed: "__GRP_RELAY_BCAST__[1]"
  // gives "[1]", and the bare marker still qualifies with an empty payload. Register and broadcast
  // must be addressed to the sender, while leave may go to someone else.
  const Case cases[] = {
      {message("alice", "bob", "__GRP_MLS_LEAVE__{\"g\":1}"), RelayOperation{"group_mls_leave", "{\"g\":1}"}},
      {message("alice", "alice", "__GRP_RELAY_REG__{}"), RelayOperation{"group_relay_register", "{}"}},
      {message("alice", "alice", "__GRP_RELAY_BCAST__[1]"), RelayOperation{"group_relay_broadcast", "[1]"}},
      {message("alice", "alice", "__GRP_RELAY_BCAST__"), RelayOperation{"group_relay_broadcast", ""}},
      {message("alice", "bob", "__GRP_RELAY_REG__{}"), std::nullopt},  // not to itself
      {message("alice", "bob", "__GRP_RELAY_BCAST__[1]"), std::nullopt},
      {message("bob", "alice", "__GRP_MLS_LEAVE__{}"), std::nullopt},        // someone else's
      {message("alice", "bob", "__GRP_MLS_LEAVE__{}", 1), std::nullopt},     // relayed here
      {message("alice", "alice", "hello __GRP_RELAY_REG__"), std::nullopt},  // prefix only at the start
      {message("alice", "bob", "hello"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relay_operation_of("alice", c.message), c.expected) << c.message.content;
  }
}

}  // namespace
}  // namespace velkor::protocol
