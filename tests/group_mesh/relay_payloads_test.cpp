// The relay's notice payloads and delivery report: required and optional
// keys, unknown keys, repeated keys and trailing text; and the broadcast
// tracker's oldest entry and due entries.
#include <gtest/gtest.h>

#include "group_mesh/delivery_report.h"
#include "group_mesh/relay_broadcasts.h"
#include "group_mesh/relay_notice_payloads.h"

namespace velkor::group_mesh {
namespace {

// Runs five relay readers over one table of texts, each row naming its reader and whether the text
// should be readable. A separate read checks what a delivery report keeps of a missed member. The
// second test fills a broadcast tracker and asks for its oldest entry and for those whose wait for
// a report is over.
TEST(GroupRelayPayloads, ReadersTable) {
  struct Case {
    std::string_view text;
    // The lambdas below capture nothing, so they convert to plain function pointers, and readers
    // with different result types fit one column.
    bool (*readable)(std::string_view);
    bool expected;
  };
  const auto created = [](std::string_view t) { return GroupCreatedPayload::parse(t).has_value(); };
  const auto message = [](std::string_view t) { return GroupMessageReceivedPayload::parse(t).has_value(); };
  const auto added = [](std::string_view t) { return GroupMemberAddedPayload::parse(t).has_value(); };
  const auto info = [](std::string_view t) { return GroupInfoPayload::parse(t).has_value(); };
  const auto report = [](std::string_view t) { return RelayGroupDeliveryReport::parse(t).has_value(); };
  // The created reader takes no array form. A member's role in the group info may be "Owner", so
  // it is not held to the role words a role change accepts, but joined_at is required. A report
  // may leave out its lists; a list that is present must be an array, and each miss must have a
  // username.
  const Case cases[] = {
      {R"({"group_id":"g","name":"n","v":1})", created, true},
      {R"({"group_id":"g"})", created, false},
      {R"({"group_id":"g","name":"n"} x)", created, false},
      {R"(["g","n"])", created, false},
      {R"({"sender":"s","group_id":"g","content":"c","timestamp":"t","message_id":"m"})", message, true},
      {R"({"sender":"s","group_id":"g","content":"c","message_id":"m"})", message, false},
      {R"({"sender":"s","group_id":"g","content":"c","timestamp":"t","message_id":"m","reply_to_msg":null})", message,
       true},
      {R"({"group_id":"g","user_id":"u","added_by":"a","group_name":"n"})", added, true},
      {R"({"group_id":"g","user_id":"u","user_id":"u","added_by":"a"})", added, false},
      {R"({"group_id":"g","name":"n","created_by":"c","created_at":"t","members":[{"user_id":"u","role":"Owner","joined_at":"j"}]})",
       info, true},
      {R"({"group_id":"g","name":"n","created_by":"c","created_at":"t","members":[{"user_id":"u","role":"r"}]})", info,
       false},
      {R"({"group_id":"g","message_id":"m"})", report, true},
      {R"({"group_id":"g","message_id":"m","missed":[{"username":"u"}],"delivered":["a"],"pushed":[]})", report, true},
      {R"({"group_id":"g","message_id":"m","missed":[{"reason":"r"}]})", report, false},
      {R"({"group_id":"g","message_id":"m","delivered":"a"})", report, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.readable(c.text), c.expected) << c.text;
  auto read = RelayGroupDeliveryReport::parse(R"({"message_id":"m","missed":[{"username":"u"}],"group_id":"g"})");
  ASSERT_TRUE(read.has_value());
  // A miss without a reason still becomes an entry.
  EXPECT_EQ(read->missed, (std::vector<RelayGroupDeliveryMiss>{{"u", ""}}));
}

TEST(GroupRelayPayloads, TheTrackerFindsTheOldestAndTheDue) {
  using platform::time::Instant;
  RelayBroadcasts tracker;
  // Entries are added as b, a, c, with b and c tied at 50, so the results below show the tracker's
  // own order and not the order of insertion.
  tracker["b"].sent_at = Instant{50};
  tracker["a"].sent_at = Instant{70};
  tracker["c"].sent_at = Instant{50};
  EXPECT_EQ(oldest_relay_broadcast(tracker)->first, "b");  // the first visited of the two oldest
  // The bound is inclusive: b and c have waited exactly the full time and are due, while a, sent
  // at 70, is 20 nanoseconds short.
  EXPECT_EQ(relay_broadcasts_due(tracker, Instant{50 + kRelayBroadcastReportWaitNanos}),
            (std::vector<std::string>{"b", "c"}));
  // One nanosecond earlier nothing is due.
  EXPECT_EQ(relay_broadcasts_due(tracker, Instant{49 + kRelayBroadcastReportWaitNanos}), std::vector<std::string>{});
}

}  // namespace
}  // namespace velkor::group_mesh
