// MlsManager: the one object through which the engine uses MLS. It binds
// the RFC 9420 library to the MLS storage backend, holds the install's
// identity (whose address is the user id), keeps the pool of the install's
// own key packages and checks and imports other installs' key packages.
// Thread-safety: callers hold the engine's MLS lock (shared for every
// operation here); the two identity slots have reader-writer locks of their
// own, taken after it, one at a time, only for the time of a copy.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/peer_address.h"
#include "core/sync.h"
#include "mls/manager/key_package_bundle.h"
#include "mls/manager/signature_keys.h"
#include "mls/mls_error.h"
#include "mls/storage/mls_storage_adapter.h"
#include "mls/storage/mls_storage_backend.h"
#include "platform/base/bytes.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/random.h"
#include "platform/mls/key_package.h"
#include "platform/mls/leaf_node.h"
#include "platform/time/clock.h"

namespace velkor::mls {

inline constexpr std::uint16_t kBasicCredentialType = 1;
// The push pool is at capacity at this many push-eligible live bundles.
inline constexpr std::size_t kPushPoolCapacity = 64;

// The identity's MLS credential: a basic credential whose identity is the
// user id's UTF-8, with the identity public key as its signature key.
struct CredentialWithKey {
  std::uint16_t credential_type = kBasicCredentialType;
  Bytes identity;
  Bytes signature_key;

  platform::mls::Credential credential() const { return platform::mls::BasicCredential{identity}; }
};

struct MintedIdentity {
  SignatureKeys keys;
  core::PeerAddress address;  // the address digest of the public key
};

struct PushKeyPackage {
  KeyPackageBundle bundle;
  // The pool was full and the bundle is also another peer's.
  bool shared_at_capacity = false;
};

class MlsManager {
 public:
  // Draws nothing and cannot fail. The library's calls take `random`
  // (production: system_random(), which faults with InternalFault if the
  // system source fails); `clock` gives every wall-clock time.
  MlsManager(SharedMlsStorage storage, std::string user_id, std::shared_ptr<const platform::time::Clock> clock,
             platform::crypto::RandomSource& random = platform::crypto::system_random());
  MlsManager(const MlsManager&) = delete;
  MlsManager& operator=(const MlsManager&) = delete;

  const std::string& user_id() const { return user_id_; }

  // --- identity ---

  // Loads the stored identity key pair, or creates and stores one; runs
  // before any manager exists, to learn the user id.
  static std::expected<MintedIdentity, MlsError> mint_identity(
      const SharedMlsStorage& storage, platform::crypto::RandomSource& random = platform::crypto::system_random());
  // Loads (or creates) the identity, checks it against the user id and
  // fills both slots. The stored record is never rewritten.
  std::expected<void, MlsError> load_or_create_identity();

  // Copies out of the slots; NotInitialized while a slot is empty or poisoned.
  std::expected<CredentialWithKey, MlsError> credential_with_key() const;
  // An independent copy made through the record's JSON form.
  std::expected<SignatureKeys, MlsError> signer() const;
  std::expected<Bytes, MlsError> identity_public_key() const;
  std::expected<platform::crypto::Ed25519Signature, MlsError> sign_data(ByteView data) const;
  // Public key (32) ‖ signature over the payload (64) ‖ payload.
  std::expected<Bytes, MlsError> identity_assertion(ByteView payload) const;

  // --- key-package pool ---

  std::expected<KeyPackageBundle, MlsError> create_key_package(bool reserved_for_publication);
  std::expected<KeyPackageBundle, MlsError> generate_key_package() { return create_key_package(false); }
  std::expected<KeyPackageBundle, MlsError> generate_publication_key_package() { return create_key_package(true); }
  // The first pending bundle in listing order, or a new one.
  std::expected<KeyPackageBundle, MlsError> get_or_create_key_package();
  std::expected<std::vector<KeyPackageBundle>, MlsError> pending_key_packages();
  // The package the push path sends to `peer_id`: the peer's own, else the
  // newest unassigned (assigned now), else at capacity the newest
  // push-eligible one (shared), else a new one assigned to the peer.
  std::expected<PushKeyPackage, MlsError> key_package_for_push(std::string_view peer_id);
  std::expected<KeyPackageBundle, MlsError> assign_key_package(KeyPackageBundle bundle, std::string_view peer_id);
  std::expected<void, MlsError> mark_key_package_synced(std::string_view package_id);
  // Purges a package the publication minted and did not publish.
  std::expected<void, MlsError> reclaim_key_package(std::string_view package_id);

  // The bundle when it is live (unexpired, decodable, private init key
  // stored); prunes dead bundles, purges those past the grace period and
  // rewraps a legacy raw-bytes record.
  std::expected<std::optional<KeyPackageBundle>, MlsError> load_live_key_package(std::string_view package_id);
  // The private init key first (a failure there keeps the record for a
  // retry and succeeds), then the bundle record.
  std::expected<void, MlsError> purge_key_package(std::string_view package_id, const KeyPackageBundle& bundle);

  // --- other installs' key packages ---

  // Decodes and validates by this device's clock; a refused lifetime is
  // KeyPackageOutsideValidityWindow. Touches no storage.
  std::expected<platform::mls::KeyPackage, MlsError> validate_key_package(ByteView key_package) const;
  // Validates, binds to `user_id` and stores the bytes unchanged as the
  // contact's key package (one per contact; a new import replaces it).
  std::expected<void, MlsError> import_key_package(std::string_view user_id, ByteView key_package);

 private:
  friend struct MlsManagerTestAccess;

  std::expected<void, MlsError> install_identity(const SignatureKeys& keys);
  // Every bundle the live-bundle loader returns, in listing order.
  std::expected<std::vector<KeyPackageBundle>, MlsError> live_key_packages();
  std::expected<void, MlsError> store_bundle(const KeyPackageBundle& bundle);
  std::expected<void, MlsError> prune_key_package(std::string_view package_id, std::string_view reason);

  SharedMlsStorage storage_;
  MlsStorageAdapter provider_;
  std::string user_id_;
  std::shared_ptr<const platform::time::Clock> clock_;
  platform::crypto::RandomSource* random_;
  core::PoisonableRwLock<std::optional<CredentialWithKey>> credential_slot_;
  core::PoisonableRwLock<std::optional<SignatureKeys>> signer_slot_;
};

// Success when `user_id` is no address (it binds no key) or when the key
// derives to it; IdentityAddressMismatch or InvalidPublicKey otherwise.
std::expected<void, MlsError> check_identity_address(std::string_view user_id, ByteView public_key);

}  // namespace velkor::mls
