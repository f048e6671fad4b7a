// Processing a received message of a stored group: the library's checks,
// then the sender's identity, then for commits the leaf gate and the
// admin enforcement before the merge.
#include <fmt/format.h>

#include <algorithm>

#include "mls/identity_keys.h"
#include "mls/manager/group_metadata.h"
#include "mls/manager/group_store.h"
#include "mls/manager/log_targets.h"
#include "mls/manager/member_identity.h"
#include "mls/storage/mls_namespaces.h"
#include "platform/log/log.h"
#include "platform/mls/extensions.h"
#include "platform/text/utf8.h"

namespace velkor::mls {

namespace lib = platform::mls;
namespace log = platform::log;
using Kind = MlsError::Kind;

namespace {

bool carries_external_senders(const std::vector<lib::Extension>& extensions) {
  return std::ranges::any_of(extensions, [](const lib::Extension& extension) {
    return extension.extension_type == lib::ExtensionType::ExternalSenders;
  });
}

std::expected<void, MlsError> check_leaf(const lib::LeafNode& leaf, LeafCheckContext context) {
  return check_leaf_address(credential_identity(leaf.credential), leaf.signature_key, context);
}

// Joins the ids with commas and no spaces for a log field: "a" and "b" give "a,b", and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

}  // namespace

// Checks every leaf the commit would bring into the tree, then its extension proposals, and stops
// at the first failure. The separate loops fix which error is reported whatever order the
// proposals come in: with a bad Add listed before a bad Update, the Update's error is returned.
std::expected<void, MlsError> check_commit_leaves(const lib::StagedCommit& commit) {
  // A commit may come without an update path, and then there is no new committer leaf to prove.
  if (commit.path_leaf) {
    if (auto proven = check_leaf(*commit.path_leaf, LeafCheckContext::CommitUpdatePath); !proven) return proven;
  }
  for (const lib::CommittedProposal& committed : commit.proposals) {
    if (const auto* update = committed.proposal.get_if<lib::Update>()) {
      if (auto proven = check_leaf(update->leaf_node, LeafCheckContext::CommittedUpdateProposal); !proven)
        return proven;
    }
  }
  for (const lib::CommittedProposal& committed : commit.proposals) {
    if (const auto* add = committed.proposal.get_if<lib::Add>()) {
      if (auto proven = check_leaf(add->key_package.leaf_node, LeafCheckContext::CommittedAddProposal); !proven)
        return proven;
    }
  }
  // One such extension refuses the whole commit; GroupContextExtensions proposals without it pass
  // this check.
  for (const lib::CommittedProposal& committed : commit.proposals) {
    const auto* extensions = committed.proposal.get_if<lib::GroupContextExtensions>();
    if (extensions != nullptr && carries_external_senders(extensions->extensions)) {
      return std::unexpected(MlsError::unsupported_sender(
          "a commit proposes an ExternalSenders group-context extension, which would authorize a non-member to send "
          "into this group"));
    }
  }
  return {};
}

// Returns the plaintext of an application message, and nullopt for a proposal or a merged commit.
// The steps depend on their order: the library authenticates the sender, the sender's leaf and
// claimed_sender are checked next, and a commit is merged last, once nothing can refuse it any
// more.
std::expected<std::optional<Bytes>, MlsError> GroupStore::process_message(lib::Group& group,
                                                                          const sealed::EncryptedMessage& envelope,
                                                                          const lib::MlsMessage& message,
                                                                          std::string_view claimed_sender) {
  const lib::WireFormat format = message.wire_format();
  // Other wire formats, such as a Welcome, are turned away before the library or its stored state
  // is touched.
  if (format != lib::WireFormat::PublicMessage && format != lib::WireFormat::PrivateMessage) {
    return std::unexpected(MlsError::with_text(Kind::Decryption, "Invalid protocol message: WrongWireFormat"));
  }
  auto processed = group.process_message(*provider_, message);
  if (!processed) {
    const auto kind = processed.error().kind;
    if (kind == lib::MlsLibError::Kind::NonMemberSender) {
      return std::unexpected(MlsError::unsupported_sender(
          "a message was authenticated to " + processed.error().display() +
          ", which is not a group member; this SDK issues and expects only member senders"));
    }
    // Both cases become a ratchet drift; the flag tells them apart, true for a generation that is
    // too old and false for one too far ahead.
    if (kind == lib::MlsLibError::Kind::GenerationTooFar || kind == lib::MlsLibError::Kind::GenerationTooOld) {
      return std::unexpected(
          MlsError::ratchet_drift(processed.error().display(), kind == lib::MlsLibError::Kind::GenerationTooOld));
    }
    if (kind == lib::MlsLibError::Kind::GenerationReused) {
      return std::unexpected(MlsError::sender_rewind(processed.error().display()));
    }
    if (kind == lib::MlsLibError::Kind::ForeignSenderData) {
      return std::unexpected(MlsError::foreign_sealing(processed.error().display()));
    }
    // An epoch mismatch is reported as a desync, so callers can tell it from a message that failed
    // to decrypt. The kinds handled above have already returned.
    const bool desync = kind == lib::MlsLibError::Kind::WrongEpoch || kind == lib::MlsLibError::Kind::EpochTooOld;
    return std::unexpected(
        MlsError::with_text(desync ? Kind::SessionDesync : Kind::Decryption, processed.error().display()));
  }
  // Past the library the sender is a member: a leaf index.
  // Processing stages a commit without touching the tree; until the merge
  // it is the tree the message was sent in.
  const lib::LeafNode* leaf = group.tree().leaf(processed->sender);
  // The leaf is dereferenced just below, so a sender index without a leaf has to end here.
  if (leaf == nullptr) {
    return std::unexpected(MlsError::unsupported_sender(fmt::format(
        "tree integrity: a message was authenticated to leaf {}, which is not in the tree", processed->sender.value)));
  }
  if (auto proven = check_leaf(*leaf, LeafCheckContext::MessageSender); !proven) return std::unexpected(proven.error());
  const ByteView authenticated = credential_identity(processed->sender_credential);
  // The comparison is byte for byte, with no case folding or normalisation. The authenticated
  // identity need not be UTF-8, hence the lossy conversion for the error text.
  if (!std::ranges::equal(authenticated, as_bytes(claimed_sender))) {
    return std::unexpected(
        MlsError::sender_identity_mismatch(std::string(claimed_sender), platform::text::utf8_lossy(authenticated)));
  }
  if (auto* application = std::get_if<lib::ApplicationMessage>(&processed->content)) {
    return std::move(application->data);
  }
  if (std::holds_alternative<lib::QueuedProposal>(processed->content)) {
    log::debug(kGroupLogTarget, "Received proposal message");
    return std::nullopt;
  }
  // The other two content types have returned by now; std::get would throw on anything but a
  // staged commit.
  lib::StagedCommit& commit = std::get<lib::StagedCommit>(processed->content);
  log::debug(kGroupLogTarget, "Received commit message, merging");
  // Both this check and the enforcement below must come before the merge, which consumes the
  // staged commit and changes the tree.
  if (auto proven = check_commit_leaves(commit); !proven) return std::unexpected(proven.error());
  // The members are taken from the tree before the merge, where removed members and proposers
  // still hold their leaves. If the commit removes leaf 3, its user can still be named here; after
  // the merge that leaf would be gone. claimed_sender can stand for the committer because it was
  // matched to the authenticated credential above.
  if (auto allowed =
          enforce_commit(envelope.group_id.text(), proven_member_leaves(group.tree()), commit, claimed_sender);
      !allowed) {
    return std::unexpected(allowed.error());
  }
  if (auto merged = group.merge_staged_commit(*provider_, std::move(commit)); !merged) {
    return std::unexpected(
        MlsError::with_text(Kind::Decryption, "Failed to merge commit: " + merged.error().display()));
  }
  return std::nullopt;
}

// Gathers the commit's Add and Remove proposals and, if there are any, compares the committer and
// each proposer with the admins in the group's stored metadata. Commits without membership changes
// return before storage is read, and session groups are exempt altogether.
std::expected<void, MlsError> GroupStore::enforce_commit(
    std::string_view group_id, const std::vector<std::pair<lib::LeafIndex, std::string>>& proven_members,
    const lib::StagedCommit& commit, std::string_view committer) {
  if (!commit_enforcement_ || is_session_group_id(group_id)) return {};
  std::vector<std::string> added;
  std::vector<lib::LeafIndex> removed_leaves;
  // Points into commit.proposals, which must stay unchanged while this list is in use. It holds
  // every Add and Remove, even one whose user cannot be named, so an unreadable identity drops out
  // of the reported names but not out of the admin check.
  std::vector<const lib::CommittedProposal*> membership;
  for (const lib::CommittedProposal& committed : commit.proposals) {
    if (const auto* add = committed.proposal.get_if<lib::Add>()) {
      const ByteView identity = credential_identity(add->key_package.leaf_node.credential);
      if (platform::text::is_valid_utf8(identity)) added.emplace_back(as_text(identity));
      membership.push_back(&committed);
    }
  }
  for (const lib::CommittedProposal& committed : commit.proposals) {
    if (const auto* remove = committed.proposal.get_if<lib::Remove>()) {
      removed_leaves.push_back(lib::LeafIndex{remove->removed});
      membership.push_back(&committed);
    }
  }
  if (membership.empty()) return {};
  // Finds the proven user at a leaf by linear search. The pointer refers into proven_members, and
  // null means that the leaf has no proven user.
  auto proven_user = [&proven_members](lib::LeafIndex leaf) -> const std::string* {
    for (const auto& [index, user] : proven_members) {
      if (index == leaf) return &user;
    }
    return nullptr;
  };
  std::vector<std::string> removed;
  for (lib::LeafIndex leaf : removed_leaves) {
    if (const std::string* user = proven_user(leaf)) removed.push_back(*user);
  }

  const std::string id(group_id);
  auto record = storage_->load(kNsGroupMetadata, group_id);
  if (!record) {
    log::warn(kGroupLogTarget,
              "Commit enforcement: could not read group metadata \u2014 merging (unknown admin set fails open)",
              {log::field("group_id", id), log::field("error", MlsError::storage_error(record.error()).display())});
    return {};
  }
  if (!*record) {
    log::warn(kGroupLogTarget, "Commit enforcement: no group metadata \u2014 merging (unknown admin set fails open)",
              {log::field("group_id", id)});
    return {};
  }
  auto metadata = GroupMetadata::from_json(as_text(**record));
  if (!metadata) {
    const MlsError unreadable = MlsError::with_text(Kind::Deserialization, metadata.error().display());
    log::warn(kGroupLogTarget,
              "Commit enforcement: could not read group metadata \u2014 merging (unknown admin set fails open)",
              {log::field("group_id", id), log::field("error", unreadable.display())});
    return {};
  }
  // Must run before the admin tests so that they see the migrated roles. The change is made to
  // this local copy and is not written back here.
  metadata->migrate_legacy_roles();
  if (!metadata->has_admin()) {
    log::warn(kGroupLogTarget, "Commit enforcement: no admin role stored \u2014 merging (unknown admin set fails open)",
              {log::field("group_id", id)});
    return {};
  }
  // The committer and every proposer must be admins. An admin who commits a non-admin's Add is
  // refused, as is a non-admin who commits an admin's Remove; a proposer without a proven leaf
  // counts as a non-admin.
  bool authorised = metadata->is_admin(committer);
  for (const lib::CommittedProposal* proposal : membership) {
    const std::string* proposer = proven_user(proposal->proposer);
    authorised = authorised && proposer != nullptr && metadata->is_admin(*proposer);
  }
  if (authorised) return {};
  // Sorting makes the log line and the error independent of proposal order. The log has to be
  // written first, because the lists are moved into the error afterwards.
  std::ranges::sort(added);
  std::ranges::sort(removed);
  log::warn(kGroupLogTarget, "Commit enforcement: refusing an unauthorized membership commit before merge",
            {log::field("group_id", id), log::field("committer", committer), log::field("added", joined(added)),
             log::field("removed", joined(removed))});
  return std::unexpected(MlsError::commit_not_authorized(std::string(committer), std::move(added), std::move(removed)));
}

}  // namespace velkor::mls
