// A one-to-one document space between two engines that seal everything,
// as hosts with the built-in file stores drive them: edits flushed on both
// sides while they are apart merge once they meet again. A flush no link
// takes spends no key of the session, so the session outlives them.
#include <gtest/gtest.h>

#include "ffi/api/datastore_api.h"
#include "sealed_pair.h"

namespace velkor::ffi {
namespace {

using testing::SealedPair;

TEST(SealedDocuments, ReplicasThatFlushedThousandsOfEditsApartMergeWhenTheyMeet) {
  // More flushes than a receiver lets its peer's sender ratchet run ahead.
  constexpr int kFlushes = 1100;
  SealedPair pair({.documents = testing::Documents::Synced});
  DataStoreApi alice(pair.alice.api);
  DataStoreApi bob(pair.bob.api);
  // Each side names the space after its peer.
  const std::string& alice_space = pair.bob.user_id;
  const std::string& bob_space = pair.alice.user_id;
  ASSERT_TRUE(alice.create_doc(alice_space, "notes").has_value());

  pair.go_apart();
  for (int i = 0; i < kFlushes; ++i) {
    ASSERT_TRUE(alice.counter_increment(alice_space, "notes", "alice", 1).has_value());
    ASSERT_TRUE(alice.flush(alice_space, "notes").has_value());
    ASSERT_TRUE(bob.counter_increment(bob_space, "notes", "bob", 1).has_value());
    ASSERT_TRUE(bob.flush(bob_space, "notes").has_value());
  }
  pair.run_until([] { return false; }, 60);

  pair.come_back();
  const auto merged = [&] {
    return alice.counter_value(alice_space, "notes", "bob").value_or(0) == kFlushes &&
           bob.counter_value(bob_space, "notes", "alice").value_or(0) == kFlushes;
  };
  pair.run_until(merged, 600);
  EXPECT_EQ(alice.counter_value(alice_space, "notes", "bob").value_or(0), kFlushes);
  EXPECT_EQ(bob.counter_value(bob_space, "notes", "alice").value_or(0), kFlushes);
  EXPECT_EQ(alice.counter_value(alice_space, "notes", "alice").value_or(0), kFlushes);
}

}  // namespace
}  // namespace velkor::ffi
