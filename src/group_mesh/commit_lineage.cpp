/*
 * Keeps, for each group, the digests of its recently applied commits by epoch and the members seen
 * on other branches. place judges a commit against the digests note_applied stored, and forget
 * drops both kinds of knowledge. The queries never create a group's entry; note_applied and
 * note_other_branch do so on first use.
 */
#include "group_mesh/commit_lineage.h"

#include <algorithm>

namespace velkor::group_mesh {

void CommitLineage::note_applied(std::string_view group_id, std::uint64_t epoch, ByteView commit) {
  auto& applied = groups_[std::string(group_id)].applied;
  // An epoch has one entry at most: noting it again replaces the digest and makes the entry the
  // newest.
  std::erase_if(applied, [&](const auto& entry) { return entry.first == epoch; });
  applied.emplace_back(epoch, platform::crypto::sha256(commit));
  if (applied.size() > kCommitLineageDepth) applied.pop_front();
}

CommitPlace CommitLineage::place(std::string_view group_id, std::uint64_t epoch, ByteView commit) const {
  const auto group = groups_.find(group_id);
  if (group == groups_.end()) return CommitPlace::Unplaced;
  const auto& applied = group->second.applied;
  const auto entry = std::ranges::find(applied, epoch, [](const auto& e) { return e.first; });
  if (entry == applied.end()) return CommitPlace::Unplaced;
  // With only epoch 7 noted, the same bytes give AppliedHere, other bytes claiming 7 give
  // Concurrent, and epoch 8 has already returned Unplaced.
  return entry->second == platform::crypto::sha256(commit) ? CommitPlace::AppliedHere : CommitPlace::Concurrent;
}

bool CommitLineage::note_other_branch(std::string_view group_id, std::string_view member) {
  return groups_[std::string(group_id)].other_branch.emplace(member).second;
}

void CommitLineage::note_same_branch(std::string_view group_id, std::string_view member) {
  const auto group = groups_.find(group_id);
  if (group == groups_.end()) return;
  if (const auto found = group->second.other_branch.find(member); found != group->second.other_branch.end()) {
    group->second.other_branch.erase(found);
  }
}

std::set<std::string, std::less<>> CommitLineage::other_branch(std::string_view group_id) const {
  const auto group = groups_.find(group_id);
  return group == groups_.end() ? std::set<std::string, std::less<>>{} : group->second.other_branch;
}

void CommitLineage::forget(std::string_view group_id) {
  if (const auto group = groups_.find(group_id); group != groups_.end()) groups_.erase(group);
}

}  // namespace velkor::group_mesh
