/*
 * Keeps a user's MLS signing identity: loads or creates the key pair in storage, holds the
 * credential and signer in two locked slots, and signs with them. load_or_create_identity fills
 * the slots through install_identity, and until then the accessors, and the signing built on them,
 * fail with not_initialized. mint_identity works on storage alone and leaves no manager
 * initialised. Both paths use the same identity record, so a key minted first is found by a later
 * load.
 */
#include "mls/manager/mls_manager.h"

#include "mls/identity_assertion.h"
#include "mls/identity_keys.h"
#include "mls/manager/log_targets.h"
#include "mls/storage/mls_namespaces.h"
#include "platform/log/log.h"
#include "sealed/sealed_error.h"

namespace velkor::mls {

namespace log = platform::log;
using Kind = MlsError::Kind;

namespace {

// The stored identity record, if any.
std::expected<std::optional<Bytes>, MlsError> load_identity_record(MlsStorageBackend& storage) {
  auto loaded = storage.load(kNsIdentity, kIdentityKey);
  if (!loaded) return std::unexpected(MlsError::storage_error(std::move(loaded.error())));
  return std::move(*loaded);
}

// Parses the record, then wipes the loaded copy of the private key.
std::expected<SignatureKeys, MlsError> parse_identity_record(Bytes record) {
  auto keys = signature_keys_from_json(record);
  // Wiping before the result is tested clears the key bytes on a failed parse as well.
  platform::crypto::wipe(record);
  if (!keys) {
    return std::unexpected(
        MlsError::with_text(Kind::Deserialization, "Failed to deserialize signature keys: " + keys.error().display()));
  }
  return std::move(*keys);
}

std::expected<void, MlsError> store_identity_record(MlsStorageBackend& storage, const SignatureKeys& keys) {
  auto text = signature_keys_to_json(keys);
  if (!text) return std::unexpected(std::move(text.error()));
  // text must stay alive through this call, since the storage is handed a view of it.
  auto stored = storage.store(kNsIdentity, kIdentityKey, text->view());
  if (!stored) return std::unexpected(MlsError::storage_error(std::move(stored.error())));
  return {};
}

}  // namespace

// Both stores share one storage, provider, random source and clock, but the commit_enforcement
// setting reaches the group store alone. The random source is kept as a pointer, so it must
// outlive the manager.
MlsManager::MlsManager(SharedMlsStorage storage, std::string user_id,
                       std::shared_ptr<const platform::time::Clock> clock, platform::crypto::RandomSource& random,
                       bool commit_enforcement)
    : storage_(std::move(storage)),
      provider_(storage_),
      user_id_(std::move(user_id)),
      clock_(std::move(clock)),
      random_(&random),
      session_store_(storage_, provider_, random, clock_, false),
      group_store_(storage_, provider_, random, clock_, commit_enforcement) {}

// Needs no user id, because the address is derived from the key itself. Calling it again on the
// same storage returns the stored key rather than a new one; an unreadable record is an error and
// is not replaced.
std::expected<MintedIdentity, MlsError> MlsManager::mint_identity(const SharedMlsStorage& storage,
                                                                  platform::crypto::RandomSource& random) {
  auto record = load_identity_record(*storage);
  if (!record) return std::unexpected(std::move(record.error()));
  SignatureKeys keys;
  if (*record) {
    auto parsed = parse_identity_record(std::move(**record));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    keys = std::move(*parsed);
  } else {
    keys = SignatureKeys::generate(random);
    if (auto stored = store_identity_record(*storage, keys); !stored) return std::unexpected(std::move(stored.error()));
    log::info(kManagerLogTarget, "Minted a new identity key");
  }
  auto address = derive_address_from_key(keys.public_key);
  if (!address) return std::unexpected(std::move(address.error()));
  return MintedIdentity{std::move(keys), *address};
}

std::expected<void, MlsError> MlsManager::load_or_create_identity() {
  auto record = load_identity_record(*storage_);
  if (!record) return std::unexpected(std::move(record.error()));
  if (*record) {
    auto keys = parse_identity_record(std::move(**record));
    if (!keys) return std::unexpected(std::move(keys.error()));
    // The stored key is checked against the user id before it is installed, so a mismatch leaves
    // both slots as they were.
    if (auto bound = check_identity_address(user_id_, keys->public_key); !bound) return bound;
    if (auto installed = install_identity(*keys); !installed) return installed;
    log::debug(kManagerLogTarget, "Loaded existing MLS identity", {log::field("user_id", user_id_)});
    return {};
  }
  SignatureKeys keys = SignatureKeys::generate(*random_);
  // Checked before the record is written: if the user id is an address that the fresh key does not
  // derive to, nothing is stored.
  if (auto bound = check_identity_address(user_id_, keys.public_key); !bound) return bound;
  // Stored before it is installed, so the manager does not start using a key that failed to
  // persist.
  if (auto stored = store_identity_record(*storage_, keys); !stored) return stored;
  if (auto installed = install_identity(keys); !installed) return installed;
  log::info(kManagerLogTarget, "Created new MLS identity", {log::field("user_id", user_id_)});
  return {};
}

// Writes the user id's bytes as the credential identity, the value that receivers compare with the
// claimed sender. The private key is cloned because the caller keeps its own copy.
std::expected<void, MlsError> MlsManager::install_identity(const SignatureKeys& keys) {
  CredentialWithKey credential{kBasicCredentialType, Bytes(user_id_.begin(), user_id_.end()), keys.public_key};
  {
    auto slot = credential_slot_.lock();
    if (!slot) return std::unexpected(MlsError::not_initialized());
    **slot = std::move(credential);
  }
  auto slot = signer_slot_.lock();
  if (!slot) return std::unexpected(MlsError::not_initialized());
  **slot = SignatureKeys{keys.private_key.clone(), keys.public_key, keys.signature_scheme};
  return {};
}

std::expected<CredentialWithKey, MlsError> MlsManager::credential_with_key() const {
  auto slot = credential_slot_.read();
  // Covers both a lock that could not be taken and a slot that is still empty.
  if (!slot || !**slot) return std::unexpected(MlsError::not_initialized());
  return ***slot;
}

// Hands out a copy, so the caller can use the key after the read lock is released.
std::expected<SignatureKeys, MlsError> MlsManager::signer() const {
  auto slot = signer_slot_.read();
  if (!slot || !**slot) return std::unexpected(MlsError::not_initialized());
  return copy_signature_keys(***slot);
}

std::expected<Bytes, MlsError> MlsManager::identity_public_key() const {
  auto credential = credential_with_key();
  if (!credential) return std::unexpected(std::move(credential.error()));
  return std::move(credential->signature_key);
}

std::expected<platform::crypto::Ed25519Signature, MlsError> MlsManager::sign_data(ByteView data) const {
  auto keys = signer();
  if (!keys) return std::unexpected(std::move(keys.error()));
  // The qualifier is needed: inside the class, plain sign_data would find this member instead of
  // the free function.
  return mls::sign_data(keys->private_key.view(), data);
}

// The signature covers the payload alone; the public key is placed beside it in the encoded
// assertion.
std::expected<Bytes, MlsError> MlsManager::identity_assertion(ByteView payload) const {
  auto public_key = identity_public_key();
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  auto signature = sign_data(payload);
  if (!signature) return std::unexpected(std::move(signature.error()));
  auto assertion = encode_identity_assertion(*public_key, *signature, payload);
  if (!assertion) return std::unexpected(from_sealed(assertion.error()));
  return std::move(*assertion);
}

// Binds a user id to a key when the id parses as an address, by deriving the key's address and
// comparing the two. Any other form of user id has nothing to compare and is accepted.
std::expected<void, MlsError> check_identity_address(std::string_view user_id, ByteView public_key) {
  auto claimed = core::parse_address(user_id);
  if (!claimed) return {};
  auto derived = derive_address_from_key(public_key);
  if (!derived) return std::unexpected(std::move(derived.error()));
  if (*derived == *claimed) return {};
  return std::unexpected(
      MlsError::identity_address_mismatch(core::encode_address(*claimed), core::encode_address(*derived)));
}

}  // namespace velkor::mls
