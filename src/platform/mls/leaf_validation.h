// Validity of a LeafNode (RFC 9420 section 7.3) and of a KeyPackage
// (section 10.1): signatures, source, capabilities against the group's
// required capabilities, extension support and lifetime. Stateless
// functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "platform/base/bytes.h"
#include "platform/mls/key_package.h"
#include "platform/mls/leaf_node.h"
#include "platform/mls/mls_lib_error.h"
#include "platform/mls/protocol_enums.h"

namespace velkor::platform::mls {

// Where a leaf is checked. `group_id` and `leaf_index` enter the signature
// of update and commit leaves; `now_seconds`, when given, is checked
// against the lifetime of key-package leaves.
struct LeafContext {
  ByteView group_id;
  std::uint32_t leaf_index = 0;
  std::span<const Extension> group_extensions;
  std::optional<std::uint64_t> now_seconds;
};

// The extension and proposal types every client supports without listing them.
bool is_default_extension(ExtensionType type);
bool is_default_proposal(ProposalType type);

// LifetimeExpired or LifetimeNotStarted when `now_seconds` lies outside
// [not_before, not_after].
std::expected<void, MlsLibError> check_lifetime(const Lifetime& lifetime, std::uint64_t now_seconds);

// The leaf's capabilities cover the required_capabilities extension among
// `context.group_extensions`; ProtocolViolation otherwise.
std::expected<void, MlsLibError> check_leaf_capabilities(const LeafNode& leaf, const LeafContext& context);

// Every rule of section 7.3 that concerns the leaf alone. `expected_source`
// is the source the leaf must have where it appears (nullopt inside a
// ratchet tree, where any source is allowed). Errors: InvalidSignature,
// ProtocolViolation, Unsupported (a credential other than Basic) and the
// lifetime kinds.
std::expected<void, MlsLibError> validate_leaf_node(const LeafNode& leaf, std::optional<LeafNodeSource> expected_source,
                                                    const LeafContext& context);

// Section 10.1 for ciphersuite 1 and version mls10, with the leaf checked
// as a key-package leaf: both signatures, init key distinct from the
// encryption key, extensions listed in the capabilities, lifetime when
// `context.now_seconds` is given.
std::expected<void, MlsLibError> validate_key_package(const KeyPackage& key_package, const LeafContext& context);

// Whether the key package carries the last_resort extension.
bool is_last_resort(const KeyPackage& key_package);

}  // namespace velkor::platform::mls
