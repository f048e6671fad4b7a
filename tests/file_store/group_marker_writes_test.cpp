// An MLS group kept in the MLS file store: a message, which leaves the
// group's epoch as it was, writes only its message secrets and leaves the
// epoch marker's file as it was (same bytes, never replaced); a commit
// still replaces the marker durably (the new file synced, then its
// directory).
#include <gtest/gtest.h>

#include <algorithm>

#include "core/peer_address.h"
#include "file_store/records/file_primitives.h"
#include "mls/manager/mls_manager.h"
#include "mls/storage/mls_namespaces.h"
#include "store_fixture.h"

namespace velkor::file_store::testing {
namespace {

std::size_t count_op(const std::vector<Op>& log, Op op) {
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), op));
}

TEST(GroupMarkerWrites, AMessageLeavesTheMarkerFileAndACommitReplacesItDurably) {
  StoreFixture fixture;
  std::shared_ptr<MlsFileStore> store = fixture.open_mls();
  auto minted = mls::MlsManager::mint_identity(store);
  ASSERT_TRUE(minted.has_value()) << minted.error().display();
  mls::MlsManager manager(store, core::encode_address(minted->address), fixture.clock);
  ASSERT_TRUE(manager.load_or_create_identity().has_value());
  auto created = manager.create_group(std::nullopt);
  ASSERT_TRUE(created.has_value()) << created.error().display();
  const std::string group = created->group_id;
  const std::filesystem::path marker = store->entry_path(mls::kNsGroupState, group);
  const Bytes marker_before = read_file(marker);

  fixture.fs->reset();
  ASSERT_TRUE(manager.encrypt_group_message(group, bytes_of("hello")).has_value());
  EXPECT_EQ(read_file(marker), marker_before);
  const std::vector<std::string> renamed = fixture.fs->renamed_targets();
  EXPECT_EQ(std::count(renamed.begin(), renamed.end(), marker.string()), 0);
  EXPECT_EQ(renamed.size(), 1u);  // the message secrets
  EXPECT_EQ(count_op(fixture.fs->log(), Op::Fsync), 2u);

  fixture.fs->reset();
  ASSERT_TRUE(manager.self_update(group).has_value());
  EXPECT_NE(read_file(marker), marker_before);
  const std::vector<std::string> replaced = fixture.fs->renamed_targets();
  const auto marker_rename = std::find(replaced.begin(), replaced.end(), marker.string());
  ASSERT_NE(marker_rename, replaced.end());
  // The new marker file is synced before its rename, and its directory after.
  const std::vector<Op> log = fixture.fs->log();
  auto rename = log.begin();
  for (auto k = replaced.begin();; ++k, ++rename) {
    rename = std::find(rename, log.end(), Op::Rename);
    if (k == marker_rename) break;
  }
  const auto write = std::find(std::make_reverse_iterator(rename), log.rend(), Op::Write).base() - 1;
  EXPECT_NE(std::find(write, rename, Op::Fsync), rename);
  const auto next_change = std::find_if(rename + 1, log.end(), [](Op op) { return op == Op::Write || op == Op::Rename || op == Op::Unlink; });
  EXPECT_NE(std::find(rename, next_change, Op::Fsync), next_change);
}

}  // namespace
}  // namespace velkor::file_store::testing
