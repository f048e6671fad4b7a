/*
 * Checks an engine's block list through the result a call returns, the events it raises, the log
 * lines it writes and the storage calls it makes. A new id raises one event and stores one record,
 * and a repeat succeeds without either. An invalid or surplus id leaves nothing behind, while a
 * failed store returns an error yet keeps the user blocked. The tests that look at storage run on
 * an engine over a store that records its calls as text. Each test builds its own engine, so no
 * blocked id carries over.
 */
#include <gtest/gtest.h>

#include "../outbound_fixture.h"
#include "../storage/engine_storage_fixture.h"

namespace velkor::engine {
namespace {

using testing::count_logs;
using testing::OutboundFixture;
using testing::StoredEngine;

TEST(BlockedUsers, RefusalsAreInvalidConfigAndChangeNothing) {
  OutboundFixture f;
  struct Case {
    std::string user_id;
    std::string error;
  };
  const Case cases[] = {
      {"", "Invalid configuration: Invalid user ID: User ID cannot be empty"},
      {"a/b", ""},  // the identifier rules' own text follows the prefix
      {"alice", "Invalid configuration: Cannot block own user ID"},
  };
  for (const Case& c : cases) {
    const auto refused = f.engine->block_user(c.user_id);
    ASSERT_FALSE(refused.has_value()) << c.user_id;
    EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::InvalidConfig);
    if (c.error.empty()) {
      EXPECT_TRUE(refused.error().display().starts_with("Invalid configuration: Invalid user ID: "));
    } else {
      EXPECT_EQ(refused.error().display(), c.error);
    }
  }
  // Unblocking checks the id too: an empty one is an error, not the quiet success that a valid but
  // unblocked id gets.
  EXPECT_FALSE(f.engine->unblock_user("").has_value());
  EXPECT_TRUE(f.engine->blocked_users().empty());
  EXPECT_EQ(f.count("protocol.user.blocked"), 0U);
}

TEST(BlockedUsers, BlockingTwiceAndUnblockingTheUnblockedAreQuietNoOps) {
  OutboundFixture f;
  platform::log::ScopedCapture capture;
  ASSERT_TRUE(f.engine->block_user("bob").has_value());
  ASSERT_TRUE(f.engine->block_user("bob").has_value());
  EXPECT_EQ(f.count("protocol.user.blocked"), 1U);
  EXPECT_EQ(count_logs(capture.sink(), "User blocked"), 1U);
  EXPECT_EQ(count_logs(capture.sink(), "User already blocked"), 1U);
  EXPECT_TRUE(f.engine->is_user_blocked("bob"));
  // Ids match with no case folding, so "Bob" is a different user from "bob".
  EXPECT_FALSE(f.engine->is_user_blocked("Bob"));

  ASSERT_TRUE(f.engine->unblock_user("carol").has_value());
  EXPECT_EQ(count_logs(capture.sink(), "User was not blocked"), 1U);
  EXPECT_EQ(f.count("protocol.user.unblocked"), 0U);

  ASSERT_TRUE(f.engine->unblock_user("bob").has_value());
  EXPECT_FALSE(f.engine->is_user_blocked("bob"));
  EXPECT_EQ(f.count("protocol.user.unblocked"), 1U);
  EXPECT_EQ(count_logs(capture.sink(), "User unblocked"), 1U);
  const auto* event = f.first<ProtocolEvent::UserUnblocked>();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->user_id, "bob");
}

TEST(BlockedUsers, TheSetHoldsAtMostTenThousandIds) {
  OutboundFixture f;
  for (std::size_t i = 0; i < kMaxBlockedUsers; ++i) ASSERT_TRUE(f.engine->block_user("u" + std::to_string(i)));
  const auto full = f.engine->block_user("one-more");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().display(), "Invalid configuration: Blocked users limit reached (10000)");
  // A repeat adds nothing to the set, so it must pass even when the set is full. With u0 to u9999
  // inside, "one-more" is refused but u42 succeeds; testing the limit before membership would
  // refuse both.
  EXPECT_TRUE(f.engine->block_user("u42").has_value());  // already among them
  EXPECT_EQ(f.engine->blocked_users().size(), kMaxBlockedUsers);
}

TEST(BlockedUsers, ListingIsInByteOrder) {
  OutboundFixture f;
  for (const char* id : {"zoe", "bob", "Zed", "\xC3\xA9mile", "Bob"}) ASSERT_TRUE(f.engine->block_user(id));
  // Bytes compare as unsigned values: 'B' is 0x42, 'Z' 0x5A, 'b' 0x62, 'z' 0x7A and the first
  // UTF-8 byte of the accented letter 0xC3, so that name comes last. A signed or locale-aware
  // comparison would order the list differently.
  EXPECT_EQ(f.engine->blocked_users(), (std::vector<std::string>{"Bob", "Zed", "bob", "zoe", "\xC3\xA9mile"}));
}

TEST(BlockedUsers, EachBlockedIdIsOneStoredRecord) {
  StoredEngine stored;
  ASSERT_TRUE(stored.engine().block_user("bob").has_value());
  ASSERT_TRUE(stored.engine().block_user("bob").has_value());
  ASSERT_TRUE(stored.engine().unblock_user("carol").has_value());
  ASSERT_TRUE(stored.engine().unblock_user("bob").has_value());
  std::vector<std::string> calls = stored.state->call_texts();
  std::erase_if(calls, [](const std::string& call) { return call.find("blocked_users") == std::string::npos; });
  // Four calls leave two storage operations: the second block of bob and the unblock of carol
  // change nothing and so never reach the store.
  EXPECT_EQ(calls, (std::vector<std::string>{"store blocked_users/bob", "delete blocked_users/bob"}));
}

TEST(BlockedUsers, AStorageFailureIsReportedKeepsTheUserBlockedAndARetryStoresIt) {
  auto inner = std::make_shared<protocol::testing::MemoryStateStorage>();
  // The wrapper fails the store made by the first block call and passes the retry on to the inner
  // storage, whose call list therefore shows one store.
  auto failing = std::make_shared<protocol::testing::FaultInjectingStorage>(
      inner, protocol::testing::StorageOp::Store, 1, protocol::StateStoreError::store_failed("disk full"));
  StoredEngine stored(failing);
  platform::log::ScopedCapture capture;
  const auto refused = stored.engine().block_user("bob");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::Internal);
  EXPECT_NE(refused.error().display().find("Failed to persist blocked user bob"), std::string::npos);
  // The block holds in memory although its record was not written, and its event has already been
  // raised.
  EXPECT_TRUE(stored.engine().is_user_blocked("bob"));
  EXPECT_EQ(count_logs(capture.sink(), "Failed to persist blocked user"), 1U);
  EXPECT_EQ(testing::count_events(*stored.fixture.events, "protocol.user.blocked"), 1U);

  // Bob is already in the set, yet this call must still write the missing record, so membership
  // alone cannot decide that there is nothing to do.
  ASSERT_TRUE(stored.engine().block_user("bob").has_value());  // stored this time
  ASSERT_TRUE(stored.engine().block_user("bob").has_value());  // nothing left to store
  std::vector<std::string> calls = inner->call_texts();
  std::erase_if(calls, [](const std::string& call) { return call.find("blocked_users") == std::string::npos; });
  EXPECT_EQ(calls, std::vector<std::string>{"store blocked_users/bob"});
  EXPECT_EQ(testing::count_events(*stored.fixture.events, "protocol.user.blocked"), 1U);
}

}  // namespace
}  // namespace velkor::engine
