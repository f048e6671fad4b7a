// What the engine tells a link of each message it took from it: taken when
// it received the message or knew it as a duplicate, not when it refused
// it, relayed it or settled an acknowledgement with it. A link that keeps
// what it received for its resends keeps only what was taken.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/outbound_fixture.h"

namespace velkor::engine::testing {
namespace {

using protocol::TransportType;

EngineConfig withholding_config() {
  EngineConfig config = valid_config();
  config.protocol.encryption.decrypt_failure_recovery = true;
  return config;
}

core::Message frame(std::string sender, std::string recipient, std::string content) {
  return core::Message::build(
      core::Message::builder(std::move(sender), std::move(recipient), "chat").content(std::move(content)));
}

TEST(LinkVerdicts, TheLinkHearsWhetherTheEngineTookEachMessage) {
  OutboundFixture f(withholding_config());
  const auto ble = f.add_link(TransportType::Ble, {"bob"});
  f.start();
  ASSERT_TRUE(f.engine->block_user("mallory"));
  const core::Message text = frame("bob", "alice", "hello");
  core::Message ack = frame("bob", "alice", "");
  ack.metadata["ack_for"] = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const core::Message unopened = frame("bob", "alice", "__MLS_ENC__not an envelope");
  const core::Message refused_again = unopened;
  const struct {
    const char* name;
    core::Message message;
    bool taken;
  } cases[] = {
      {"a text received", text, true},
      {"the same text again, a duplicate", text, true},
      {"a text for another node", frame("bob", "carol", "pass it on"), false},
      {"a frame forging this node as its sender", frame("alice", "carol", "forged"), false},
      {"an acknowledgement", ack, false},
      {"a sealed text that does not open", unopened, false},
      {"the same again, judged afresh", refused_again, false},
      {"a text of a blocked sender", frame("mallory", "alice", "let me in"), false},
  };
  for (const auto& c : cases) ble->inbox.push_back(c.message);
  while (f.engine->receive_message_core()) {
  }
  ASSERT_EQ(ble->verdicts.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(ble->verdicts[i], std::pair(cases[i].message.id, cases[i].taken));
  }
}

}  // namespace
}  // namespace velkor::engine::testing
