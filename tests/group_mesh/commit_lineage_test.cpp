// Where a commit that cannot apply stands against the commits a device
// applied, and the members it has seen on another branch.
#include <gtest/gtest.h>

#include "group_mesh/commit_lineage.h"

namespace velkor::group_mesh {
namespace {

TEST(CommitLineage, ACommitIsACopyConcurrentOrUnplaced) {
  const Bytes mine{1, 2, 3};
  const Bytes theirs{1, 2, 4};
  CommitLineage lineage;
  EXPECT_EQ(lineage.place("g", 5, mine), CommitPlace::Unplaced);
  lineage.note_applied("g", 5, mine);
  struct Case {
    std::string_view group;
    std::uint64_t epoch;
    // A reference, so the commits compared must outlive the table.
    const Bytes& commit;
    CommitPlace place;
  };
  // The applied commit is looked up by group and epoch, and only then are the bytes compared. The
  // same bytes at epoch 6 are therefore unplaced, while other bytes at epoch 5 are concurrent.
  const Case cases[] = {
      {"g", 5, mine, CommitPlace::AppliedHere}, {"g", 5, theirs, CommitPlace::Concurrent},
      {"g", 6, mine, CommitPlace::Unplaced},    {"g", 4, theirs, CommitPlace::Unplaced},
      {"h", 5, theirs, CommitPlace::Unplaced},
  };
  for (const Case& c : cases) EXPECT_EQ(lineage.place(c.group, c.epoch, c.commit), c.place) << c.group << c.epoch;

  // The last 64 epochs are kept.
  for (std::uint64_t epoch = 6; epoch < 6 + kCommitLineageDepth - 1; ++epoch) lineage.note_applied("g", epoch, theirs);
  EXPECT_EQ(lineage.place("g", 5, theirs), CommitPlace::Concurrent);
  lineage.note_applied("g", 6 + kCommitLineageDepth - 1, theirs);
  EXPECT_EQ(lineage.place("g", 5, theirs), CommitPlace::Unplaced);
  lineage.forget("g");
  // These bytes were applied at epoch 6 and would be AppliedHere had forget left the group's
  // history.
  EXPECT_EQ(lineage.place("g", 6, theirs), CommitPlace::Unplaced);
}

TEST(CommitLineage, MembersOnAnotherBranchUntilTheyComeBack) {
  CommitLineage lineage;
  EXPECT_TRUE(lineage.note_other_branch("g", "c"));
  // Only the first sighting returns true, so a caller can tell news from a repeat.
  EXPECT_FALSE(lineage.note_other_branch("g", "c"));
  EXPECT_TRUE(lineage.note_other_branch("g", "d"));
  EXPECT_TRUE(lineage.other_branch("h").empty());
  lineage.note_same_branch("g", "c");
  // Coming back counts for the named group alone, so d stays listed under g.
  lineage.note_same_branch("h", "d");
  EXPECT_EQ(lineage.other_branch("g"), (std::set<std::string, std::less<>>{"d"}));
  lineage.forget("g");
  EXPECT_TRUE(lineage.other_branch("g").empty());
}

}  // namespace
}  // namespace velkor::group_mesh
