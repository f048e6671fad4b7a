// One-to-one sessions: two-member groups under the "session:" id of the
// two users, created from the peer's contact key package, with the
// Welcome the peer still has to receive kept as its pending Welcome.
#include <fmt/format.h>

#include <algorithm>
#include <ranges>

#include "core/path_component.h"
#include "mls/manager/library_errors.h"
#include "mls/manager/log_targets.h"
#include "mls/manager/member_identity.h"
#include "mls/manager/mls_manager.h"
#include "mls/manager/mls_message_codec.h"
#include "mls/manager/peer_key_packages.h"
#include "mls/storage/mls_namespaces.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"
#include "platform/mls/tls_codec.h"

namespace velkor::mls {

namespace lib = platform::mls;
namespace log = platform::log;
using Kind = MlsError::Kind;

namespace {

constexpr std::string_view kInviterIdLabel = "User ID";
// Upper bound on the entries session_id keeps; reaching it empties the map.
constexpr std::size_t kRememberedSessionIds = 256;

MlsError storage(MlsStorageError error) { return MlsError::storage_error(std::move(error)); }

}  // namespace

// The smaller id goes first whichever side is local, so both ends build the same text. With the
// non-address ids "alice" and "bob", bob's side finds the peer smaller and swaps, alice's side
// does not, and both get "session:alice:bob". The digests decide only when both ids parse as
// addresses; if just one does, the texts are compared.
std::expected<sealed::GroupId, MlsError> session_group_id(std::string_view local_user_id,
                                                          std::string_view peer_user_id) {
  auto local = core::parse_address(local_user_id);
  auto peer = core::parse_address(peer_user_id);
  const bool peer_first = local && peer
                              ? std::ranges::lexicographical_compare(peer->bytes, local->bytes)
                              : std::ranges::lexicographical_compare(as_bytes(peer_user_id), as_bytes(local_user_id));
  std::string_view first = peer_first ? peer_user_id : local_user_id;
  std::string_view second = peer_first ? local_user_id : peer_user_id;
  auto id = sealed::GroupId::from_string(fmt::format("session:{}:{}", first, second));
  if (!id) return std::unexpected(from_sealed(id.error()));
  return std::move(*id);
}

// Entries are keyed by the peer alone, since the local side is user_id_. The mutex is not held
// while the id is built, so two threads may build the same one; both get equal values and emplace
// keeps the first. A failure is not remembered, so a bad peer id is parsed again on the next call.
std::expected<sealed::GroupId, MlsError> MlsManager::session_id(std::string_view peer_id) const {
  {
    std::lock_guard lock(session_ids_mutex_);
    if (auto found = session_ids_.find(peer_id); found != session_ids_.end()) return found->second;
  }
  auto id = session_group_id(user_id_, peer_id);
  if (!id) return id;
  std::lock_guard lock(session_ids_mutex_);
  // Dropping the whole map loses nothing but time, as each entry can be rebuilt from the two ids.
  // With 256 entries held, the next new peer leaves a map of one.
  if (session_ids_.size() >= kRememberedSessionIds) session_ids_.clear();
  session_ids_.emplace(std::string(peer_id), *id);
  return id;
}

// The local user id and the present time come from the manager. The epoch has to be the one the
// ciphertext was sealed in, which the caller reads from the group.
sealed::EncryptedMessage MlsManager::envelope(sealed::GroupId group_id, sealed::MlsMessageType type,
                                              std::uint64_t epoch, Bytes ciphertext) const {
  return sealed::EncryptedMessage{std::move(group_id),   type,     epoch,
                                  std::move(ciphertext), user_id_, clock_->now_unix_millis_u64()};
}

// Answers by loading the group, so a storage or loading failure comes back as an error and is not
// mistaken for a missing session.
std::expected<bool, MlsError> MlsManager::has_session(std::string_view peer_id) {
  auto id = session_id(peer_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto group = session_store_.load_group(*id);
  if (!group) return std::unexpected(std::move(group.error()));
  return group->has_value();
}

std::expected<bool, MlsError> MlsManager::session_joined_by_welcome(std::string_view peer_id) {
  auto id = session_id(peer_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto group = session_store_.load_group(*id);
  if (!group) return std::unexpected(std::move(group.error()));
  // The creator holds the first leaf; whoever joined by its Welcome, a later one.
  return group->has_value() && (*group)->own_leaf_index().value != 0;
}

std::expected<bool, MlsError> MlsManager::has_group(std::string_view group_id) {
  auto id = sealed::GroupId::create(group_id);
  if (!id) return std::unexpected(from_sealed(id.error()));
  auto group = group_store_.load_group(*id);
  if (!group) return std::unexpected(std::move(group.error()));
  return group->has_value();
}

// The slot is worked out from the local id and the named inviter, not taken from the Welcome. A
// Welcome that names one inviter but carries another pair's session id, or a multi-user group id,
// is therefore refused.
std::expected<void, MlsError> MlsManager::check_welcome_slot(const WelcomeMessage& welcome) const {
  auto expected = session_id(welcome.inviter_id);
  if (!expected) return std::unexpected(std::move(expected.error()));
  if (welcome.group_id == expected->text()) return {};
  return std::unexpected(MlsError::welcome_identity_mismatch(expected->text(), welcome.group_id));
}

// The slot, the encoding and the id are all checked before the session store is asked to adopt
// anything. The pending Welcome and the contact key package are left alone here;
// process_session_welcome adds that cleanup.
std::expected<GroupRoster, MlsError> MlsManager::join_session(const WelcomeMessage& welcome) {
  if (auto slot = check_welcome_slot(welcome); !slot) return std::unexpected(std::move(slot.error()));
  auto decoded = decode_welcome(welcome.welcome_data);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto id = sealed::GroupId::create(welcome.group_id);
  if (!id) return std::unexpected(from_sealed(id.error()));
  auto group = session_store_.adopt_from_welcome(*decoded, *id);
  if (!group) return std::unexpected(std::move(group.error()));
  GroupRoster roster = session_store_.roster(*group, *id);
  log::info(kSessionLogTarget, "Joined/adopted 1:1 session (non-destructive)",
            {log::field("session_id", welcome.group_id), log::field("inviter", welcome.inviter_id)});
  return roster;
}

std::expected<GroupRoster, MlsError> MlsManager::process_session_welcome(const WelcomeMessage& welcome) {
  // The inviter id serves as a storage key in the two deletions below, so it must be usable as one
  // before the join starts.
  if (auto usable = core::validate_path_component(welcome.inviter_id, kInviterIdLabel); !usable) {
    return std::unexpected(MlsError::with_text(Kind::InvalidUserId, usable.error().display()));
  }
  if (auto slot = check_welcome_slot(welcome); !slot) return std::unexpected(std::move(slot.error()));
  auto roster = join_session(welcome);
  if (!roster) return roster;
  // Only a Welcome that was joined replaces what this side had prepared
  // for the inviter; failures of these two deletes change nothing above.
  (void)storage_->delete_key(kNsPendingWelcome, welcome.inviter_id);
  (void)storage_->delete_key(kNsContactKeyPackage, welcome.inviter_id);
  return roster;
}

std::expected<std::optional<Bytes>, MlsError> MlsManager::decrypt(const sealed::EncryptedMessage& envelope,
                                                                  std::string_view claimed_sender) {
  // The id's prefix alone picks the path. The group path is called without `removed_self`, so a
  // caller that must learn of its own removal has to call decrypt_group_message itself.
  if (is_session_group_id(envelope.group_id.text())) return decrypt_from_user(envelope, claimed_sender);
  return decrypt_group_message(envelope, claimed_sender);
}

std::expected<std::optional<Bytes>, MlsError> MlsManager::decrypt_from_user(const sealed::EncryptedMessage& envelope,
                                                                            std::string_view claimed_sender) {
  auto expected = session_id(claimed_sender);
  if (!expected) return std::unexpected(std::move(expected.error()));
  // The expected session comes from the claimed sender, so an envelope addressed to some other
  // session fails before any group state is loaded.
  if (envelope.group_id != *expected) {
    return std::unexpected(MlsError::session_identity_mismatch(expected->text(), envelope.group_id.text()));
  }
  auto group = session_store_.load_group_for_update(envelope.group_id);
  if (!group) return std::unexpected(std::move(group.error()));
  if (!*group) return std::unexpected(MlsError::with_text(Kind::GroupNotFound, envelope.group_id.text()));
  auto message = decode_mls_message(envelope.ciphertext);
  if (!message) return std::unexpected(std::move(message.error()));
  auto outcome = session_store_.process_message(**group, envelope, *message, claimed_sender);
  if (!outcome) return outcome;
  // The marker is saved only after processing succeeded, also when the outcome holds no plaintext.
  // The group is moved into the call and must not be used afterwards. If the save fails, the
  // caller gets that error and not the plaintext.
  if (auto marked = session_store_.save_marker(envelope.group_id, std::move(**group)); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  return outcome;
}

std::expected<std::optional<SessionSealing>, MlsError> MlsManager::sealing_in_session(
    std::string_view peer_id, const sealed::EncryptedMessage& envelope) {
  auto id = session_id(peer_id);
  if (!id) return std::unexpected(std::move(id.error()));
  // A different id is an answer and not an error: the session was replaced by one under another
  // id, or the envelope never belonged to this peer.
  if (envelope.group_id != *id) return std::nullopt;
  auto group = session_store_.load_group(*id);
  if (!group) return std::unexpected(std::move(group.error()));
  if (!*group) return std::nullopt;
  return own_sealing(**group, envelope.ciphertext);
}

// Each failure becomes none, because callers ask only whether the message still has a place in the
// current epoch. Bytes that do not decode and messages for which the group reports no own
// generation are treated alike.
std::optional<SessionSealing> MlsManager::own_sealing(const lib::Group& group, ByteView ciphertext) {
  auto message = decode_mls_message(ciphertext);
  if (!message) return std::nullopt;
  auto generation = group.own_sealing_generation(*message);
  if (!generation) return std::nullopt;
  const ByteView tag = group.epoch_authenticator();
  // The tag is copied into owned bytes because `tag` is only a view, and sealing_in_session lets
  // its loaded group go as soon as this returns.
  return SessionSealing{.generation = *generation,
                        .window = group.config().sender_ratchet.out_of_order_tolerance,
                        .epoch_tag = Bytes(tag.begin(), tag.end())};
}

std::expected<std::vector<std::string>, MlsError> MlsManager::list_sessions() {
  auto ids = session_store_.list_group_ids();
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::vector<std::string> peers;
  for (const sealed::GroupId& id : *ids) {
    std::vector<std::string_view> parts;
    for (auto part : std::views::split(std::string_view(id.text()), ':')) parts.emplace_back(part.begin(), part.end());
    // Only ids of exactly three parts count. For the user "alice", "session:alice:bob" yields
    // "bob", while "session:bob:carol" names neither side as local and adds nothing.
    if (parts.size() != 3 || parts[0] != "session") continue;
    // Ordering by address can put the local user in either place, so both are compared and the
    // other part is the peer. The parts are views into the id, hence the copy into `peers`.
    if (parts[1] == user_id_) {
      peers.emplace_back(parts[2]);
    } else if (parts[2] == user_id_) {
      peers.emplace_back(parts[1]);
    }
  }
  return peers;
}

std::expected<std::optional<Bytes>, MlsError> MlsManager::session_peer_key(std::string_view peer_id) {
  auto id = session_id(peer_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto group = session_store_.load_group(*id);
  if (!group) return std::unexpected(std::move(group.error()));
  if (!*group) return std::nullopt;
  // The peer's leaf is looked up by its id and the first match is used. A session whose tree has
  // no leaf for the peer gives none, just as a missing session does.
  const std::vector<lib::LeafIndex> leaves = member_leaves_of((*group)->tree(), peer_id);
  if (leaves.empty()) return std::nullopt;
  return (*group)->tree().leaf(leaves.front())->signature_key;
}

// Only the group state goes; a pending Welcome or contact key package for the peer stays stored.
// The next encrypt_for_user then creates a new session, which fails with NoKeyPackage unless a
// contact key package is there.
std::expected<void, MlsError> MlsManager::delete_session(std::string_view peer_id) {
  auto id = session_id(peer_id);
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto deleted = session_store_.delete_group(*id); !deleted) return deleted;
  log::debug(kSessionLogTarget, "Deleted session", {log::field("session_id", id->text())});
  return {};
}

// Works in three stages: check the stored key package and the local identity, build a group and
// add the peer to it, then drop the used key package. What can be refused is refused before the
// group is created. The Welcome is returned and not stored, so a direct caller has to keep or
// deliver it; encrypt_for_user stores it.
std::expected<WelcomeMessage, MlsError> MlsManager::create_session(std::string_view peer_id) {
  auto stored = storage_->load(kNsContactKeyPackage, peer_id);
  if (!stored) return std::unexpected(storage(std::move(stored.error())));
  if (!*stored) return std::unexpected(MlsError::with_text(Kind::NoKeyPackage, std::string(peer_id)));
  // The package was checked on import, but it may have expired since, so the stored bytes go
  // through validation and the identity checks again.
  auto key_package = validate_key_package(**stored);
  if (!key_package) return std::unexpected(std::move(key_package.error()));
  const lib::LeafNode& leaf = key_package->leaf_node;
  if (auto same = check_credential_identity(credential_identity(leaf.credential), peer_id); !same) {
    return std::unexpected(std::move(same.error()));
  }
  if (auto bound = check_key_package_address(leaf.signature_key, peer_id); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  if (const auto* lifetime = leaf.source.get_if<lib::Lifetime>()) {
    if (auto admitted = check_key_package_window(lifetime->not_before, lifetime->not_after); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
  }
  // Both identity slots are read before a group exists, so an identity that is not loaded yet ends
  // the call with nothing created.
  auto credential = credential_with_key();
  if (!credential) return std::unexpected(std::move(credential.error()));
  auto keys = signer();
  if (!keys) return std::unexpected(std::move(keys.error()));
  const lib::SignatureKeyPair signer_pair = keys->library_pair();
  auto id = session_id(peer_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto existing = session_store_.load_group(*id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // An existing session is never built over, as its ratchet state is what the peer's messages
  // depend on. encrypt_for_user has already looked with has_session; this covers direct callers.
  if (*existing) {
    return std::unexpected(
        MlsError::with_text(Kind::GroupCreation, fmt::format("Session already exists with user: {}", peer_id)));
  }
  // The group starts with the local member alone, at leaf 0, which is what
  // session_joined_by_welcome later relies on to tell creator from joiner.
  auto group = session_store_.create_group(signer_pair, *id, *credential);
  if (!group) return std::unexpected(std::move(group.error()));
  lib::CommitRequest request;
  request.add.push_back(std::move(*key_package));
  request.now_seconds = clock_->now_unix_secs();
  auto commit = group->commit(provider_, *random_, signer_pair, request);
  if (!commit) return std::unexpected(from_library(commit.error(), Kind::AddMember));
  // The commit is only pending until it is merged. It can be merged at once because no other
  // member is there to receive it: the group goes from epoch 0 to epoch 1, the epoch the Welcome
  // admits the peer to.
  if (auto merged = group->merge_pending_commit(provider_); !merged) {
    return std::unexpected(from_library(merged.error(), Kind::AddMember));
  }
  // Saved after the merge so that the marker is taken from the group in its new epoch.
  if (auto marked = session_store_.save_marker(*id, *group); !marked) return std::unexpected(std::move(marked.error()));
  // A commit that adds a member has to produce a Welcome, so a missing one is a broken library
  // contract and is thrown, not returned as an MlsError.
  if (!commit->welcome) throw InternalFault("an add commit came without its Welcome");
  Bytes welcome_data = lib::encode(*commit->welcome);
  log::info(kSessionLogTarget, "Created new 1:1 session",
            {log::field("session_id", id->text()), log::field("other_user", peer_id)});
  WelcomeMessage welcome{id->text(), std::move(welcome_data), user_id_, std::nullopt, clock_->now_unix_millis_u64()};
  // The session exists now; failing the call would lose its only Welcome.
  if (auto deleted = storage_->delete_key(kNsContactKeyPackage, peer_id); !deleted) {
    // The leftover record does not block the session: the next import for this peer replaces it,
    // and process_session_welcome drops it.
    log::warn(kSessionLogTarget, "Failed to delete the contact key package a new session used",
              {log::field("other_user", peer_id), log::field("error", storage(deleted.error()).display())});
  }
  return welcome;
}

std::expected<sealed::EncryptedMessage, MlsError> MlsManager::encrypt_for_user(std::string_view peer_id,
                                                                               ByteView plaintext) {
  auto exists = has_session(peer_id);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) {
    auto welcome = create_session(peer_id);
    if (!welcome) return std::unexpected(std::move(welcome.error()));
    // Logged as a warning because the session is of no use to the peer until the Welcome reaches
    // it.
    log::warn(kSessionLogTarget, "Created new session - Welcome message needs to be sent",
              {log::field("other_user_id", peer_id)});
    const std::string text = welcome->to_json();
    // The Welcome is stored before the first message is sealed because the peer cannot open that
    // message without it. A failed store ends the call with no message.
    if (auto stored = storage_->store(kNsPendingWelcome, peer_id, as_bytes(text)); !stored) {
      return std::unexpected(storage(std::move(stored.error())));
    }
  }
  return encrypt_in_session(peer_id, plaintext);
}

// Unlike encrypt_for_user, this never creates a session; a missing one is SessionNotFound. Callers
// that have handled the Welcome themselves can use it directly.
std::expected<sealed::EncryptedMessage, MlsError> MlsManager::encrypt_in_session(std::string_view peer_id,
                                                                                 ByteView plaintext) {
  auto keys = signer();
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto id = session_id(peer_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto group = session_store_.load_group_for_update(*id);
  if (!group) return std::unexpected(std::move(group.error()));
  if (!*group) return std::unexpected(MlsError::with_text(Kind::SessionNotFound, std::string(peer_id)));
  auto message = (*group)->create_application_message(provider_, *random_, keys->library_pair(), plaintext);
  if (!message) return std::unexpected(MlsError::with_text(Kind::Encryption, message.error().display()));
  // The epoch is read now because the next step moves the group away.
  const std::uint64_t epoch = (*group)->epoch();
  // Sealing uses up a ratchet generation, so the message is handed out only once the marker is
  // saved; if that fails, the ciphertext is dropped with the error.
  if (auto marked = session_store_.save_marker(*id, std::move(**group)); !marked)
    return std::unexpected(std::move(marked.error()));
  return envelope(std::move(*id), sealed::MlsMessageType::Application, epoch, lib::encode(*message));
}

// Reading leaves the record in place, so the same Welcome can be sent again until
// clear_pending_welcome removes it. A record that does not parse is a Deserialization error and
// not none, which keeps damaged data apart from nothing pending.
std::expected<std::optional<WelcomeMessage>, MlsError> MlsManager::pending_welcome(std::string_view peer_id) {
  auto stored = storage_->load(kNsPendingWelcome, peer_id);
  if (!stored) return std::unexpected(storage(std::move(stored.error())));
  if (!*stored) return std::nullopt;
  auto welcome = WelcomeMessage::from_json(as_text(**stored));
  if (!welcome) return std::unexpected(MlsError::with_text(Kind::Deserialization, welcome.error().display()));
  return std::move(*welcome);
}

// A failed deletion is reported here, unlike in process_session_welcome, because pending_welcome
// would go on returning the record.
std::expected<void, MlsError> MlsManager::clear_pending_welcome(std::string_view peer_id) {
  if (auto deleted = storage_->delete_key(kNsPendingWelcome, peer_id); !deleted) {
    return std::unexpected(storage(std::move(deleted.error())));
  }
  return {};
}

}  // namespace velkor::mls
