/*
 * Decides whether a leaf node or key package is acceptable and returns the first failed check as
 * an error. validate_key_package looks at its own header fields, runs validate_leaf_node on the
 * embedded leaf, and then verifies the outer signature with that leaf's key. validate_leaf_node
 * tests shape and key sizes first, then the signature, and last what the leaf claims to support
 * and its lifetime. Group extensions, group id, leaf index and time arrive in LeafContext, and
 * nothing is kept between calls.
 */
#include "platform/mls/leaf_validation.h"

#include <algorithm>
#include <string>

#include "platform/mls/extensions.h"
#include "platform/mls/hpke.h"
#include "platform/mls/labelled_crypto.h"

namespace velkor::platform::mls {

namespace {

template <typename T>
bool listed(const std::vector<T>& list, T value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string number(auto value) { return std::to_string(static_cast<std::uint64_t>(value)); }

std::expected<void, MlsLibError> check_required_capabilities(const Capabilities& capabilities,
                                                             std::span<const Extension> group_extensions) {
  for (const Extension& e : group_extensions) {
    // A group without this extension requires nothing, so the loop ends and the leaf passes. If
    // the extension is present but does not decode, that error rejects the leaf.
    if (e.extension_type != ExtensionType::RequiredCapabilities) continue;
    auto required = decode<RequiredCapabilitiesExtension>(e.extension_data);
    if (!required) return std::unexpected(required.error());
    for (ExtensionType t : required->extension_types) {
      if (!is_default_extension(t) && !listed(capabilities.extensions, t)) {
        return std::unexpected(protocol_violation("leaf does not support the required extension " + number(t)));
      }
    }
    for (ProposalType t : required->proposal_types) {
      if (!is_default_proposal(t) && !listed(capabilities.proposals, t)) {
        return std::unexpected(protocol_violation("leaf does not support the required proposal " + number(t)));
      }
    }
    // Credentials have no default set, unlike extensions and proposals, so even a basic credential
    // must be listed when required.
    for (CredentialType t : required->credential_types) {
      if (!listed(capabilities.credentials, t)) {
        return std::unexpected(protocol_violation("leaf does not support the required credential " + number(t)));
      }
    }
  }
  return {};
}

// Default extension types pass unlisted. `where` names the carrier, leaf or key package, in the
// error text only.
std::expected<void, MlsLibError> check_listed_extensions(const Capabilities& capabilities,
                                                         const std::vector<Extension>& extensions, const char* where) {
  for (const Extension& e : extensions) {
    if (!is_default_extension(e.extension_type) && !listed(capabilities.extensions, e.extension_type)) {
      return std::unexpected(protocol_violation(std::string(where) + " extension " + number(e.extension_type) +
                                                " is not listed in the leaf's capabilities"));
    }
  }
  return {};
}

}  // namespace

bool is_default_extension(ExtensionType type) {
  auto value = static_cast<std::uint16_t>(type);
  // Types 1 to 5 count as supported without being listed; 0 and 6, for instance, must appear in
  // the capabilities.
  return value >= 1 && value <= 5;
}

bool is_default_proposal(ProposalType type) {
  auto value = static_cast<std::uint16_t>(type);
  // The same rule for proposals, with 1 to 7 as the implied range, so 8 must be listed.
  return value >= 1 && value <= 7;
}

// Runs just the required-capabilities part of validate_leaf_node, without looking at signature,
// keys or lifetime.
std::expected<void, MlsLibError> check_leaf_capabilities(const LeafNode& leaf, const LeafContext& context) {
  return check_required_capabilities(leaf.capabilities, context.group_extensions);
}

std::expected<void, MlsLibError> check_lifetime(const Lifetime& lifetime, std::uint64_t now_seconds) {
  // Both bounds are inclusive. For a lifetime from 100 to 200, the times 100 and 200 pass, 99
  // gives LifetimeNotStarted and 201 gives LifetimeExpired. If the bounds are reversed, no time
  // passes.
  if (now_seconds < lifetime.not_before) {
    return std::unexpected(MlsLibError(MlsLibError::Kind::LifetimeNotStarted,
                                       "leaf lifetime starts at " + std::to_string(lifetime.not_before) +
                                           ", after the time " + std::to_string(now_seconds)));
  }
  if (now_seconds > lifetime.not_after) {
    return std::unexpected(
        MlsLibError(MlsLibError::Kind::LifetimeExpired, "leaf lifetime ended at " + std::to_string(lifetime.not_after) +
                                                            ", before the time " + std::to_string(now_seconds)));
  }
  return {};
}

std::expected<void, MlsLibError> validate_leaf_node(const LeafNode& leaf, std::optional<LeafNodeSource> expected_source,
                                                    const LeafContext& context) {
  // With no expected source given, any of the three kinds of leaf is accepted here.
  if (expected_source && leaf.source.tag() != *expected_source) {
    return std::unexpected(protocol_violation("leaf node source " + number(leaf.source.tag()) + " where " +
                                              number(*expected_source) + " is required"));
  }
  if (!leaf.credential.holds<BasicCredential>()) {
    return std::unexpected(unsupported("credential type " + number(leaf.credential.tag())));
  }
  // Tested before the signature, so a badly sized key is reported as a protocol violation and not
  // as an invalid signature.
  if (leaf.signature_key.size() != kSignaturePublicKeySize || leaf.encryption_key.size() != kHpkePublicKeySize) {
    return std::unexpected(protocol_violation("leaf node key of the wrong size"));
  }
  // For update and commit leaves the group id and index are part of the signed bytes, so a leaf
  // signed for index 3 does not verify at index 4. For key-package leaves both are ignored.
  Bytes tbs = leaf_node_tbs(leaf, context.group_id, context.leaf_index);
  if (auto verified = verify_with_label(leaf.signature_key, "LeafNodeTBS", tbs, leaf.signature); !verified) {
    return std::unexpected(verified.error());
  }
  const Capabilities& capabilities = leaf.capabilities;
  if (!listed(capabilities.versions, ProtocolVersion::Mls10) || !listed(capabilities.cipher_suites, kCipherSuite)) {
    return std::unexpected(protocol_violation("leaf does not support the group's version and cipher suite"));
  }
  // A leaf has to claim support for the credential it carries itself, not just for those the group
  // requires.
  if (!listed(capabilities.credentials, leaf.credential.tag())) {
    return std::unexpected(protocol_violation("leaf credential type is not listed in its capabilities"));
  }
  if (auto ok = check_required_capabilities(capabilities, context.group_extensions); !ok) return ok;
  if (auto ok = check_listed_extensions(capabilities, leaf.extensions, "leaf"); !ok) return ok;
  // Only key-package leaves carry a lifetime. A caller that sets no time skips this check, and the
  // leaf is accepted whatever its lifetime says.
  if (const Lifetime* lifetime = leaf.source.get_if<Lifetime>(); lifetime != nullptr && context.now_seconds) {
    if (auto ok = check_lifetime(*lifetime, *context.now_seconds); !ok) return ok;
  }
  return {};
}

std::expected<void, MlsLibError> validate_key_package(const KeyPackage& key_package, const LeafContext& context) {
  if (key_package.version != ProtocolVersion::Mls10) {
    return std::unexpected(unsupported("key package version " + number(key_package.version)));
  }
  if (key_package.cipher_suite != kCipherSuite) {
    return std::unexpected(unsupported("key package cipher suite " + number(key_package.cipher_suite)));
  }
  if (key_package.init_key.size() != kHpkePublicKeySize) {
    return std::unexpected(protocol_violation("key package init key of the wrong size"));
  }
  LeafContext leaf_context = context;
  // The leaf must have the key-package source, whose signed form holds neither group id nor index,
  // so the index left in the copy has no effect.
  leaf_context.group_id = {};
  if (auto ok = validate_leaf_node(key_package.leaf_node, LeafNodeSource::KeyPackage, leaf_context); !ok) return ok;
  // The package is signed with the key inside its own leaf. validate_leaf_node has already checked
  // that key's size and the leaf's signature, so it must run first.
  if (auto verified = verify_with_label(key_package.leaf_node.signature_key, "KeyPackageTBS",
                                        key_package_tbs(key_package), key_package.signature);
      !verified) {
    return std::unexpected(verified.error());
  }
  // The init key serves for joining, while the encryption key stays in use in the tree, so one key
  // must not fill both roles.
  if (key_package.init_key == key_package.leaf_node.encryption_key) {
    return std::unexpected(protocol_violation("key package init key equals its encryption key"));
  }
  // A key package has no capabilities of its own, so its extensions are measured against those of
  // its leaf. An unlisted type outside the default range rejects the package even though both
  // signatures verified.
  return check_listed_extensions(key_package.leaf_node.capabilities, key_package.extensions, "key package");
}

// Presence of the extension is enough; its data is not read.
bool is_last_resort(const KeyPackage& key_package) {
  return std::any_of(key_package.extensions.begin(), key_package.extensions.end(),
                     [](const Extension& e) { return e.extension_type == ExtensionType::LastResort; });
}

}  // namespace velkor::platform::mls
