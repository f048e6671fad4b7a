/*
 * Builds signed key packages and keeps them, together with their private keys, in the storage
 * provider. make_key_package generates the HPKE pairs, has sign_leaf_node sign the leaf and then
 * signs the package around it; create_key_package also writes the result under the package's hash
 * reference. Loading and deleting take that same reference. External PSKs go to the same storage
 * under their own entry kind.
 */
#include "platform/mls/key_packages.h"

#include "platform/base/internal_fault.h"
#include "platform/crypto/ed25519.h"
#include "platform/mls/hpke.h"
#include "platform/mls/labelled_crypto.h"
#include "platform/mls/state_codec.h"

namespace velkor::platform::mls {

std::expected<SignatureKeyPair, MlsLibError> signature_key_pair(ByteView private_key) {
  if (private_key.size() != kSignaturePrivateKeySize) {
    return std::unexpected(invalid_input("signature private key must be 32 bytes"));
  }
  auto public_key = crypto::ed25519_public_key(private_key);
  if (!public_key) return std::unexpected(MlsLibError(MlsLibError::Kind::Crypto, public_key.error().display()));
  return SignatureKeyPair{SecretBytes(private_key), Bytes(public_key->begin(), public_key->end())};
}

SignatureKeyPair generate_signature_key_pair(crypto::RandomSource& random) {
  SecretBytes seed(kSignaturePrivateKeySize);
  random.fill(seed.mutable_view());
  auto public_key = crypto::ed25519_public_key(seed.view());
  // The seed has the required size by construction, so a refusal is an internal fault, unlike in
  // signature_key_pair, where the key comes from the caller.
  if (!public_key) throw InternalFault("Ed25519 refused a 32-byte seed");
  return SignatureKeyPair{std::move(seed), Bytes(public_key->begin(), public_key->end())};
}

// LastResort is listed because make_key_package may attach that extension; an extension added
// there should be advertised here too.
Capabilities default_capabilities() {
  return Capabilities{
      {ProtocolVersion::Mls10}, {kCipherSuite}, {ExtensionType::LastResort}, {}, {CredentialType::Basic}};
}

std::expected<void, MlsLibError> sign_leaf_node(LeafNode& leaf, const SignatureKeyPair& signer, ByteView group_id,
                                                std::uint32_t leaf_index) {
  // Set before leaf_node_tbs runs, because the signature covers this key. If signing fails, the
  // leaf keeps the new key beside its previous signature.
  leaf.signature_key = signer.public_key;
  auto signature = sign_with_label(signer.private_key.view(), "LeafNodeTBS", leaf_node_tbs(leaf, group_id, leaf_index));
  if (!signature) return std::unexpected(signature.error());
  leaf.signature = std::move(*signature);
  return {};
}

std::expected<KeyPackageBundle, MlsLibError> make_key_package(crypto::RandomSource& random,
                                                              const Credential& credential,
                                                              const SignatureKeyPair& signer, Lifetime lifetime,
                                                              bool last_resort) {
  // Two independent pairs: the init key serves for joining through a Welcome, the encryption key
  // for the member's leaf in the ratchet tree.
  HpkeKeyPair init = hpke_generate_key_pair(random);
  HpkeKeyPair encryption = hpke_generate_key_pair(random);
  KeyPackage key_package;
  key_package.init_key = init.public_key;
  key_package.leaf_node.encryption_key = encryption.public_key;
  key_package.leaf_node.credential = credential;
  key_package.leaf_node.capabilities = default_capabilities();
  key_package.leaf_node.source = lifetime;
  // The leaf belongs to no group yet, hence the empty group id and index 0. It must be signed
  // before the package, whose own signature covers the complete leaf.
  if (auto signed_leaf = sign_leaf_node(key_package.leaf_node, signer, {}, 0); !signed_leaf) {
    return std::unexpected(signed_leaf.error());
  }
  // Has to precede key_package_tbs, or the extension would be missing from the signed bytes.
  if (last_resort) key_package.extensions.push_back(Extension{ExtensionType::LastResort, {}});
  auto signature = sign_with_label(signer.private_key.view(), "KeyPackageTBS", key_package_tbs(key_package));
  if (!signature) return std::unexpected(signature.error());
  key_package.signature = std::move(*signature);
  return KeyPackageBundle{std::move(key_package), std::move(init.private_key), std::move(encryption.private_key)};
}

std::expected<KeyPackageBundle, MlsLibError> create_key_package(StorageProvider& storage, crypto::RandomSource& random,
                                                                const Credential& credential,
                                                                const SignatureKeyPair& signer, Lifetime lifetime,
                                                                bool last_resort) {
  auto bundle = make_key_package(random, credential, signer, lifetime, last_resort);
  if (!bundle) return bundle;
  // The encoding includes the signature, so the reference can be computed only once the package is
  // finished.
  KeyPackageRefKey key{make_key_package_ref(bundle->key_package)};
  if (auto written = storage.write(StorageEntry::KeyPackage, key, JsonOut<KeyPackageBundle>(*bundle)); !written) {
    // The bundle is dropped when the write fails, so a caller does not publish a package whose
    // private keys were not stored.
    return std::unexpected(written.error());
  }
  return bundle;
}

std::expected<std::optional<KeyPackageBundle>, MlsLibError> load_key_package(StorageProvider& storage,
                                                                             ByteView reference) {
  JsonIn<KeyPackageBundle> bundle;
  auto found =
      storage.read(StorageEntry::KeyPackage, KeyPackageRefKey{Bytes(reference.begin(), reference.end())}, bundle);
  if (!found) return std::unexpected(found.error());
  // An unknown reference is not an error: the caller gets a successful result holding an empty
  // optional.
  if (!*found) return std::optional<KeyPackageBundle>();
  return std::move(bundle.value);
}

// The entry holds the whole bundle, so both private keys go with the package.
std::expected<void, MlsLibError> delete_key_package(StorageProvider& storage, ByteView reference) {
  return storage.remove(StorageEntry::KeyPackage, KeyPackageRefKey{Bytes(reference.begin(), reference.end())});
}

std::expected<void, MlsLibError> store_external_psk(StorageProvider& storage, ByteView psk_id, ByteView secret) {
  PskBundle psk{SecretBytes(secret)};
  return storage.write(StorageEntry::Psk, ExternalPskKey{Bytes(psk_id.begin(), psk_id.end())}, JsonOut<PskBundle>(psk));
}

}  // namespace velkor::platform::mls
