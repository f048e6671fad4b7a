// Joining a group from a Welcome (RFC 9420 section 12.4.3.1) in two steps:
// staging decrypts and checks everything and consumes the key package,
// storing nothing of the group; installing writes the group. Value type,
// not thread-safe.
#pragma once

#include <expected>
#include <vector>

#include "platform/mls/group.h"
#include "platform/mls/group_config.h"
#include "platform/mls/group_info.h"
#include "platform/mls/mls_lib_error.h"
#include "platform/mls/storage_provider.h"

namespace velkor::platform::mls {

class StagedWelcome {
 public:
  // Finds the member's key package by the references the Welcome names,
  // decrypts the group secrets (the key package is deleted unless it is a
  // last-resort one) and the GroupInfo, verifies its signature, builds and
  // validates the tree, finds the member's leaf, derives the keys of the
  // path secret and checks the confirmation tag. The tree comes from
  // `outside_tree` when given, else from the GroupInfo's ratchet_tree
  // extension. PSKs are looked up in storage (external ones only).
  static std::expected<StagedWelcome, MlsLibError> stage(StorageProvider& storage, const JoinConfig& config,
                                                         const Welcome& welcome,
                                                         const RatchetTreeNodes* outside_tree = nullptr);

  const Bytes& group_id() const { return group_.group_id(); }
  std::uint64_t epoch() const { return group_.epoch(); }
  const RatchetTree& tree() const { return group_.tree(); }
  const std::vector<Extension>& group_context_extensions() const { return group_.context().extensions; }
  LeafIndex own_leaf_index() const { return group_.own_leaf_index(); }

  // Writes the epoch key pairs, then the whole group.
  std::expected<Group, MlsLibError> install(StorageProvider& storage) &&;

 private:
  StagedWelcome(Group group, std::vector<HpkeKeyPair> key_pairs)
      : group_(std::move(group)), key_pairs_(std::move(key_pairs)) {}

  Group group_;
  std::vector<HpkeKeyPair> key_pairs_;
};

}  // namespace velkor::platform::mls
