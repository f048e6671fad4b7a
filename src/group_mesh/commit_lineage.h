// What this device knows of its groups' commit histories, to judge a
// commit that cannot apply: the commits it applied (a fingerprint of each
// of the last 64, by the epoch it led to) and the members it has seen
// committing on a branch concurrent with its own. A commit leading to an
// epoch this device reached by another commit was made on another branch:
// it can never apply here. In memory only; not locked: the engine's
// protocol lock guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/bytes.h"
#include "platform/crypto/hash.h"

namespace velkor::group_mesh {

inline constexpr std::size_t kCommitLineageDepth = 64;

enum class CommitPlace : std::uint8_t {
  AppliedHere,  // a copy of the commit this device applied to reach its epoch
  Concurrent,   // another commit leading to an epoch this device reached
  Unplaced,     // an epoch this device has no record of (ahead, or long past)
};

class CommitLineage {
 public:
  // `commit` (the MLS commit message) took the group to `epoch` here.
  void note_applied(std::string_view group_id, std::uint64_t epoch, ByteView commit);
  // Where a commit that claims to lead to `epoch` stands against them.
  CommitPlace place(std::string_view group_id, std::uint64_t epoch, ByteView commit) const;

  // `member` committed on a concurrent branch; whether that was news.
  bool note_other_branch(std::string_view group_id, std::string_view member);
  // `member` is on this device's branch again (a commit of its applied
  // here, or a commit adding it).
  void note_same_branch(std::string_view group_id, std::string_view member);
  // The members seen committing on a concurrent branch.
  std::set<std::string, std::less<>> other_branch(std::string_view group_id) const;

  // Everything known of the group (this device no longer holds it).
  void forget(std::string_view group_id);

 private:
  struct GroupLineage {
    std::deque<std::pair<std::uint64_t, platform::crypto::Sha256Digest>> applied;  // oldest first
    std::set<std::string, std::less<>> other_branch;
  };
  std::map<std::string, GroupLineage, std::less<>> groups_;
};

}  // namespace velkor::group_mesh
