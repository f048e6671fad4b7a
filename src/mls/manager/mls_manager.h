// MlsManager: the one object through which the engine uses MLS. It binds
// the RFC 9420 library to the MLS storage backend, holds the install's
// identity (whose address is the user id), keeps the pool of the install's
// own key packages, checks and imports other installs' key packages, and
// runs one-to-one sessions and multi-user groups over two group stores.
// Thread-safety: callers hold the engine's MLS lock (shared for every
// operation here); the two identity slots have reader-writer locks of their
// own, taken after it, one at a time, only for the time of a copy.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/peer_address.h"
#include "core/sync.h"
#include "mls/manager/credential_with_key.h"
#include "mls/manager/group_metadata.h"
#include "mls/manager/group_store.h"
#include "mls/manager/key_package_bundle.h"
#include "mls/manager/signature_keys.h"
#include "mls/manager/welcome_message.h"
#include "mls/mls_error.h"
#include "mls/storage/mls_storage_adapter.h"
#include "mls/storage/mls_storage_backend.h"
#include "platform/base/bytes.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/random.h"
#include "platform/mls/key_package.h"
#include "platform/mls/leaf_node.h"
#include "platform/time/clock.h"
#include "sealed/envelope.h"
#include "sealed/group_id.h"

namespace velkor::mls {

// The push pool is at capacity at this many push-eligible live bundles.
inline constexpr std::size_t kPushPoolCapacity = 64;

struct MintedIdentity {
  SignatureKeys keys;
  core::PeerAddress address;  // the address digest of the public key
};

// What adding a member yields: the newcomer's Welcome and the commit for
// the other members, with one timestamp.
struct AddedMember {
  WelcomeMessage welcome;
  sealed::EncryptedMessage commit;
};

struct PushKeyPackage {
  KeyPackageBundle bundle;
  // The pool was full and the bundle is also another peer's.
  bool shared_at_capacity = false;
};

// Where a message this member sealed stands in the session or group it
// was sealed in: its ratchet generation, how many generations behind the
// newest one a receiver still opens, and a tag that differs for every
// epoch of every session or group (one made anew under the same id
// included).
struct SessionSealing {
  std::uint32_t generation = 0;
  std::uint32_t window = 0;
  Bytes epoch_tag;
};

// A group message this member sealed: its envelope, where it stands, and
// who can open it: the signature keys of the leaves of its epoch.
struct GroupSeal {
  sealed::EncryptedMessage message;
  SessionSealing position;
  std::vector<Bytes> readers;
};

class MlsManager {
 public:
  // Draws nothing and cannot fail. The library's calls take `random`
  // (production: system_random(), which faults with InternalFault if the
  // system source fails); `clock` gives every wall-clock time.
  // `commit_enforcement` switches the admin check of membership commits
  // in multi-user groups (sessions are never checked).
  MlsManager(SharedMlsStorage storage, std::string user_id, std::shared_ptr<const platform::time::Clock> clock,
             platform::crypto::RandomSource& random = platform::crypto::system_random(),
             bool commit_enforcement = true);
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
  // An independent copy (as one made through the record's JSON form).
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

  // --- one-to-one sessions ---

