// Validation (RFC 9420 section 12.2) and application (section 12.3) of the
// proposal list of a member's commit, shared by the committer and the
// members processing the commit. Stateless functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "platform/mls/group_info.h"
#include "platform/mls/group_state.h"
#include "platform/mls/mls_lib_error.h"
#include "platform/mls/ratchet_tree.h"

namespace velkor::platform::mls {

struct AppliedProposals {
  RatchetTree tree;                   // after the proposals, before any update path
  std::vector<Extension> extensions;  // the new group-context extensions
  std::vector<LeafIndex> added;       // leaves of the Add proposals, in order
  std::vector<PreSharedKeyId> psks;   // PreSharedKey proposals, in order
  bool path_required = false;         // section 12.4: empty, or an Update, Remove or GCE proposal
  bool removes_member = false;        // whether `member` is removed
};

// Checks `proposals` for a commit by `committer` against the epoch's tree
// and context and applies them. `member` is the leaf of the caller (to
// report its removal). `now_seconds`, when given, is checked against the
// lifetimes of added key packages (the committer's duty). ReInit is
// Unsupported; every other broken rule is a ProtocolViolation (or the
// validation error of an added key package or updated leaf).
std::expected<AppliedProposals, MlsLibError> apply_proposals(const RatchetTree& tree, const GroupContext& context,
                                                             LeafIndex committer, LeafIndex member,
                                                             std::span<const CommittedProposal> proposals,
                                                             std::optional<std::uint64_t> now_seconds);

// Signature keys and encryption keys are unique among the tree's leaves.
std::expected<void, MlsLibError> check_unique_leaf_keys(const RatchetTree& tree);

}  // namespace velkor::platform::mls
