// A device put back from an older copy of its stores, as a phone restored
// from a backup: its session with a peer is behind the peer's, and the two
// re-key so that texts and document edits cross both ways again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ffi/api/datastore_api.h"
#include "sealed_pair.h"

namespace velkor::ffi {
namespace {

using testing::count_mentioning;
using testing::HostNode;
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

// A copy of a node's store directories taken while it runs, as a backup
// app takes one, put back over them while the node is down as often as
// asked.
class StoreCopy {
 public:
  explicit StoreCopy(std::filesystem::path stores) : stores_(std::move(stores)) {
    std::filesystem::copy(stores_, kept(), std::filesystem::copy_options::recursive);
  }
  void put_back() const {
    std::filesystem::remove_all(stores_);
    std::filesystem::copy(kept(), stores_, std::filesystem::copy_options::recursive);
  }

 private:
  std::filesystem::path kept() const { return copy_.base() / "stores"; }
  std::filesystem::path stores_;
  test_support::TempRoots copy_;
};

// Alice and Bob sealing texts to each other and sharing a text document
// "notes" (each side's space is named after its peer); Bob's stores can
// be copied and put back.
class RestoredPair {
 public:
  RestoredPair() : pair({.documents = testing::Documents::Synced}) {}

  static bool arrived(const HostNode& to, const std::string& id) {
    return count_mentioning(to.events_of("message_received"), id) > 0;
  }
  // Adds a line to the front of the writer's copy of the document and
  // sends it.
  static void write_line(HostNode& writer, const HostNode& peer, const std::string& line) {
    DataStoreApi docs(writer.api);
    ASSERT_TRUE(docs.text_insert(peer.user_id, "notes", "t", 0, line + "\n").has_value());
    ASSERT_TRUE(docs.flush(peer.user_id, "notes").has_value());
  }
  static std::string notes(const HostNode& reader, const HostNode& peer) {
    return DataStoreApi(reader.api).text_value(peer.user_id, "notes", "t").value_or("");
  }
  // Both copies of the document are the same and hold every line.
  bool converged(const std::vector<std::string>& lines) const {
    const std::string at_alice = notes(pair.alice, pair.bob);
    if (at_alice != notes(pair.bob, pair.alice)) return false;
    return std::ranges::all_of(lines, [&](const std::string& line) { return at_alice.contains(line + "\n"); });
  }
  std::size_t rekeys(const HostNode& node) const {
    return count_mentioning(node.events_of("security_warning"), "SESSION_REKEY_TRIGGERED");
  }

  // Bob restarts over the copy, and the two meet again.
  void restore_bob(const StoreCopy& copy) {
    pair.mesh.restart(pair.bob.user_id, [&] { copy.put_back(); });
    pair.meet();
  }

  // Texts and a line of the document both ways; true when all of it
  // crossed and the documents converged within `seconds`.
  bool talk_both_ways(const std::string& round, std::vector<std::string>& lines, int seconds) {
    const std::string from_bob = SealedPair::send_text(pair.bob, pair.alice, "bob " + round);
    const std::string from_alice = SealedPair::send_text(pair.alice, pair.bob, "alice " + round);
    for (HostNode* writer : {&pair.bob, &pair.alice}) {
      lines.push_back((writer == &pair.bob ? "bob's line " : "alice's line ") + round);
      write_line(*writer, writer == &pair.bob ? pair.alice : pair.bob, lines.back());
    }
    const auto crossed = [&] {
      return arrived(pair.alice, from_bob) && arrived(pair.bob, from_alice) && converged(lines);
    };
    pair.run_until(crossed, seconds);
    // Once each, however often they were sent.
    EXPECT_EQ(count_mentioning(pair.alice.events_of("message_received"), from_bob), 1U) << round;
    EXPECT_EQ(count_mentioning(pair.bob.events_of("message_received"), from_alice), 1U) << round;
    EXPECT_TRUE(converged(lines)) << round << "\nalice: " << notes(pair.alice, pair.bob)
                                  << "\nbob: " << notes(pair.bob, pair.alice);
    return crossed();
  }