  std::expected<bool, MlsError> has_session(std::string_view peer_id);
  // Whether the session with the peer is one this side joined from the
  // peer's Welcome rather than one it created; false without a session.
  std::expected<bool, MlsError> session_joined_by_welcome(std::string_view peer_id);
  std::expected<bool, MlsError> has_group(std::string_view group_id);
  // WelcomeIdentityMismatch unless the Welcome names the inviter's session slot.
  std::expected<void, MlsError> check_welcome_slot(const WelcomeMessage& welcome) const;
  // Adopts the session group of a peer's Welcome (replacing a stored one
  // only after every check).
  std::expected<GroupRoster, MlsError> join_session(const WelcomeMessage& welcome);
  // join_session for a Welcome received from a peer; once it succeeded, the
  // inviter's pending Welcome and contact key package are dropped.
  std::expected<GroupRoster, MlsError> process_session_welcome(const WelcomeMessage& welcome);
  // Sessions ("session:" ids) to decrypt_from_user, the rest to the groups.
  std::expected<std::optional<Bytes>, MlsError> decrypt(const sealed::EncryptedMessage& envelope,
                                                        std::string_view claimed_sender);
  std::expected<std::optional<Bytes>, MlsError> decrypt_from_user(const sealed::EncryptedMessage& envelope,
                                                                  std::string_view claimed_sender);
  std::expected<std::vector<std::string>, MlsError> list_sessions();
  // The signature key of the peer's leaf in the session with it (unchecked:
  // the caller binds it to the peer's address); none without a session.
  std::expected<std::optional<Bytes>, MlsError> session_peer_key(std::string_view peer_id);
  std::expected<void, MlsError> delete_session(std::string_view peer_id);
  // The session from the peer's contact key package (then deleted) and the
  // Welcome the peer needs.
  std::expected<WelcomeMessage, MlsError> create_session(std::string_view peer_id);
  // Creates the session first when there is none, storing its pending
  // Welcome before the first message exists.
  std::expected<sealed::EncryptedMessage, MlsError> encrypt_for_user(std::string_view peer_id, ByteView plaintext);
  std::expected<sealed::EncryptedMessage, MlsError> encrypt_in_session(std::string_view peer_id, ByteView plaintext);
  // None when the message can no longer open at the peer: no session, or
  // one other than the one it was sealed in, or another epoch of it.
  std::expected<std::optional<SessionSealing>, MlsError> sealing_in_session(std::string_view peer_id,
                                                                           const sealed::EncryptedMessage& envelope);
  std::expected<std::optional<WelcomeMessage>, MlsError> pending_welcome(std::string_view peer_id);
  std::expected<void, MlsError> clear_pending_welcome(std::string_view peer_id);
  std::expected<std::optional<KeyPackageBundle>, MlsError> live_key_package(std::string_view package_id) {
    return load_live_key_package(package_id);
  }

  // --- multi-user groups ---

  // "group:" + a random UUID; the creator is its first admin.
  std::expected<GroupRoster, MlsError> create_group(std::optional<std::string> name);
  // "session:" Welcomes to join_session, the rest to process_group_welcome.
  std::expected<GroupRoster, MlsError> process_welcome(const WelcomeMessage& welcome);
  std::expected<GroupRoster, MlsError> process_group_welcome(const WelcomeMessage& welcome);
  std::expected<AddedMember, MlsError> add_member(std::string_view group_id, std::string_view user_id,
                                                  ByteView key_package);
  // Removes every leaf of the user in one commit.
  std::expected<sealed::EncryptedMessage, MlsError> remove_member(std::string_view group_id, std::string_view user_id);
  std::expected<sealed::EncryptedMessage, MlsError> encrypt_group_message(std::string_view group_id,
                                                                          ByteView plaintext);
  std::expected<GroupSeal, MlsError> seal_group_message(std::string_view group_id, ByteView plaintext);
  // The content of `stored` (a message this member sealed in the group)
  // sealed again in the group's current epoch, only for leaves that could
  // open the message when it was first sealed: `stored` is of the current
  // epoch, or every current leaf is among `readers` (that first seal's;
  // none when unknown). None otherwise.
  std::expected<std::optional<GroupSeal>, MlsError> seal_group_message_anew(std::string_view group_id,
                                                                            ByteView plaintext, ByteView stored,
                                                                            const std::vector<Bytes>* readers);
  // None when the group message can no longer open at any member: the
  // group is gone, or it was sealed in another epoch (or by another member).
  std::expected<std::optional<SessionSealing>, MlsError> sealing_in_group(std::string_view group_id,
                                                                         ByteView ciphertext);
  // `removed_self`, when given, tells whether a merged commit removed the
  // local member (the group is then inactive).
  std::expected<std::optional<Bytes>, MlsError> decrypt_group_message(const sealed::EncryptedMessage& envelope,
                                                                      std::string_view claimed_sender,
                                                                      bool* removed_self = nullptr);
  // A commit refreshing the local member's keys, merged at once.
  std::expected<sealed::EncryptedMessage, MlsError> self_update(std::string_view group_id);
  // Deletes the group's MLS state; its metadata stays.
  std::expected<void, MlsError> leave_group(std::string_view group_id);
  // Stored multi-user groups (no "session:" ids), in storage order.
  std::expected<std::vector<sealed::GroupId>, MlsError> list_group_ids();
  std::expected<std::optional<GroupRoster>, MlsError> group_roster(std::string_view group_id);

