/*
 * Pins down the exact text of typing, presence and read receipt notices, each a marker followed by
 * compact JSON with its keys in a fixed order.
 */
#include "delivery/notice_payloads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::delivery {
namespace {

TEST(NoticePayloads, ExactContents) {
  EXPECT_EQ(typing_indicator_content("conv-1", true, 1700000000123),
            R"(__TYPING__{"conversation_id":"conv-1","is_typing":true,"timestamp_ms":1700000000123})");
  // A quote inside the id is escaped, so it can't close the JSON string early.
  EXPECT_EQ(typing_indicator_content("a\"b", false, 0),
            R"(__TYPING__{"conversation_id":"a\"b","is_typing":false,"timestamp_ms":0})");
  EXPECT_EQ(presence_update_content(protocol::PresenceStatus::Online, 5),
            R"(__PRESENCE__{"status":"online","timestamp_ms":5})");
  EXPECT_EQ(presence_update_content(protocol::PresenceStatus::Away, 5),
            R"(__PRESENCE__{"status":"away","timestamp_ms":5})");
  // A negative time is written as it is, neither refused nor raised to zero.
  EXPECT_EQ(presence_update_content(protocol::PresenceStatus::Offline, -1),
            R"(__PRESENCE__{"status":"offline","timestamp_ms":-1})");
  // Ids travel unchanged: not parsed, not de-duplicated.
  const std::vector<std::string> ids = {"not-a-uuid", "same", "same"};
  EXPECT_EQ(read_receipt_content(ids, 7),
            R"(__READ_RECEIPT__{"message_ids":["not-a-uuid","same","same"],"timestamp_ms":7})");
}

}  // namespace
}  // namespace velkor::delivery
