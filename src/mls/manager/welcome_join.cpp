// Joining a group from a Welcome: staged and checked before anything of
// the group is stored; adoption replaces a stored group only then.
#include <algorithm>

#include "mls/identity_keys.h"
#include "mls/manager/group_store.h"
#include "mls/manager/log_targets.h"
#include "mls/manager/member_identity.h"
#include "platform/log/log.h"
#include "platform/mls/staged_welcome.h"
#include "platform/text/utf8.h"

namespace velkor::mls {

namespace lib = platform::mls;
namespace log = platform::log;
using Kind = MlsError::Kind;

namespace {

// Turns the library's own error into a WelcomeProcessing error, keeping its text after a fixed
// lead-in.
std::expected<lib::StagedWelcome, MlsError> stage(lib::StorageProvider& provider, const lib::Welcome& welcome) {
  auto staged = lib::StagedWelcome::stage(provider, lib::JoinConfig{}, welcome);
  if (!staged) {
    return std::unexpected(
        MlsError::with_text(Kind::WelcomeProcessing, "Failed to stage welcome: " + staged.error().display()));
  }
  return std::move(*staged);
}

// Looks at every occupied leaf, not just the inviter's, and stops at the first one that
// check_leaf_address refuses. Only when the whole tree has passed are the group context extensions
// examined.
std::expected<void, MlsError> check_welcome_tree(const lib::StagedWelcome& staged) {
  for (lib::LeafIndex index : staged.tree().occupied_leaves()) {
    // The dereference relies on occupied_leaves giving only indexes that have a leaf; walking the
    // whole index range here would meet blank ones.
    const lib::LeafNode& leaf = *staged.tree().leaf(index);
    if (auto proven = check_leaf_address(credential_identity(leaf.credential), leaf.signature_key,
                                         LeafCheckContext::WelcomeRatchetTree);
        !proven) {
      return proven;
    }
  }
  const auto& extensions = staged.group_context_extensions();
  // A single ExternalSenders entry is enough to refuse the Welcome, whatever it contains.
  if (std::ranges::any_of(extensions, [](const lib::Extension& extension) {
        return extension.extension_type == lib::ExtensionType::ExternalSenders;
      })) {
    return std::unexpected(MlsError::unsupported_sender(
        "a Welcome's group context carries an ExternalSenders extension, which would authorize a non-member to send "
        "into this group"));
  }
  return {};
}

// Staging and both checks: nothing of the group is stored yet.
std::expected<lib::StagedWelcome, MlsError> stage_and_check(lib::StorageProvider& provider, const lib::Welcome& welcome,
                                                            const sealed::GroupId& expected) {
  auto staged = stage(provider, welcome);
  if (!staged) return staged;
  // The id is compared before the tree is walked, so a Welcome for another group reports the id
  // mismatch even if its tree would fail as well.
  if (auto same = check_welcome_group_id(staged->group_id(), expected); !same) return std::unexpected(same.error());
  if (auto proven = check_welcome_tree(*staged); !proven) return std::unexpected(proven.error());
  return staged;
}

}  // namespace

// Compares raw bytes with no case folding or normalising: an installed id "Team" does not match an
// expected "team". The installed id need not be valid UTF-8, so the lossy conversion is used for
// the error text alone and never for the decision.
std::expected<void, MlsError> check_welcome_group_id(ByteView installed_id, const sealed::GroupId& expected) {
  if (std::ranges::equal(installed_id, as_bytes(expected.text()))) return {};
  return std::unexpected(
      MlsError::welcome_group_id_mismatch(expected.text(), platform::text::utf8_lossy(installed_id)));
}

// Meant for a group that is not stored yet: unlike adopt_from_welcome, nothing is deleted before
// the install.
std::expected<lib::Group, MlsError> GroupStore::join_from_welcome(const lib::Welcome& welcome,
                                                                  const sealed::GroupId& expected) {
  auto staged = stage_and_check(*provider_, welcome, expected);
  if (!staged) return std::unexpected(std::move(staged.error()));
  // Installing consumes the staged Welcome, so it must not be used after this line.
  auto group = std::move(*staged).install(*provider_);
  if (!group) {
    return std::unexpected(
        MlsError::with_text(Kind::WelcomeProcessing, "Failed to join group: " + group.error().display()));
  }
  // The marker is written last, so it is only saved for a group whose install succeeded.
  if (auto marked = save_marker(expected, *group); !marked) return std::unexpected(std::move(marked.error()));
  log::debug(kGroupLogTarget, "Joined group via Welcome", {log::field("group_id", expected.text())});
  return std::move(*group);
}

// Runs in the order stage, check, delete, install, mark. A Welcome that fails staging or either
// check returns before the delete, so the stored group is left as it was.
std::expected<lib::Group, MlsError> GroupStore::adopt_from_welcome(const lib::Welcome& welcome,
                                                                   const sealed::GroupId& expected) {
  auto staged = stage_and_check(*provider_, welcome, expected);
  if (!staged) return std::unexpected(std::move(staged.error()));
  // The old group goes first because the new one is installed under the same id, which the check
  // has just confirmed. Deleting after the install would hit the new group's state.
  if (auto deleted = delete_group(expected); !deleted) return std::unexpected(std::move(deleted.error()));
  auto group = std::move(*staged).install(*provider_);
  // By now the earlier group is gone, and the error text says so, which lets a reader of the log
  // tell this failure from one in join_from_welcome.
  if (!group) {
    return std::unexpected(MlsError::with_text(
        Kind::WelcomeProcessing,
        "Failed to install adopted group (prior group removed, key package consumed): " + group.error().display()));
  }
  if (auto marked = save_marker(expected, *group); !marked) return std::unexpected(std::move(marked.error()));
  log::debug(kGroupLogTarget, "Joined/adopted group via Welcome (non-destructive stage, best-effort swap)",
             {log::field("group_id", expected.text())});
  return std::move(*group);
}

}  // namespace velkor::mls
