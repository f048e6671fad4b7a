/*
 * Reads user ids out of the leaves of a group's ratchet tree. Each walk visits the occupied leaves
 * and takes the identity bytes through credential_identity; two of them then require
 * check_leaf_address to tie those bytes to the leaf's signature key, while the lookup by user id
 * compares bytes alone. Nothing is cached, so a result describes the tree as it stood at the call.
 */
#include "mls/manager/member_identity.h"

#include <algorithm>
#include <limits>

#include "mls/identity_keys.h"
#include "mls/manager/log_targets.h"
#include "platform/log/log.h"
#include "platform/text/utf8.h"

namespace velkor::mls {

namespace lib = platform::mls;
namespace log = platform::log;

ByteView credential_identity(const lib::Credential& credential) {
  const auto* basic = credential.get_if<lib::BasicCredential>();
  // The view borrows the credential's bytes, so the credential must outlive it.
  return basic != nullptr ? ByteView(basic->identity) : ByteView();
}

std::vector<std::string> roster_members(const lib::RatchetTree& tree, std::string_view group_id,
                                        std::uint32_t& unproven) {
  std::vector<std::string> members;
  for (lib::LeafIndex index : tree.occupied_leaves()) {
    const lib::LeafNode& leaf = *tree.leaf(index);
    const ByteView identity = credential_identity(leaf.credential);
    auto proven = check_leaf_address(identity, leaf.signature_key, LeafCheckContext::StoredRoster);
    if (!proven) {
      log::warn(kGroupLogTarget, "Skipping a group member whose leaf does not prove its own identity",
                {log::field("group_id", group_id), log::field("error", proven.error().display())});
      if (unproven != std::numeric_limits<std::uint32_t>::max()) ++unproven;
      continue;
    }
    // A proven identity that is not UTF-8 is left out without a log line or a count; a user with
    // two proven leaves is listed twice.
    if (platform::text::is_valid_utf8(identity)) members.emplace_back(as_text(identity));
  }
  return members;
}

std::vector<std::pair<lib::LeafIndex, std::string>> proven_member_leaves(const lib::RatchetTree& tree) {
  std::vector<std::pair<lib::LeafIndex, std::string>> members;
  for (lib::LeafIndex index : tree.occupied_leaves()) {
    const lib::LeafNode& leaf = *tree.leaf(index);
    const ByteView identity = credential_identity(leaf.credential);
    if (check_leaf_address(identity, leaf.signature_key, LeafCheckContext::StoredRoster) &&
        platform::text::is_valid_utf8(identity)) {
      members.emplace_back(index, std::string(as_text(identity)));
    }
  }
  return members;
}

std::vector<lib::LeafIndex> member_leaves_of(const lib::RatchetTree& tree, std::string_view user_id) {
  std::vector<lib::LeafIndex> leaves;
  for (lib::LeafIndex index : tree.occupied_leaves()) {
    // Bytes are compared as they stand, so no UTF-8 check is needed and several leaves can match.
    if (std::ranges::equal(credential_identity(tree.leaf(index)->credential), as_bytes(user_id))) {
      leaves.push_back(index);
    }
  }
  return leaves;
}

}  // namespace velkor::mls
