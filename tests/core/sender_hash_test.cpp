// The sender part of a seen key: its value is stored with every seen id, so
// it must come out the same in every build; its text form reads back only
// as written; the memo answers what the hash itself would.
#include "core/sender_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sender_hash_memo.h"

namespace velkor::core {
namespace {

TEST(SenderHash, TheFirstSixteenBytesOfTheUserIdsSha256) {
  EXPECT_EQ(SenderHash::of("alice").to_hex(), "2bd806c97f0e00af1a1fc3328fa763a9");
  EXPECT_EQ(SenderHash::of("").to_hex(), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_FALSE(SenderHash::of("alice").is_any());
  EXPECT_TRUE(SenderHash::any().is_any());
  EXPECT_EQ(SenderHash::from_hex(SenderHash::of("alice").to_hex()), SenderHash::of("alice"));
  EXPECT_EQ(SenderHash::from_hex(std::string(32, '0')), SenderHash::any());
  for (const char* text : {"2bd806c97f0e00af1a1fc3328fa763a", "2bd806c97f0e00af1a1fc3328fa763a90",
                           "2BD806C97F0E00AF1A1FC3328FA763A9", "2bd806c97f0e00af1a1fc3328fa763ag", ""}) {
    EXPECT_FALSE(SenderHash::from_hex(text).has_value()) << text;
  }
}

// More senders than it holds, in turns, again and again, one too long to
// be held among them.
TEST(SenderHashMemo, AnswersWhatTheHashWouldForEverySender) {
  SenderHashMemo memo;
  std::vector<std::string> senders;
  for (std::size_t n = 0; n < SenderHashMemo::kEntries + 2; ++n) senders.push_back("sender-" + std::to_string(n));
  senders.push_back(std::string(SenderHashMemo::kMaxSenderBytes + 1, 'l'));
  senders.push_back(std::string(SenderHashMemo::kMaxSenderBytes, 'l'));
  for (int round = 0; round < 3; ++round) {
    for (const std::string& sender : senders) {
      EXPECT_EQ(memo.of(sender), SenderHash::of(sender)) << sender;
      EXPECT_EQ(memo.of(sender), SenderHash::of(sender)) << sender;  // now held, unless too long
    }
  }
}

}  // namespace
}  // namespace velkor::core
