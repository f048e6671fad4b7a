// A device put back from an older copy of its stores, as a phone restored
// from a backup: its session with a peer is behind the peer's, and the two
// re-key so that texts and document edits cross both ways again.
#include <gtest/gtest.h>

#include <filesystem>

#include "ffi/api/datastore_api.h"
#include "sealed_pair.h"

namespace velkor::ffi {
namespace {

using testing::count_mentioning;
using testing::SealedPair;

// More texts than the peer keeps keys for behind the newest it opened.
constexpr int kTextsAfterTheCopy = 40;

TEST(SealedRestore, AfterARestoreFromAnOlderCopyTextsAndDocumentsCrossBothWays) {
  SealedPair pair({.documents = testing::Documents::Synced});
  const auto arrived = [&](const testing::HostNode& to, const std::string& id) {
    return count_mentioning(to.events_of("message_received"), id) > 0;
  };
  const std::string before = SealedPair::send_text(pair.bob, pair.alice, "before the copy");
  pair.run_until([&] { return arrived(pair.alice, before); }, 30);

  const std::filesystem::path copy = pair.bob.stores->base().string() + "-copy";
  std::filesystem::copy(pair.bob.stores->base(), copy, std::filesystem::copy_options::recursive);
  std::string last;
  for (int i = 0; i < kTextsAfterTheCopy; ++i) {
    last = SealedPair::send_text(pair.bob, pair.alice, "later " + std::to_string(i));
  }
  pair.run_until([&] { return arrived(pair.alice, last); }, 60);
  ASSERT_TRUE(arrived(pair.alice, last));

  // Bob restored, out of range for ten minutes: his text waits with a
  // grown back-off.
  pair.mesh.restart(pair.bob.user_id, [&] {
    std::filesystem::remove_all(pair.bob.stores->base());
    std::filesystem::rename(copy, pair.bob.stores->base());
  });
  const std::string from_bob = SealedPair::send_text(pair.bob, pair.alice, "after the restore");
  pair.run_until([] { return false; }, 600, 10);
  pair.meet();

  const std::string from_alice = SealedPair::send_text(pair.alice, pair.bob, "welcome back");
  DataStoreApi alice_docs(pair.alice.api);
  DataStoreApi bob_docs(pair.bob.api);
  ASSERT_TRUE(alice_docs.counter_increment(pair.bob.user_id, "notes", "alice", 1).has_value());
  ASSERT_TRUE(alice_docs.flush(pair.bob.user_id, "notes").has_value());
  ASSERT_TRUE(bob_docs.counter_increment(pair.alice.user_id, "notes", "bob", 1).has_value());
  ASSERT_TRUE(bob_docs.flush(pair.alice.user_id, "notes").has_value());
  const auto crossed = [&] {
    return arrived(pair.alice, from_bob) && arrived(pair.bob, from_alice) &&
           alice_docs.counter_value(pair.bob.user_id, "notes", "bob").value_or(0) == 1 &&
           bob_docs.counter_value(pair.alice.user_id, "notes", "alice").value_or(0) == 1;
  };
  // Within seconds: once the new session is confirmed, what Bob sealed
  // under the old one goes out without waiting for its back-off.
  pair.run_until(crossed, 5);
  EXPECT_TRUE(arrived(pair.alice, from_bob));
  EXPECT_TRUE(arrived(pair.bob, from_alice));
  EXPECT_EQ(alice_docs.counter_value(pair.bob.user_id, "notes", "bob").value_or(0), 1);
  EXPECT_EQ(bob_docs.counter_value(pair.alice.user_id, "notes", "alice").value_or(0), 1);
  // Alice found Bob's sealing behind her window and re-keyed, once.
  EXPECT_EQ(count_mentioning(pair.alice.events_of("security_warning"), "SESSION_REKEY_TRIGGERED"), 1U);
}

}  // namespace
}  // namespace velkor::ffi