  SealedPair pair;
};

// What Bob sent after the copy was taken and Alice opened: session texts,
// and lines of the document (each a sync frame or more).
struct AfterTheCopy {
  int texts = 0;
  int lines = 0;
};

class SealedRestoreTable : public ::testing::TestWithParam<AfterTheCopy> {};

// Alice re-keys once when Bob's first message after the restore meets a
// key she already opened another message with (fewer than her window of
// 32 after the copy) or one behind her window (more), never when Bob's
// sealing is still ahead of hers; the texts and sync frames Bob sealed
// under the old session go out again under the new one.
TEST_P(SealedRestoreTable, TextsAndDocumentsCrossBothWaysWithinSecondsAfterTheRestore) {
  const AfterTheCopy after = GetParam();
  RestoredPair restored;
  SealedPair& pair = restored.pair;
  std::vector<std::string> lines;
  ASSERT_TRUE(restored.talk_both_ways("before the copy", lines, 30));
  pair.run_until([] { return false; }, 3);  // nothing in flight when the copy is taken

  const StoreCopy copy(pair.bob.stores->base());
  std::string last;
  for (int i = 0; i < after.texts; ++i) {
    last = SealedPair::send_text(pair.bob, pair.alice, "later " + std::to_string(i));
  }
  for (int i = 0; i < after.lines; ++i) {
    lines.push_back("bob's line after the copy " + std::to_string(i));
    RestoredPair::write_line(pair.bob, pair.alice, lines.back());
  }
  pair.run_until([&] { return (last.empty() || RestoredPair::arrived(pair.alice, last)) && restored.converged(lines); },
                 60);
  ASSERT_TRUE(last.empty() || RestoredPair::arrived(pair.alice, last));
  ASSERT_TRUE(restored.converged(lines));

  restored.restore_bob(copy);
  EXPECT_TRUE(restored.talk_both_ways("after the restore", lines, 5));
  const bool bob_went_back = after.texts + after.lines > 0;
  EXPECT_EQ(restored.rekeys(pair.alice), bob_went_back ? 1U : 0U);
  EXPECT_EQ(restored.rekeys(pair.bob), 0U);
}

INSTANTIATE_TEST_SUITE_P(SentAfterTheCopy, SealedRestoreTable,
                         ::testing::Values(AfterTheCopy{0, 0}, AfterTheCopy{1, 0}, AfterTheCopy{5, 0},
                                           AfterTheCopy{31, 0}, AfterTheCopy{40, 0}, AfterTheCopy{0, 4}),
                         [](const ::testing::TestParamInfo<AfterTheCopy>& info) {
                           return std::to_string(info.param.texts) + "Texts" + std::to_string(info.param.lines) +
                                  "Lines";
                         });

// Bob put back over the same copy a second time right after the first
// restore healed: his session is now the one the two replaced, under the
// same id and epoch, and the side that keeps failing to open the other's
// messages re-keys (Alice's window is still closed, so Bob does).
TEST(SealedRestore, ASecondRestoreRightAfterTheFirstStillHeals) {
  RestoredPair restored;
  SealedPair& pair = restored.pair;
  std::vector<std::string> lines;
  ASSERT_TRUE(restored.talk_both_ways("before the copy", lines, 30));
  const StoreCopy copy(pair.bob.stores->base());
  ASSERT_TRUE(restored.talk_both_ways("after the copy", lines, 30));

  restored.restore_bob(copy);
  ASSERT_TRUE(restored.talk_both_ways("after the first restore", lines, 5));
  restored.restore_bob(copy);
  EXPECT_TRUE(restored.talk_both_ways("after the second restore", lines, 5));
  EXPECT_EQ(restored.rekeys(pair.alice), 1U);
  EXPECT_EQ(restored.rekeys(pair.bob), 1U);
}

}  // namespace
}  // namespace velkor::ffi
