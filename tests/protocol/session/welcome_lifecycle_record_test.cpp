/*
 * Checks how the record of a welcome's delivery is written to JSON, read back and moved between
 * states. Times are held as nanoseconds since the epoch and written as RFC 3339 text. The reading
 * tests cover a round trip, array form, shuffled members, left-out members and bad values. The
 * last test compares the move check with a table of legal state pairs. The embedded message is
 * rendered by a helper, so the expected text follows the message's own format.
 */
#include "protocol/session/welcome_lifecycle_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/json/writer.h"

namespace velkor::protocol {
namespace {

core::Message welcome() {
  core::Message m;
  m.sender = "alice";
  m.recipient = "bob";
  m.app_id = "velkor.test";
  m.content = "welcome";
  return m;
}

// Message serialization writes a named member, so it is wrapped in an object and the wrapper is
// cut off again, leaving the bare value that the record's JSON embeds.
std::string message_json(const core::Message& message) {
  platform::json::Writer out;
  out.begin_object();
  message.serialize("m", out);
  out.end_object();
  const std::string text = out.take();
  // The opening brace, quoted name and colon take five characters and the closing brace one, hence
  // the start at 5 and the length reduced by 6.
  return text.substr(5, text.size() - 6);  // the value of {"m":…}
}

TEST(WelcomeLifecycleRecord, WrittenInMemberOrderWithNullsAndRfc3339Times) {
  // The retry time is half a second past a whole second and prints as `.500Z`; the other two are
  // whole seconds and print no fraction.
  WelcomeLifecycleRecord record{.peer_id = "bob",
                                .group_id = "g1",
                                .state = WelcomeState::SendAttempted,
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
  // Cleared optionals stay in the JSON as null members instead of being left out.
  record.next_retry_at_ns.reset();
  record.last_reason_code.reset();
  record.last_transport_error.reset();
  const std::string bare = record.to_json();
  EXPECT_NE(bare.find(R"("next_retry_at":null,"last_reason_code":null,"last_transport_error":null,)"),
            std::string::npos);
}

TEST(WelcomeLifecycleRecord, StateNames) {
  const std::vector<std::pair<WelcomeState, std::string_view>> names = {
      {WelcomeState::Created, "Created"}, {WelcomeState::SendAttempted, "SendAttempted"},
      {WelcomeState::Sent, "Sent"},       {WelcomeState::Failed, "Failed"},
      {WelcomeState::Expired, "Expired"}};
  for (auto [state, name] : names) EXPECT_EQ(state_name(state), name);
}

WelcomeLifecycleRecord full_record() {
  // The creation and expiry times end in a single nanosecond, so a round trip that lost precision
  // would fail the equality. They are 300 seconds apart.
  return WelcomeLifecycleRecord{.peer_id = "bob",
                                .group_id = "g1",
                                .state = WelcomeState::Failed,
                                .attempt = 3,
                                .unreachable_parks = 2,
                                .welcome_message = welcome(),
                                .next_retry_at_ns = 1'700'000'015'250'000'000,
                                .last_reason_code = DeliveryFailureReason::Timeout,
                                .last_transport_error = "send_confirmation_timed_out",
                                .created_at_ns = 1'700'000'000'000'000'001,
                                .expires_at_ns = 1'700'000'300'000'000'001};
}

TEST(WelcomeLifecycleRecord, ReadsBackWhatItWrites) {
  WelcomeLifecycleRecord record = full_record();
  EXPECT_EQ(WelcomeLifecycleRecord::from_json(record.to_json()), record);
  record.next_retry_at_ns.reset();
  record.last_reason_code.reset();
  record.last_transport_error.reset();
  record.state = WelcomeState::Expired;
  EXPECT_EQ(WelcomeLifecycleRecord::from_json(record.to_json()), record);
}

TEST(WelcomeLifecycleRecord, ArrayFormAndAnyMemberOrderReadTheSame) {
  const WelcomeLifecycleRecord record = full_record();
  const std::string m = message_json(record.welcome_message);
  // Eleven values in the written member order, without names. `.25` is read as 250 milliseconds,
  // and nine fraction digits keep single nanoseconds.
  const std::string array = R"(["bob","g1","Failed",3,2,)" + m +
                            R"(,"2023-11-14T22:13:35.25Z","TIMEOUT","send_confirmation_timed_out",)"
                            R"("2023-11-14T22:13:20.000000001Z","2023-11-14T22:18:20.000000001Z"])";
  EXPECT_EQ(WelcomeLifecycleRecord::from_json(array), record);
  // The unknown `extra` member, an array, is skipped, and the order of names plays no part.
  const std::string shuffled = R"({"expires_at":"2023-11-14T22:18:20.000000001Z","extra":[1,2],"attempt":3,)"
                               R"("welcome_message":)" +
                               m +
                               R"(,"state":"Failed","group_id":"g1","peer_id":"bob","unreachable_parks":2,)"
                               R"("last_reason_code":"TIMEOUT","next_retry_at":"2023-11-14T22:13:35.25Z",)"
                               R"("last_transport_error":"send_confirmation_timed_out",)"
                               R"("created_at":"2023-11-14T22:13:20.000000001Z"})";
  EXPECT_EQ(WelcomeLifecycleRecord::from_json(shuffled), record);
}

TEST(WelcomeLifecycleRecord, OptionalMembersDefaultAndRequiredOnesAreChecked) {
  const std::string m = message_json(welcome());
  const std::string head = R"({"peer_id":"bob","group_id":"g1","state":"Created",)";
  const std::string times = R"("created_at":"2023-11-14T22:13:20Z","expires_at":"2023-11-14T22:18:20Z")";
  // Leaves out the park count and the three optional members: the count reads as 0 and the others
  // as absent. Attempt is given because it has no default.
  auto minimal = WelcomeLifecycleRecord::from_json(head + R"("attempt":0,"welcome_message":)" + m + "," + times + "}");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().display();
  EXPECT_EQ(minimal->unreachable_parks, 0U);
  EXPECT_FALSE(minimal->next_retry_at_ns || minimal->last_reason_code || minimal->last_transport_error);
  EXPECT_EQ(minimal->expires_at_ns - minimal->created_at_ns, 300'000'000'000);

  struct Case {
    std::string text;
    std::string error;
  };
  // Each text breaks one rule, so the error names the member or variant at fault.
  const std::vector<Case> cases = {
      {head + R"("welcome_message":)" + m + "," + times + "}", "missing field `attempt`"},
      {head + R"("attempt":0,"welcome_message":)" + m + R"(,"created_at":"2023-11-14T22:13:20Z"})",
       "missing field `expires_at`"},
      {head + R"("attempt":0,"attempt":1,"welcome_message":)" + m + "," + times + "}", "duplicate field `attempt`"},
      {R"({"peer_id":"bob","group_id":"g1","state":"Parked","attempt":0,"welcome_message":)" + m + "," + times + "}",
       "unknown variant `Parked`, expected one of `Created`, `SendAttempted`, `Sent`, `Failed`, `Expired`"},
  };
  for (const auto& c : cases) {
    auto read = WelcomeLifecycleRecord::from_json(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().display(), c.error);
  }
  // A negative attempt, a time that is not a date, an unknown reason code and an array that ends
  // after four values; the exact error text is left open.
  for (const std::string& bad : {head + R"("attempt":-1,"welcome_message":)" + m + "," + times + "}",
                                 head + R"("attempt":0,"welcome_message":)" + m +
                                     R"(,"created_at":"yesterday","expires_at":"2023-11-14T22:18:20Z"})",
                                 head + R"("attempt":0,"welcome_message":)" + m + R"(,"last_reason_code":"LOST",)" +
                                     times + "}",
                                 std::string(R"(["bob","g1","Created",0])")}) {
    EXPECT_FALSE(WelcomeLifecycleRecord::from_json(bad).has_value()) << bad;
  }
}

TEST(WelcomeLifecycleMoves, OnlyTheListedMovesAreLegal) {
  using enum WelcomeState;
  // Expired is final, since no listed move leaves it. A failed welcome may be attempted again, be
  // marked sent or expire, while a sent one can only fail.
  const std::vector<std::pair<WelcomeState, WelcomeState>> legal = {
      {Created, SendAttempted}, {Created, Expired}, {SendAttempted, Sent},   {SendAttempted, Failed},
      {Sent, Failed},           {Failed, SendAttempted}, {Failed, Sent}, {Failed, Expired}};
  // Five states give 25 ordered pairs; without the five equal ones, 20 are checked, of which 8
  // must be legal and 12 refused.
  for (auto from : {Created, SendAttempted, Sent, Failed, Expired}) {
    for (auto to : {Created, SendAttempted, Sent, Failed, Expired}) {
      if (from == to) continue;
      const bool listed = std::ranges::find(legal, std::pair{from, to}) != legal.end();
      EXPECT_EQ(welcome_move_is_legal(from, to), listed) << state_name(from) << " -> " << state_name(to);
    }
  }
}

}  // namespace
}  // namespace velkor::protocol
