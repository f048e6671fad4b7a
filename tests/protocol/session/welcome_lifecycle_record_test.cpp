#include "protocol/session/welcome_lifecycle_record.h"

#include <gtest/gtest.h>

#include "platform/json/writer.h"

namespace velkor::protocol {
namespace {

core::Message welcome() {
  core::Message m;
  m.sender = "alice";
  m.recipient = "bob";
  m.content = "welcome";
  return m;
}

std::string message_json(const core::Message& message) {
  platform::json::Writer out;
  out.begin_object();
  message.serialize("m", out);
  out.end_object();
  const std::string text = out.take();
  return text.substr(5, text.size() - 6);  // the value of {"m":…}
}

TEST(WelcomeLifecycleRecord, WrittenInMemberOrderWithNullsAndRfc3339Times) {
  WelcomeLifecycleRecord record{.peer_id = "bob",
                                .group_id = "g1",
                                .state = WelcomeLifecycleState::SendAttempted,
                                .attempt = 2,
                                .unreachable_parks = 1,
                                .welcome_message = welcome(),
                                .next_retry_at_ns = 1'700'000'000'500'000'000,
                                .last_reason_code = DeliveryFailureCode::PeerUnreachable,
                                .last_transport_error = "link \"down\"",
                                .created_at_ns = 1'700'000'000'000'000'000,
                                .expires_at_ns = 1'700'086'400'000'000'000};
  EXPECT_EQ(record.to_json(),
            R"({"peer_id":"bob","group_id":"g1","state":"SendAttempted","attempt":2,"unreachable_parks":1,)"
            R"("welcome_message":)" +
                message_json(record.welcome_message) +
                R"(,"next_retry_at":"2023-11-14T22:13:20.500Z","last_reason_code":"PEER_UNREACHABLE",)"
                R"("last_transport_error":"link \"down\"","created_at":"2023-11-14T22:13:20Z",)"
                R"("expires_at":"2023-11-15T22:13:20Z"})");
  record.next_retry_at_ns.reset();
  record.last_reason_code.reset();
  record.last_transport_error.reset();
  const std::string bare = record.to_json();
  EXPECT_NE(bare.find(R"("next_retry_at":null,"last_reason_code":null,"last_transport_error":null,)"),
            std::string::npos);
}

TEST(WelcomeLifecycleRecord, StateNames) {
  const std::vector<std::pair<WelcomeLifecycleState, std::string_view>> names = {
      {WelcomeLifecycleState::Created, "Created"}, {WelcomeLifecycleState::SendAttempted, "SendAttempted"},
      {WelcomeLifecycleState::Sent, "Sent"},       {WelcomeLifecycleState::Failed, "Failed"},
      {WelcomeLifecycleState::Expired, "Expired"}};
  for (auto [state, name] : names) EXPECT_EQ(state_name(state), name);
}

}  // namespace
}  // namespace velkor::protocol
