/*
 * Turns a commit's proposal list into the tree, extensions and PSKs that follow from it, or
 * returns the first broken rule it meets. One pass checks the proposals against the old tree and
 * queues the Updates, Removes and Adds; the queues are then applied to a copy of the tree in that
 * order, however the list was arranged. Leaf checks use the final extensions, so they have to wait
 * until the pass is over. Key uniqueness is checked last, on the finished tree.
 */
#include "platform/mls/proposal_list.h"

#include <algorithm>
#include <set>
#include <string>

#include "platform/mls/labelled_crypto.h"
#include "platform/mls/leaf_validation.h"

namespace velkor::platform::mls {

namespace {

std::string leaf_text(std::uint32_t leaf) { return "leaf " + std::to_string(leaf); }

std::expected<void, MlsLibError> check_psk(const PreSharedKeyId& id) {
  if (id.psk_nonce.size() != kHashSize) return std::unexpected(protocol_violation("PSK nonce is not 32 bytes"));
  // An external PSK yields null here and skips the usage test. Comparing with Application also
  // refuses usage numbers that have no enumerator.
  if (const ResumptionPskId* r = id.psk.get_if<ResumptionPskId>();
      r != nullptr && r->usage != ResumptionPskUsage::Application) {
    return std::unexpected(protocol_violation("resumption PSK for reinit or branch outside those operations"));
  }
  return {};
}

}  // namespace

std::expected<AppliedProposals, MlsLibError> apply_proposals(const RatchetTree& tree, const GroupContext& context,
                                                             LeafIndex committer, LeafIndex member,
                                                             std::span<const CommittedProposal> proposals,
                                                             std::optional<std::uint64_t> now_seconds) {
  AppliedProposals out;
  // Changes go to this copy, so an error return leaves the caller's tree as it was, and later
  // checks can still compare with the old leaves.
  out.tree = tree;
  out.extensions = context.extensions;
  // An empty list starts as true; otherwise the cases below raise it. [Add, Psk] stays false,
  // while [Add, Remove] ends true.
  out.path_required = proposals.empty();

  std::vector<const CommittedProposal*> updates;
  std::vector<std::uint32_t> removes;
  std::vector<const KeyPackage*> adds;
  std::set<std::uint32_t> touched;  // leaves changed by an Update or Remove
  bool has_extensions = false;
  for (const CommittedProposal& p : proposals) {
    switch (p.proposal.tag()) {
      case ProposalType::Add:
        adds.push_back(&p.proposal.get_if<Add>()->key_package);
        break;
      case ProposalType::Update:
        if (p.proposer == committer) {
          return std::unexpected(protocol_violation("a commit carries its committer's own Update"));
        }
        if (tree.leaf(p.proposer) == nullptr) {
          return std::unexpected(protocol_violation("Update from blank " + leaf_text(p.proposer.value)));
        }
        // `insert` reports false for a leaf already present, so an Update from leaf 3 and a Remove
        // of leaf 3 collide in either order, as do two Updates from it.
        if (!touched.insert(p.proposer.value).second) {
          return std::unexpected(protocol_violation("two proposals change " + leaf_text(p.proposer.value)));
        }
        updates.push_back(&p);
        out.path_required = true;
        break;
      case ProposalType::Remove: {
        std::uint32_t removed = p.proposal.get_if<Remove>()->removed;
        // The index comes from the proposal, so its range is tested before the tree is asked: with
        // a leaf count of 4, index 4 stops at the first test.
        if (removed >= tree.leaf_count() || tree.leaf(LeafIndex{removed}) == nullptr) {
          return std::unexpected(protocol_violation("Remove of blank " + leaf_text(removed)));
        }
        if (removed == committer.value) return std::unexpected(protocol_violation("a commit removes its committer"));
        if (!touched.insert(removed).second) {
          return std::unexpected(protocol_violation("two proposals change " + leaf_text(removed)));
        }
        removes.push_back(removed);
        out.path_required = true;
        break;
      }
      case ProposalType::Psk: {
        const PreSharedKeyId& id = p.proposal.get_if<PreSharedKey>()->psk;
        if (auto ok = check_psk(id); !ok) return std::unexpected(ok.error());
        if (std::find(out.psks.begin(), out.psks.end(), id) != out.psks.end()) {
          return std::unexpected(protocol_violation("the same PSK is proposed twice"));
        }
        out.psks.push_back(id);
        break;
      }
      case ProposalType::ReInit:
        return std::unexpected(unsupported("ReInit proposals"));
      case ProposalType::ExternalInit:
        return std::unexpected(protocol_violation("ExternalInit in a member's commit"));
      case ProposalType::GroupContextExtensions:
        if (has_extensions) return std::unexpected(protocol_violation("two GroupContextExtensions proposals"));
        has_extensions = true;
        // Replaces the whole list rather than merging, so an extension the proposal omits is
        // dropped.
        out.extensions = p.proposal.get_if<GroupContextExtensions>()->extensions;
        out.path_required = true;
        break;
    }
  }

  // Updates, then Removes, then Adds in order (section 12.3).
  for (const CommittedProposal* p : updates) {
    const LeafNode& leaf = p->proposal.get_if<Update>()->leaf_node;
    // Uses the extensions as they will be after the commit, even if their proposal came later in
    // the list. No time is passed, because only key-package leaves have a lifetime.
    LeafContext leaf_context{context.group_id, p->proposer.value, out.extensions, std::nullopt};
    if (auto ok = validate_leaf_node(leaf, LeafNodeSource::Update, leaf_context); !ok) {
      return std::unexpected(ok.error());
    }
    // `tree` still holds the key being replaced, since changes go to `out.tree`.
    if (leaf.encryption_key == tree.leaf(p->proposer)->encryption_key) {
      return std::unexpected(protocol_violation("Update keeps the encryption key of " + leaf_text(p->proposer.value)));
    }
    out.tree.update_leaf(p->proposer, leaf);
  }
  // Removing before adding frees leaves for newcomers: under RFC 9420, if leaves 0 to 3 are full,
  // a Remove of 1 with one Add puts the new member in leaf 1.
  for (std::uint32_t removed : removes) {
    out.tree.remove_leaf(LeafIndex{removed});
    // Stays false when the caller is the committer, as a commit removing its committer was refused
    // above.
    if (removed == member.value) out.removes_member = true;
  }
  std::set<std::string> added_signature_keys;
  for (const KeyPackage* key_package : adds) {
    // The index 0 is only a filler: a key-package leaf's signature covers neither group id nor
    // leaf index, and the real leaf is chosen by `add_leaf` below.
    LeafContext leaf_context{context.group_id, 0, out.extensions, now_seconds};
    if (auto ok = validate_key_package(*key_package, leaf_context); !ok) return std::unexpected(ok.error());
    const Bytes& signature_key = key_package->leaf_node.signature_key;
    // Compares the Adds only with each other; a clash with an existing member is left to
    // `check_unique_leaf_keys`.
    if (!added_signature_keys.insert(std::string(as_text(signature_key))).second) {
      return std::unexpected(protocol_violation("two Add proposals for the same client"));
    }
    out.added.push_back(out.tree.add_leaf(key_package->leaf_node));
  }

  // Leaves of the resulting tree still have to support required capabilities
  // a GroupContextExtensions proposal introduced.
  if (has_extensions) {
    // Removed leaves are already gone, so one commit may require a capability and remove the
    // member that lacks it.
    for (LeafIndex l : out.tree.occupied_leaves()) {
      LeafContext leaf_context{context.group_id, l.value, out.extensions, std::nullopt};
      if (auto ok = check_leaf_capabilities(*out.tree.leaf(l), leaf_context); !ok) return std::unexpected(ok.error());
    }
  }
  // Run after the Removes, so a client may be removed and added again with the same signature key
  // in one commit.
  if (auto ok = check_unique_leaf_keys(out.tree); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<void, MlsLibError> check_unique_leaf_keys(const RatchetTree& tree) {
  std::set<std::string> signature_keys;
  std::set<std::string> encryption_keys;
  for (LeafIndex l : tree.occupied_leaves()) {
    const LeafNode& leaf = *tree.leaf(l);
    // The two kinds of key have separate sets, so a signature key is never compared with an
    // encryption key. The error names the later leaf of a clashing pair.
    if (!signature_keys.insert(std::string(as_text(leaf.signature_key))).second ||
        !encryption_keys.insert(std::string(as_text(leaf.encryption_key))).second) {
      return std::unexpected(protocol_violation(leaf_text(l.value) + " repeats another member's key"));
    }
  }
  return {};
}

}  // namespace velkor::platform::mls
