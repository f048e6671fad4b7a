// Processing received messages (RFC 9420 sections 6, 12.1, 12.4.2):
// unprotection, sender and signature checks, and staging of commits.
#include <algorithm>
#include <set>
#include <string>

#include "platform/mls/group.h"
#include "platform/mls/group_internal.h"
#include "platform/mls/key_schedule.h"
#include "platform/mls/labelled_crypto.h"
#include "platform/mls/leaf_validation.h"
#include "platform/mls/message_protection.h"
#include "platform/mls/proposal_list.h"
#include "platform/mls/transcript_hash.h"
#include "platform/mls/treekem.h"

namespace velkor::platform::mls {

namespace {

// A message is accepted only in the group's current epoch: no secrets of
// past epochs are kept.
std::expected<void, MlsLibError> check_epoch(std::uint64_t message_epoch, std::uint64_t group_epoch) {
  // For a group in epoch 5, a message of epoch 4 gives EpochTooOld and one of epoch 6 gives
  // WrongEpoch. The second test therefore only ever fails for newer messages.
  if (message_epoch < group_epoch) {
    return std::unexpected(
        MlsLibError(MlsLibError::Kind::EpochTooOld, "The message is from an epoch too far in the past."));
  }
  if (message_epoch != group_epoch) {
    return std::unexpected(MlsLibError(MlsLibError::Kind::WrongEpoch, "Message epoch differs from the group's epoch."));
  }
  return {};
}

// Callers run this before check_epoch, since epoch numbers of different groups cannot be compared.
std::expected<void, MlsLibError> check_group(const Bytes& message_group, const Bytes& group) {
  if (message_group != group) return std::unexpected(invalid_input("the message belongs to another group"));
  return {};
}

// "External(3)", "NewMemberProposal" or "NewMemberCommit".
std::string sender_kind_name(const Sender& sender) {
  // Whatever is neither External nor NewMemberProposal is named NewMemberCommit, so a member
  // sender has to be ruled out before the call.
  if (const auto* external = sender.get_if<SenderExternal>()) {
    return "External(" + std::to_string(external->sender_index) + ")";
  }
  return sender.holds<SenderNewMemberProposal>() ? "NewMemberProposal" : "NewMemberCommit";
}

}  // namespace

// Opens the message but does not verify the sender's signature; process_message does that next.
// The group and epoch are compared before any key is used, so a message for another group or epoch
// leaves the ratchets as they were.
std::expected<AuthenticatedContent, MlsLibError> Group::unprotect(StorageProvider& storage, const MlsMessage& message) {
  if (message.version != ProtocolVersion::Mls10) return std::unexpected(unsupported("protocol version"));
  if (const PrivateMessage* sealed = message.message.get_if<PrivateMessage>()) {
    VELKOR_TRY(check_group(sealed->group_id, group_id()));
    VELKOR_TRY(check_epoch(sealed->epoch, epoch()));
    if (!is_active()) return std::unexpected(detail::invalid_state("the group is inactive: this member was removed"));
    auto content = unprotect_private(*sealed, message_secrets_.secret_tree, message_secrets_.sender_data_secret.view());
    if (!content) return content;
    // The used ratchet key is gone for good, whatever comes of the content.
    VELKOR_TRY(write_message_secrets(storage));
    return content;
  }
  if (const PublicMessage* plain = message.message.get_if<PublicMessage>()) {
    // A sender outside the tree is refused before every other check: no
    // policy, group or epoch makes its message one to take in or retry.
    if (!plain->content.sender.holds<SenderMember>()) {
      return std::unexpected(MlsLibError(MlsLibError::Kind::NonMemberSender, sender_kind_name(plain->content.sender)));
    }
    if (config_.wire_format_policy == WireFormatPolicy::CiphertextOnly) {
      return std::unexpected(unsupported("PublicMessage in a group that accepts only PrivateMessage"));
    }
    VELKOR_TRY(check_group(plain->content.group_id, group_id()));
    VELKOR_TRY(check_epoch(plain->content.epoch, epoch()));
    return unprotect_public(*plain, message_secrets_.membership_key.view(), epoch_.context);
  }
  return std::unexpected(invalid_input("not a PublicMessage or PrivateMessage"));
}

// Opens only the sender data and leaves the content sealed. No ratchet key is used, so the call
// can stay const and writes nothing.
std::expected<std::uint32_t, MlsLibError> Group::own_sealing_generation(const MlsMessage& message) const {
  const PrivateMessage* sealed = message.message.get_if<PrivateMessage>();
  if (sealed == nullptr) return std::unexpected(invalid_input("not a PrivateMessage"));
  VELKOR_TRY(check_group(sealed->group_id, group_id()));
  VELKOR_TRY(check_epoch(sealed->epoch, epoch()));
  auto sender_data = open_sender_data(*sealed, message_secrets_.sender_data_secret.view());
  if (!sender_data) return std::unexpected(sender_data.error());
  // The generation counts within one member's ratchet, so it would mean nothing to this member if
  // another leaf had sealed the message.
  if (LeafIndex{sender_data->leaf_index} != own_leaf_) return std::unexpected(invalid_input("sealed by another member"));
  return sender_data->generation;
}

// Runs in stages that each rely on the one before: unprotect, find the sender's leaf in the
// current tree, verify the signature with that leaf's key, and only then act on the content. A
// proposal or commit is returned to the caller and not applied here; queue_proposal and
// merge_staged_commit do that.
std::expected<ProcessedMessage, MlsLibError> Group::process_message(StorageProvider& storage,
                                                                    const MlsMessage& message) {
  auto content = unprotect(storage, message);
  if (!content) return std::unexpected(content.error());
  // The dereference relies on unprotect: it refuses a PublicMessage from a non-member, and a
  // PrivateMessage can only come from a member.
  LeafIndex sender{content->content.sender.get_if<SenderMember>()->leaf_index};
  const LeafNode* sender_leaf = epoch_.tree.leaf(sender);
  if (sender_leaf == nullptr) {
    return std::unexpected(protocol_violation("message from blank leaf " + std::to_string(sender.value)));
  }
  // A member's own commit takes effect through merge_pending_commit, not by being received.
  if (sender == own_leaf_) return std::unexpected(invalid_input("a message sent by this member itself"));
  VELKOR_TRY(verify_content(*content, sender_leaf->signature_key, epoch_.context));

  // The credential comes from the current tree, so a commit that replaces the committer's leaf is
  // still reported with the old one. The empty ApplicationMessage only fills the variant until the
  // switch sets it.
  ProcessedMessage out{sender, sender_leaf->credential, content->content.authenticated_data, ApplicationMessage{}};
  switch (content->content.content_type()) {
    case ContentType::Application:
      out.content = ApplicationMessage{std::move(content->content.content.get_if<ApplicationData>()->application_data)};
      break;
    case ContentType::Proposal: {
      // Computed first, because the next line moves the content away.
      Bytes reference = make_proposal_ref(*content);
      out.content = QueuedProposal{std::move(reference), std::move(*content)};
      break;
    }
    case ContentType::Commit: {
      auto staged = stage_commit(storage, *content);
      if (!staged) return std::unexpected(staged.error());
      out.content = std::move(*staged);
      break;
    }
  }
  return out;
}

// Mirrors Group::commit from the receiving side. Proposals and path are applied to a separate
// tree, so a failure at any step leaves the group unchanged. The caller must already have verified
// the signature and made sure that the content is a commit from a member.
std::expected<StagedCommit, MlsLibError> Group::stage_commit(StorageProvider& storage,
                                                             const AuthenticatedContent& content) {
  LeafIndex committer{content.content.sender.get_if<SenderMember>()->leaf_index};
  const Commit& commit = *content.content.content.get_if<Commit>();

  std::vector<CommittedProposal> proposals;
  for (const ProposalOrRef& p : commit.proposals) {
    // A proposal carried inline counts as the committer's own, while a referenced one keeps its
    // original sender. If leaf 2 commits a removal that leaf 5 proposed, the entry names leaf 5.
    // The list keeps the order of the commit.
    if (const Proposal* inline_proposal = p.get_if<Proposal>()) {
      proposals.push_back(CommittedProposal{*inline_proposal, committer, {}});
      continue;
    }
    const Bytes& reference = *p.get_if<Bytes>();
    auto queued = std::find_if(queued_proposals_.begin(), queued_proposals_.end(),
                               [&](const QueuedProposal& q) { return q.reference == reference; });
    // One unknown reference fails the whole commit, since leaving it out would produce a different
    // tree from the committer's.
    if (queued == queued_proposals_.end()) {
      return std::unexpected(MlsLibError(MlsLibError::Kind::NotFound, "the commit refers to an unknown proposal"));
    }
    proposals.push_back(CommittedProposal{*queued->content.content.content.get_if<Proposal>(),
                                          LeafIndex{queued->content.content.sender.get_if<SenderMember>()->leaf_index},
                                          reference});
  }
  auto applied = apply_proposals(epoch_.tree, epoch_.context, committer, own_leaf_, proposals, std::nullopt);
  if (!applied) return std::unexpected(applied.error());
  // Only a missing path is an error; a commit may carry one even when its proposals do not require
  // it.
  if (applied->path_required && !commit.path) {
    return std::unexpected(protocol_violation("the commit lacks the UpdatePath its proposals require"));
  }

  GroupContext provisional{
      ProtocolVersion::Mls10, kCipherSuite, group_id(), epoch() + 1, {}, epoch_.context.confirmed_transcript_hash,
      applied->extensions};
  // Stays at this value when the commit has no path. It also does when this member is removed, but
  // then it is never used.
  SecretBytes commit_secret = zero_secret();
  std::vector<HpkeKeyPair> derived_keys;
  RatchetTree& tree = applied->tree;
  if (commit.path) {
    const UpdatePath& path = *commit.path;
    // The new leaf is checked against the extensions the group will have after this commit, not
    // the current ones.
    LeafContext leaf_context{group_id(), committer.value, applied->extensions, std::nullopt};
    VELKOR_TRY(validate_leaf_node(path.leaf_node, LeafNodeSource::Commit, leaf_context));
    if (path.leaf_node.encryption_key == epoch_.tree.leaf(committer)->encryption_key) {
      return std::unexpected(protocol_violation("the committer's new leaf keeps its encryption key"));
    }
    // Collected after the proposals are applied but before merge_path. Once the path is merged its
    // own keys would be in the tree, and every path would look like a repeat.
    std::set<std::string, std::less<>> tree_keys;
    for (std::uint32_t i = 0; i < tree.width(); ++i) {
      if (const Bytes* key = tree.encryption_key(NodeIndex{i})) tree_keys.insert(std::string(as_text(*key)));
    }
    std::vector<Bytes> path_keys;
    for (const UpdatePathNode& node : path.nodes) path_keys.push_back(node.encryption_key);
    path_keys.push_back(path.leaf_node.encryption_key);
    std::set<std::string, std::less<>> new_keys;
    for (const Bytes& k : path_keys) new_keys.insert(std::string(as_text(k)));
    // The size comparison finds repeats within the path itself: keys A, B, A make a set of two
    // against a list of three. The second test finds keys already used elsewhere in the tree.
    if (new_keys.size() != path_keys.size() || std::any_of(path_keys.begin(), path_keys.end(), [&](const Bytes& k) {
          return tree_keys.contains(as_text(k));
        })) {
      return std::unexpected(protocol_violation("the UpdatePath repeats a public key of the tree"));
    }
    // The leaf key was added last so that it can be dropped here; merge_path takes only the keys
    // of the parent nodes.
    path_keys.pop_back();
    auto leaf_parent_hash = tree.merge_path(committer, path_keys);
    if (!leaf_parent_hash) return std::unexpected(protocol_violation(leaf_parent_hash.error().message));
    // merge_path returns the parent hash that follows from the new path, and the signed leaf must
    // carry the same value. This ties the path's public keys to the committer's signature.
    if (path.leaf_node.source.get_if<LeafSourceCommit>()->parent_hash != *leaf_parent_hash) {
      return std::unexpected(protocol_violation("the committer's leaf carries a wrong parent hash"));
    }
    // The leaf has to be in place before the tree hash is taken, and the hash before decap, which
    // receives the provisional context the committer encrypted under.
    tree.set_leaf(committer, path.leaf_node);
    provisional.tree_hash = tree.tree_hash();
    // A removed member cannot decrypt the path, so it skips this step but still computes the
    // public state of the next epoch.
    if (!applied->removes_member) {
      auto own_keys = read_key_pairs(storage);
      if (!own_keys) return std::unexpected(own_keys.error());
      // The added members are passed because the path is not encrypted to them; they get their
      // path secret from the Welcome. Without them the ciphertexts would be matched to the wrong
      // nodes.
      auto decapsulated = decap(tree, committer, own_leaf_, path, *own_keys, provisional, applied->added);
      if (!decapsulated) return std::unexpected(decapsulated.error());
      commit_secret = std::move(decapsulated->commit_secret);
      derived_keys = std::move(decapsulated->key_pairs);
    }
  } else {
    provisional.tree_hash = tree.tree_hash();
  }
  // Checked on the final tree, so it covers added leaves and the committer's new leaf together.
  VELKOR_TRY(check_unique_leaf_keys(tree));

  auto confirmed = confirmed_transcript_hash(epoch_.interim_transcript_hash, content);
  if (!confirmed) return std::unexpected(confirmed.error());
  GroupContext next_context = std::move(provisional);
  next_context.confirmed_transcript_hash = std::move(*confirmed);
  const Bytes& tag = content.auth.confirmation_tag;
  Bytes interim = interim_transcript_hash(next_context.confirmed_transcript_hash, tag);

  // Stays empty when this commit removes the member, who has no secrets in the next epoch.
  std::optional<EpochPrivateState> next_private;
  if (!applied->removes_member) {
    auto psk = psk_secret_for(storage, applied->psks);
    if (!psk) return std::unexpected(psk.error());
    KeyScheduleEpoch next = derive_epoch(secrets_.init_secret.view(), commit_secret.view(), psk->view(), next_context);
    // The tag verifies only if this member derived the same confirmation key and transcript hash
    // as the committer, so a mismatch in tree, path or PSKs shows up here, before any new secret
    // is staged.
    if (!verify_mac(next.secrets.confirmation_key.view(), next_context.confirmed_transcript_hash, tag)) {
      return std::unexpected(MlsLibError(MlsLibError::Kind::InvalidMac, "commit confirmation tag does not verify"));
    }
    // The leaf count is taken here while the tree is still intact; the return statement moves it.
    next_private = epoch_private_state(std::move(next.secrets), tree.leaf_count(), config_.sender_ratchet,
                                       std::move(derived_keys));
  }
  std::optional<LeafNode> path_leaf;
  if (commit.path) path_leaf = commit.path->leaf_node;
  std::vector<LeafIndex> added = applied->added;
  bool removed = applied->removes_member;
  // The empty optional is where Group::commit puts its own new leaf key; a received commit has
  // none. The tag is copied, because it still belongs to the caller's content.
  return StagedCommit{committer,
                      std::move(proposals),
                      std::move(path_leaf),
                      std::move(added),
                      removed,
                      std::nullopt,
                      EpochState{std::move(tree), std::move(next_context), std::move(interim), tag},
                      std::move(next_private)};
}

}  // namespace velkor::platform::mls
