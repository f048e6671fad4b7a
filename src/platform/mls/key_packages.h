// Making the member's own signed leaves and key packages (RFC 9420
// sections 7.2 and 10) and keeping key packages with their private keys
// in storage under their KeyPackageRef. Stateless functions over the
// storage passed in.
#pragma once

#include <expected>
#include <optional>

#include "platform/base/bytes.h"
#include "platform/crypto/random.h"
#include "platform/mls/group_state.h"
#include "platform/mls/leaf_node.h"
#include "platform/mls/mls_lib_error.h"
#include "platform/mls/storage_provider.h"

namespace velkor::platform::mls {

// The key pair of an Ed25519 seed (InvalidInput unless 32 bytes).
std::expected<SignatureKeyPair, MlsLibError> signature_key_pair(ByteView private_key);
SignatureKeyPair generate_signature_key_pair(crypto::RandomSource& random);

// What every leaf made here announces: version mls10, ciphersuite 1, Basic
// credentials and the last_resort extension.
Capabilities default_capabilities();

// Signs `leaf` as LeafNodeTBS; `group_id` and `leaf_index` count only for
// update and commit leaves.
std::expected<void, MlsLibError> sign_leaf_node(LeafNode& leaf, const SignatureKeyPair& signer, ByteView group_id,
                                                std::uint32_t leaf_index);

// A key package with fresh init and encryption keys and a key-package leaf
// of the given lifetime, signed with `signer`; marked last-resort on request.
std::expected<KeyPackageBundle, MlsLibError> make_key_package(crypto::RandomSource& random,
                                                              const Credential& credential,
                                                              const SignatureKeyPair& signer, Lifetime lifetime,
                                                              bool last_resort);

// make_key_package, then the bundle written under the package's reference.
std::expected<KeyPackageBundle, MlsLibError> create_key_package(StorageProvider& storage, crypto::RandomSource& random,
                                                                const Credential& credential,
                                                                const SignatureKeyPair& signer, Lifetime lifetime,
                                                                bool last_resort);
std::expected<std::optional<KeyPackageBundle>, MlsLibError> load_key_package(StorageProvider& storage,
                                                                             ByteView reference);
std::expected<void, MlsLibError> delete_key_package(StorageProvider& storage, ByteView reference);

// Writes an external PSK where commits and Welcomes look it up.
std::expected<void, MlsLibError> store_external_psk(StorageProvider& storage, ByteView psk_id, ByteView secret);

}  // namespace velkor::platform::mls
