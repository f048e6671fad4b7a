// The bodies of the MLS, secure-session and identity exports: each hands
// its lifted arguments to the host-API object; initialize_mls first puts
// the host's storage providers behind the engine's storage interfaces.
#include "ffi/callbacks/host_storage.h"
#include "ffi/export/velkor_bodies.h"
#include "mls/identity_keys.h"

namespace velkor::ffi::bodies {

// Carries MLS setup, identity and signing, sessions, encryption and key packages to the host-API
// object. Setup wraps the two host proxies in shared storage adapters and hands them over; most
// later calls then name a peer, a user or a package by string. Two exports do not use the api
// object at all: signature checking and the derivation of a user id from a public key. No MLS
// state is kept here.
std::expected<void, VelkorError> velkor_initialize_mls(VelkorApi& api, MlsStorageProviderArg mls_storage,
                                                       StateStorageProviderArg state_storage) {
  return api.initialize_mls(std::make_shared<HostMlsStorage>(std::move(mls_storage.proxy)),
                            std::make_shared<HostStateStorage>(std::move(state_storage.proxy)));
}

bool velkor_is_mls_initialized(VelkorApi& api) { return api.is_mls_initialized(); }

OptionalString velkor_local_address(VelkorApi& api) { return api.local_address(); }

std::expected<Bytes, VelkorError> velkor_get_identity_public_key(VelkorApi& api) {
  return api.get_identity_public_key();
}

std::expected<Bytes, VelkorError> velkor_sign_data(VelkorApi& api, Bytes data) { return api.sign_data(data); }

std::expected<bool, VelkorError> velkor_verify_signature(VelkorApi& /*api*/, Bytes public_key, Bytes data,
                                                         Bytes signature) {
  // A static member is called, so this instance's state plays no part in the check. A false value
  // is a verdict on the signature, kept apart from a VelkorError.
  return VelkorApi::verify_signature(public_key, data, signature);
}

std::expected<Bytes, VelkorError> velkor_identity_assertion(VelkorApi& api, Bytes signed_data) {
  return api.identity_assertion(signed_data);
}

std::expected<std::string, VelkorError> velkor_create_invite(VelkorApi& api, OptionalString petname, bool sign) {
  // The first arm names the optional type outright because std::nullopt needs a type to convert
  // to. The view borrows from petname, which lives until this body returns; an empty petname is
  // still present, unlike a missing one.
  return api.create_invite(petname ? std::optional<std::string_view>(*petname) : std::nullopt, sign);
}

// The return type has no room for a VelkorError, so a caller gets a plain string whatever key
// bytes it passes in.
std::string velkor_derive_user_id_from_public_key(VelkorApi& /*api*/, Bytes public_key) {
  return mls::derive_user_id_from_public_key(public_key);
}

// Success may come with no welcome message, so a caller must test the expected first and then the
// optional inside it.
std::expected<OptionalWelcomeMessage, VelkorError> velkor_establish_secure_session(VelkorApi& api, std::string peer) {
  return api.establish_secure_session(peer);
}

std::expected<EstablishmentState, VelkorError> velkor_get_establishment_state(VelkorApi& api, std::string peer) {
  return api.get_establishment_state(peer);
}

bool velkor_has_pending_key_package(VelkorApi& api, std::string peer) { return api.has_pending_key_package(peer); }

std::expected<bool, VelkorError> velkor_rekey_session(VelkorApi& api, std::string peer) {
  return api.rekey_session(peer);
}

std::expected<WelcomeMessage, VelkorError> velkor_mls_create_session(VelkorApi& api, std::string peer) {
  return api.mls_create_session(peer);
}

std::expected<void, VelkorError> velkor_mls_delete_session(VelkorApi& api, std::string peer) {
  return api.mls_delete_session(peer);
}

bool velkor_mls_has_session(VelkorApi& api, std::string peer) { return api.mls_has_session(peer); }

StringList velkor_mls_list_sessions(VelkorApi& api) { return api.mls_list_sessions(); }

std::expected<EncryptedMessage, VelkorError> velkor_mls_encrypt_for_user(VelkorApi& api, std::string user_id,
                                                                         Bytes plaintext) {
  return api.mls_encrypt_for_user(user_id, plaintext);
}

// There are three outcomes: a VelkorError, success without bytes, and success with bytes. A
// plaintext of length 0 would be the third kind and not the second.
std::expected<OptionalBytes, VelkorError> velkor_mls_decrypt(VelkorApi& api, EncryptedMessage encrypted) {
  return api.mls_decrypt(encrypted);
}

// Takes no user id, unlike velkor_mls_encrypt_for_user, so whatever is needed about the sender has
// to come from the encrypted message or from the host object.
std::expected<OptionalBytes, VelkorError> velkor_mls_decrypt_from_user(VelkorApi& api, EncryptedMessage encrypted) {
  return api.mls_decrypt_from_user(encrypted);
}

std::expected<GroupDetails, VelkorError> velkor_mls_join_session(VelkorApi& api, WelcomeMessage welcome) {
  return api.mls_join_session(welcome);
}

std::expected<GroupDetails, VelkorError> velkor_mls_process_welcome(VelkorApi& api, WelcomeMessage welcome) {
  return api.mls_process_welcome(welcome);
}

// Fetching and clearing a pending welcome are separate exports keyed by the same peer string.
// Having none shows as an empty optional here, while clearing can report a VelkorError.
OptionalWelcomeMessage velkor_mls_get_pending_welcome(VelkorApi& api, std::string peer) {
  return api.mls_get_pending_welcome(peer);
}

std::expected<void, VelkorError> velkor_mls_clear_pending_welcome(VelkorApi& api, std::string peer) {
  return api.mls_clear_pending_welcome(peer);
}

std::expected<MlsKeyPackage, VelkorError> velkor_mls_generate_key_package(VelkorApi& api) {
  return api.mls_generate_key_package();
}

std::expected<MlsKeyPackage, VelkorError> velkor_mls_get_or_create_key_package(VelkorApi& api) {
  return api.mls_get_or_create_key_package();
}

MlsKeyPackageList velkor_mls_get_pending_key_packages(VelkorApi& api) { return api.mls_get_pending_key_packages(); }

// Keyed by the id of the package, whereas the import below is keyed by user, so the two strings
// are not interchangeable.
std::expected<void, VelkorError> velkor_mls_mark_key_package_synced(VelkorApi& api, std::string package_id) {
  return api.mls_mark_key_package_synced(package_id);
}

std::expected<void, VelkorError> velkor_mls_import_key_package(VelkorApi& api, std::string user_id,
                                                               Bytes key_package_data) {
  // The pairing of user and key package bytes is passed on as the caller states it.
  return api.mls_import_key_package(user_id, key_package_data);
}

}  // namespace velkor::ffi::bodies