  // Reading migrates roles kept the old way and writes the record back.
  std::expected<std::optional<GroupMetadata>, MlsError> load_group_metadata(std::string_view group_id);
  std::expected<void, MlsError> save_group_metadata(std::string_view group_id, const GroupMetadata& metadata);
  // Deletes the group's metadata record; a group without one is no error.
  std::expected<void, MlsError> delete_group_metadata(std::string_view group_id);
  std::expected<std::optional<GroupMetadata>, MlsError> group_metadata(std::string_view group_id) {
    return load_group_metadata(group_id);
  }
  std::expected<void, MlsError> set_group_name(std::string_view group_id, std::string name);
  // Loads the metadata (or starts a fresh one), applies `edit`, touches and
  // saves it: several fields changed in one write.
  std::expected<void, MlsError> edit_group_metadata(std::string_view group_id,
                                                    const std::function<void(GroupMetadata&)>& edit);
  std::expected<void, MlsError> set_member_role(std::string_view group_id, std::string_view user_id, GroupRole role);
  std::expected<void, MlsError> remove_member_role(std::string_view group_id, std::string_view user_id);
  // Keeps a creator already recorded.
  std::expected<void, MlsError> set_group_creator(std::string_view group_id, std::string_view user_id);

 private:
  friend struct MlsManagerTestAccess;

  std::expected<void, MlsError> install_identity(const SignatureKeys& keys);
  // session_group_id(user_id_, peer_id), remembered for the peers seen
  // last: every sealed message needs it, and both ids are parsed for it.
  std::expected<sealed::GroupId, MlsError> session_id(std::string_view peer_id) const;
  // Every bundle the live-bundle loader returns, in listing order.
  std::expected<std::vector<KeyPackageBundle>, MlsError> live_key_packages();
  std::expected<void, MlsError> store_bundle(const KeyPackageBundle& bundle);
  std::expected<void, MlsError> prune_key_package(std::string_view package_id, std::string_view reason);
  // Where a message this member sealed stands in the group's current
  // epoch; none for another epoch, another sender or undecodable bytes.
  static std::optional<SessionSealing> own_sealing(const platform::mls::Group& group, ByteView ciphertext);
  // The envelope of a message this member made in `group_id`.
  sealed::EncryptedMessage envelope(sealed::GroupId group_id, sealed::MlsMessageType type, std::uint64_t epoch,
                                    Bytes ciphertext) const;
  std::expected<platform::mls::Group, MlsError> load_existing_group(const sealed::GroupId& group_id);
  // A group addressed by its text id, as the group operations take it.
  struct NamedGroup {
    sealed::GroupId id;
    platform::mls::Group group;
  };
  std::expected<NamedGroup, MlsError> load_named_group(std::string_view group_id);
  // An application message of the loaded group, the marker saved; the
  // seal's readers are left to the caller.
  std::expected<GroupSeal, MlsError> seal_in(NamedGroup& named, ByteView plaintext);
  // Loads the metadata (or starts a fresh one), applies `change`, touches
  // and saves it.
  template <typename Change>
  std::expected<void, MlsError> change_group_metadata(std::string_view group_id, Change change);

  SharedMlsStorage storage_;
  MlsStorageAdapter provider_;
  std::string user_id_;
  std::shared_ptr<const platform::time::Clock> clock_;
  platform::crypto::RandomSource* random_;
  core::PoisonableRwLock<std::optional<CredentialWithKey>> credential_slot_;
  core::PoisonableRwLock<std::optional<SignatureKeys>> signer_slot_;
  GroupStore session_store_;  // never enforces
  mutable std::mutex session_ids_mutex_;
  mutable std::map<std::string, sealed::GroupId, std::less<>> session_ids_;
  GroupStore group_store_;
};

// "session:" + the two user ids in an order both ends agree on (by address
// digest when both are addresses, else bytewise); InvalidGroupId when the
// result is no valid group id.
std::expected<sealed::GroupId, MlsError> session_group_id(std::string_view local_user_id,
                                                          std::string_view peer_user_id);

// Success when `user_id` is no address (it binds no key) or when the key
// derives to it; IdentityAddressMismatch or InvalidPublicKey otherwise.
std::expected<void, MlsError> check_identity_address(std::string_view user_id, ByteView public_key);

}  // namespace velkor::mls
