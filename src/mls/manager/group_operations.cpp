// Multi-user groups: creation, Welcomes, adding and removing members,
// group messages, self-update, leaving, rosters and the metadata record.
#include <algorithm>

#include <fmt/format.h>

#include "mls/manager/library_errors.h"
#include "mls/manager/log_targets.h"
#include "mls/manager/member_identity.h"
#include "mls/manager/mls_manager.h"
#include "mls/manager/mls_message_codec.h"
#include "mls/manager/peer_key_packages.h"
#include "mls/storage/mls_namespaces.h"
#include "platform/base/internal_fault.h"
#include "platform/codec/uuid.h"
#include "platform/log/log.h"
#include "platform/mls/tls_codec.h"

namespace velkor::mls {

namespace lib = platform::mls;
namespace log = platform::log;
using Kind = MlsError::Kind;

namespace {

// Turns caller text into a checked id and translates the id type's own error into an MlsError, so
// that the methods below can pass it straight on.
std::expected<sealed::GroupId, MlsError> group_id_of(std::string_view text) {
  auto id = sealed::GroupId::create(text);
  if (!id) return std::unexpected(from_sealed(id.error()));
  return std::move(*id);
}

// The signature keys of the group's leaves: who can open what is sealed in
// its epoch. A member keeps its key from one leaf to the next.
std::vector<Bytes> leaf_signature_keys(const lib::RatchetTree& tree) {
  // Blank leaves are skipped, so the list has one key for each occupied leaf, in the order the
  // tree gives them.
  std::vector<Bytes> keys;
  for (lib::LeafIndex index : tree.occupied_leaves()) keys.push_back(tree.leaf(index)->signature_key);
  return keys;
}

// A subset test: keys {A, B} among readers {A, B, C} holds, {A, D} does not, and an empty key list
// holds for any readers.
bool all_among(const std::vector<Bytes>& keys, const std::vector<Bytes>& readers) {
  return std::ranges::all_of(keys, [&](const Bytes& key) { return std::ranges::find(readers, key) != readers.end(); });
}

// Copies just the fields a roster shows; the creator, roles and custom entries stay in the record.
void apply_metadata(GroupRoster& roster, const GroupMetadata& metadata) {
  roster.name = metadata.name;
  roster.created_at_ms = metadata.created_at_ms;
  roster.last_activity_ms = metadata.last_activity_ms;
}

}  // namespace

// Tells a failed load from a missing group and makes the latter a GroupNotFound error that carries
// the id. Methods for which a missing group is a normal answer, such as group_roster, call the
// store directly instead.
std::expected<lib::Group, MlsError> MlsManager::load_existing_group(const sealed::GroupId& group_id) {
  auto group = group_store_.load_group(group_id);
  if (!group) return std::unexpected(std::move(group.error()));
  if (!*group) return std::unexpected(MlsError::with_text(Kind::GroupNotFound, group_id.text()));
  return std::move(**group);
}

// The checked id travels with the group because the later steps, saving the marker and building
// the envelope, need both.
std::expected<MlsManager::NamedGroup, MlsError> MlsManager::load_named_group(std::string_view group_id) {
  auto id = group_id_of(group_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto group = load_existing_group(*id);
  if (!group) return std::unexpected(std::move(group.error()));
  return NamedGroup{std::move(*id), std::move(*group)};
}

// The id, the credential and the signer are obtained before the store is asked to create anything,
// so a failure in one of them leaves no group behind. The metadata is saved once the group exists,
// and the returned roster is completed from that same record.
std::expected<GroupRoster, MlsError> MlsManager::create_group(std::optional<std::string> name) {
  auto id = group_id_of("group:" + platform::codec::Uuid::v4(*random_).to_string());
  if (!id) return std::unexpected(std::move(id.error()));
  auto credential = credential_with_key();
  if (!credential) return std::unexpected(std::move(credential.error()));
  auto keys = signer();
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto group = group_store_.create_group(keys->library_pair(), *id, *credential);
  if (!group) return std::unexpected(std::move(group.error()));
  // `name` is moved into the record here, so the roster and the log line below take it from the
  // metadata.
  const GroupMetadata metadata = GroupMetadata::with_creator(std::move(name), user_id_, *clock_);
  if (auto saved = save_group_metadata(id->text(), metadata); !saved) return std::unexpected(std::move(saved.error()));
  GroupRoster roster = group_store_.roster(*group, *id);
  apply_metadata(roster, metadata);
  log::info(kManagerLogTarget, "Created new group",
            {log::field("group_id", id->text()), log::field("name", metadata.name.value_or(""))});
  return roster;
}

// Routes on the group id alone: ids in the session namespace join a session, the others join a
// multi-user group.
std::expected<GroupRoster, MlsError> MlsManager::process_welcome(const WelcomeMessage& welcome) {
  if (is_session_group_id(welcome.group_id)) return join_session(welcome);
  return process_group_welcome(welcome);
}

std::expected<GroupRoster, MlsError> MlsManager::process_group_welcome(const WelcomeMessage& welcome) {
  // process_welcome has already sorted these ids out, but a direct caller has not. Here a session
  // id is refused, not rerouted.
  if (is_session_group_id(welcome.group_id)) {
    return std::unexpected(MlsError::reserved_session_namespace(welcome.group_id));
  }
  auto decoded = decode_welcome(welcome.welcome_data);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto id = group_id_of(welcome.group_id);
  if (!id) return std::unexpected(std::move(id.error()));
  // The Welcome bytes and the id have both been checked by now, so malformed input is turned down
  // before the store is asked to join.
  auto group = group_store_.join_from_welcome(*decoded, *id);
  if (!group) return std::unexpected(std::move(group.error()));
  GroupRoster roster = group_store_.roster(*group, *id);
  // The name is the one the inviter sent along with the Welcome; this method writes no metadata
  // record.
  roster.name = welcome.group_name;
  log::info(kManagerLogTarget, "Joined group", {log::field("group_id", id->text())});
  return roster;
}

// Checks the key package fully before loading the group, so a bad package costs no group load and
// changes no state. The result has two parts: the Welcome for the new member, and the commit
// envelope that the existing members need to reach the same epoch.
std::expected<AddedMember, MlsError> MlsManager::add_member(std::string_view group_id, std::string_view user_id,
                                                            ByteView key_package_bytes) {
  auto key_package = validate_key_package(key_package_bytes);
  if (!key_package) return std::unexpected(std::move(key_package.error()));
  const lib::LeafNode& leaf = key_package->leaf_node;
  // A basic credential is a bare claim of identity, so matching it to the requested user is not
  // enough; the next check ties the signature key to the same user id.
  if (auto same = check_credential_identity(credential_identity(leaf.credential), user_id); !same) {
    return std::unexpected(std::move(same.error()));
  }
  if (auto bound = check_key_package_address(leaf.signature_key, user_id); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  // The pointer is null when the leaf's source carries no lifetime, and then there is no window to
  // check.
  if (const auto* lifetime = leaf.source.get_if<lib::Lifetime>()) {
    if (auto admitted = check_key_package_window(lifetime->not_before, lifetime->not_after); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
  }
  auto named = load_named_group(group_id);
  if (!named) return std::unexpected(std::move(named.error()));
  auto& [id, group] = *named;
  auto keys = signer();
  if (!keys) return std::unexpected(std::move(keys.error()));
  lib::CommitRequest request;
  // `leaf` refers into this key package, so it must not be used after the move.
  request.add.push_back(std::move(*key_package));
  request.now_seconds = clock_->now_unix_secs();
  const lib::SignatureKeyPair signer_pair = keys->library_pair();
  // The commit is only pending at this point: the group stays in its old epoch until the merge
  // below.
  auto commit = group.commit(provider_, *random_, signer_pair, request);
  if (!commit) return std::unexpected(from_library(commit.error(), Kind::AddMember));
  // Merging moves the group to the next epoch, and the envelope below is built from group.epoch()
  // afterwards. A commit made in epoch 4 is therefore sent in an envelope marked 5.
  if (auto merged = group.merge_pending_commit(provider_); !merged) {
    return std::unexpected(from_library(merged.error(), Kind::AddMember));
  }
  // Comes after the merge so that it covers the new epoch, and before anything is returned: if it
  // fails, the caller gets an error and no commit to send.
  if (auto marked = group_store_.save_marker(id, group); !marked) return std::unexpected(std::move(marked.error()));
  // In MLS a commit that adds a member produces a Welcome, so a missing one is a broken assumption
  // within the program and throws, where ordinary failures are returned.
  if (!commit->welcome) throw InternalFault("an add commit came without its Welcome");
  Bytes welcome_data = lib::encode(*commit->welcome);
  Bytes commit_data = lib::encode(commit->commit);
  // Loaded just for the group's name; a group without a record sends a Welcome without a name.
  auto metadata = load_group_metadata(id.text());
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  sealed::EncryptedMessage envelope_out =
      envelope(id, sealed::MlsMessageType::Commit, group.epoch(), std::move(commit_data));
  // Takes the envelope's timestamp so that the Welcome and the commit carry the same time. The
  // envelope call above was given a copy of the id, which is still needed here.
  WelcomeMessage welcome{id.text(), std::move(welcome_data), user_id_, *metadata ? (*metadata)->name : std::nullopt,
                         envelope_out.timestamp_ms};
  return AddedMember{std::move(welcome), std::move(envelope_out)};
}

std::expected<sealed::EncryptedMessage, MlsError> MlsManager::remove_member(std::string_view group_id,
                                                                            std::string_view user_id) {
  auto named = load_named_group(group_id);
  if (!named) return std::unexpected(std::move(named.error()));
  auto& [id, group] = *named;
  lib::CommitRequest request;
  // A user can hold several leaves, and all those found go out in one commit, so one epoch change
  // removes the user completely.
  request.remove = member_leaves_of(group.tree(), user_id);
  // Without this check the request would have nothing to remove, and the commit would merely renew
  // this member's own keys.
  if (request.remove.empty()) return std::unexpected(MlsError::with_text(Kind::UserNotInGroup, std::string(user_id)));
  request.now_seconds = clock_->now_unix_secs();
  auto keys = signer();
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto commit = group.commit(provider_, *random_, keys->library_pair(), request);
  if (!commit) return std::unexpected(MlsError::with_text(Kind::RemoveMember, library_error_text(commit.error())));
  // The commit must be merged before group.epoch() is read for the envelope, as in add_member.
  if (auto merged = group.merge_pending_commit(provider_); !merged) {
    return std::unexpected(
        MlsError::with_text(Kind::RemoveMember, "Failed to merge commit: " + library_error_text(merged.error())));
  }
  if (auto marked = group_store_.save_marker(id, group); !marked) return std::unexpected(std::move(marked.error()));
  return envelope(std::move(id), sealed::MlsMessageType::Commit, group.epoch(), lib::encode(commit->commit));
}

// The sealing step shared by the three public methods below. It encrypts, notes where the message
// sits in this member's sending sequence, saves the marker and only then hands the message out.
// `readers` stays empty here, for the callers that need it to fill in.
std::expected<GroupSeal, MlsError> MlsManager::seal_in(NamedGroup& named, ByteView plaintext) {
  auto& [id, group] = named;
  auto keys = signer();
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto message = group.create_application_message(provider_, *random_, keys->library_pair(), plaintext);
  if (!message) return std::unexpected(from_library(message.error(), Kind::Encryption));
  // Asked of the very message just created, while the group is still in the epoch that sealed it.
  auto generation = group.own_sealing_generation(*message);
  if (!generation) return std::unexpected(from_library(generation.error(), Kind::Encryption));
  // Sealing has used up a message key, so the ciphertext is withheld if the marker cannot be
  // saved.
  if (auto marked = group_store_.save_marker(id, group); !marked) return std::unexpected(std::move(marked.error()));
  // A view, copied into epoch_tag below so that the tag does not depend on the group staying
  // alive.
  const ByteView tag = group.epoch_authenticator();
  return GroupSeal{
      .message = envelope(id, sealed::MlsMessageType::Application, group.epoch(), lib::encode(*message)),
      .position = SessionSealing{.generation = *generation,
                                 .window = group.config().sender_ratchet.out_of_order_tolerance,
                                 .epoch_tag = Bytes(tag.begin(), tag.end())},
      .readers = {}};
}

std::expected<sealed::EncryptedMessage, MlsError> MlsManager::encrypt_group_message(std::string_view group_id,
                                                                                    ByteView plaintext) {
  auto named = load_named_group(group_id);
  if (!named) return std::unexpected(std::move(named.error()));
  auto sealed = seal_in(*named, plaintext);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // The sealing position is dropped; callers who need it or the readers use seal_group_message.
  return std::move(sealed->message);
}

std::expected<GroupSeal, MlsError> MlsManager::seal_group_message(std::string_view group_id, ByteView plaintext) {
  auto named = load_named_group(group_id);
  if (!named) return std::unexpected(std::move(named.error()));
  auto sealed = seal_in(*named, plaintext);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // Sealing an application message does not change the tree, so these are the leaves of the epoch
  // the message was sealed in.
  sealed->readers = leaf_signature_keys(named->group.tree());
  return sealed;
}

// Seals a message again only if that opens it to nobody new. Say the first seal's readers were {A,
// B}. If C has joined since, the current keys {A, B, C} are not all among them and nothing comes
// back; if B was removed, {A} passes and a new seal is made. An empty result is therefore a
// refusal and not an error.
std::expected<std::optional<GroupSeal>, MlsError> MlsManager::seal_group_message_anew(
    std::string_view group_id, ByteView plaintext, ByteView stored, const std::vector<Bytes>* readers) {
  auto named = load_named_group(group_id);
  if (!named) return std::unexpected(std::move(named.error()));
  std::vector<Bytes> current = leaf_signature_keys(named->group.tree());
  // A leaf that joined since could open the new seal, not the first one.
  const bool same_epoch = own_sealing(named->group, stored).has_value();
  // While the group still recognises the stored ciphertext as its own, the epoch is unchanged and
  // the readers need no comparison. Otherwise a null `readers` means that the first audience is
  // unknown, which counts as a refusal.
  if (!same_epoch && (readers == nullptr || !all_among(current, *readers))) return std::nullopt;
  auto sealed = seal_in(*named, plaintext);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // The list compared above is also the one returned, so the caller can pass it in as `readers`
  // the next time.
  sealed->readers = std::move(current);
  return sealed;
}

// Loads the group, lets the store process the message against the claimed sender, and saves the
// marker before the outcome is released. Success can come with an empty optional, so callers have
// to check for both an error and missing bytes.
std::expected<std::optional<Bytes>, MlsError> MlsManager::decrypt_group_message(
    const sealed::EncryptedMessage& envelope_in, std::string_view claimed_sender, bool* removed_self) {
  auto group = load_existing_group(envelope_in.group_id);
  if (!group) return std::unexpected(std::move(group.error()));
  auto message = decode_mls_message(envelope_in.ciphertext);
  if (!message) return std::unexpected(std::move(message.error()));
  auto outcome = group_store_.process_message(*group, envelope_in, *message, claimed_sender);
  if (!outcome) return outcome;
  // Written only after processing succeeded: on an earlier error the caller's flag keeps its old
  // value, so it should be initialised before the call. An inactive group means that this message
  // took the user out.
  if (removed_self != nullptr) *removed_self = !group->is_active();
  // Saved whether or not there are bytes to return, since processing can advance the group's state
  // in both cases.
  if (auto marked = group_store_.save_marker(envelope_in.group_id, *group); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  return outcome;
}

// Looks up the position of a ciphertext this member sealed earlier, without changing the group. A
// missing group gives an empty result, where load_named_group would give an error, so empty means
// either no such group or no sealing found in it.
std::expected<std::optional<SessionSealing>, MlsError> MlsManager::sealing_in_group(std::string_view group_id,
                                                                                 ByteView ciphertext) {
  auto id = group_id_of(group_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto group = group_store_.load_group(*id);
  if (!group) return std::unexpected(std::move(group.error()));
  if (!*group) return std::nullopt;
  return own_sealing(**group, ciphertext);
}

std::expected<sealed::EncryptedMessage, MlsError> MlsManager::self_update(std::string_view group_id) {
  auto named = load_named_group(group_id);
  if (!named) return std::unexpected(std::move(named.error()));
  auto& [id, group] = *named;
  auto keys = signer();
  if (!keys) return std::unexpected(std::move(keys.error()));
  // The request names nobody to add or remove. In MLS a commit without proposals still carries an
  // update path, and that path is what replaces this member's leaf keys.
  lib::CommitRequest request;
  request.now_seconds = clock_->now_unix_secs();
  auto commit = group.commit(provider_, *random_, keys->library_pair(), request);
  if (!commit) {
    return std::unexpected(
        MlsError::with_text(Kind::MlsLib, fmt::format("Self-update failed: {}", library_error_text(commit.error()))));
  }
  if (auto merged = group.merge_pending_commit(provider_); !merged) {
    return std::unexpected(MlsError::with_text(
        Kind::MlsLib, fmt::format("Failed to merge self-update commit: {}", library_error_text(merged.error()))));
  }
  // From here on the new keys are the group's state, so the marker is saved before the metadata is
  // touched or the commit is returned.
  if (auto marked = group_store_.save_marker(id, group); !marked) return std::unexpected(std::move(marked.error()));
  auto metadata = load_group_metadata(id.text());
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  // Updates the activity time of an existing record only; unlike change_group_metadata, it does
  // not create one for a group that has none.
  if (*metadata) {
    (*metadata)->touch(*clock_);
    if (auto saved = save_group_metadata(id.text(), **metadata); !saved)
      return std::unexpected(std::move(saved.error()));
  }
  log::debug(kManagerLogTarget, "Updated group keys",
             {log::field("group_id", id.text()), log::field("epoch", group.epoch())});
  return envelope(std::move(id), sealed::MlsMessageType::Commit, group.epoch(), lib::encode(commit->commit));
}

// Leaving is local: the stored group is deleted and the caller gets no message to send. The other
// members' trees keep this user's leaf until one of them commits its removal.
std::expected<void, MlsError> MlsManager::leave_group(std::string_view group_id) {
  auto id = group_id_of(group_id);
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto deleted = group_store_.delete_group(*id); !deleted) return deleted;
  log::info(kManagerLogTarget, "Left group", {log::field("group_id", id->text())});
  return {};
}

std::expected<std::vector<sealed::GroupId>, MlsError> MlsManager::list_group_ids() {
  auto ids = group_store_.list_group_ids();
  if (!ids) return ids;
  // Session groups live in the same store and are told apart by their id alone, so they are
  // filtered out here.
  std::erase_if(*ids, [](const sealed::GroupId& id) { return is_session_group_id(id.text()); });
  return ids;
}

// Gives an empty result for a missing group and an error for a failed load. Members come from the
// MLS state, while name and times come from the metadata record; without a record the roster stays
// as the store built it.
std::expected<std::optional<GroupRoster>, MlsError> MlsManager::group_roster(std::string_view group_id) {
  auto id = group_id_of(group_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto group = group_store_.load_group(*id);
  if (!group) return std::unexpected(std::move(group.error()));
  if (!*group) return std::nullopt;
  GroupRoster roster = group_store_.roster(**group, *id);
  auto metadata = load_group_metadata(id->text());
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  if (*metadata) apply_metadata(roster, **metadata);
  return roster;
}

// There are three outcomes: an error when storage fails or the JSON does not parse, an empty
// result when no record is stored, and otherwise the record, with legacy roles already migrated.
std::expected<std::optional<GroupMetadata>, MlsError> MlsManager::load_group_metadata(std::string_view group_id) {
  auto stored = storage_->load(kNsGroupMetadata, group_id);
  if (!stored) return std::unexpected(MlsError::storage_error(std::move(stored.error())));
  if (!*stored) return std::nullopt;
  auto metadata = GroupMetadata::from_json(as_text(**stored));
  if (!metadata) return std::unexpected(MlsError::with_text(Kind::Deserialization, metadata.error().display()));
  // Migration runs only for a record without any roles. One that has roles is returned as it is,
  // even if "role:" entries remain among its custom values.
  if (metadata->roles.empty() && metadata->has_legacy_roles()) {
    metadata->migrate_legacy_roles();
    if (auto saved = save_group_metadata(group_id, *metadata); !saved) {
      // A failed save is only logged, because the caller still gets the migrated record, and the
      // stored one is left to be migrated again on the next load.
      log::warn(kManagerLogTarget, "Failed to persist legacy role migration",
                {log::field("group_id", group_id), log::field("error", saved.error().display())});
    }
  }
  return std::move(*metadata);
}

std::expected<void, MlsError> MlsManager::save_group_metadata(std::string_view group_id,
                                                              const GroupMetadata& metadata) {
  const std::string text = metadata.to_json();
  if (auto stored = storage_->store(kNsGroupMetadata, group_id, as_bytes(text)); !stored) {
    return std::unexpected(MlsError::storage_error(std::move(stored.error())));
  }
  return {};
}

std::expected<void, MlsError> MlsManager::delete_group_metadata(std::string_view group_id) {
  if (auto deleted = storage_->delete_key(kNsGroupMetadata, group_id); !deleted) {
    return std::unexpected(MlsError::storage_error(std::move(deleted.error())));
  }
  return {};
}

// The common path of the metadata setters: load the record or start a fresh one, apply `change`,
// stamp the time and save. `change` returns whether there is something to write. Being a template
// defined in a source file, it can be used only here; other code goes through edit_group_metadata.
template <typename Change>
std::expected<void, MlsError> MlsManager::change_group_metadata(std::string_view group_id, Change change) {
  auto loaded = load_group_metadata(group_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  GroupMetadata metadata = *loaded ? std::move(**loaded) : GroupMetadata::create(std::nullopt, *clock_);
  // Returning here skips the time stamp and the save, so a fresh record that was not changed is
  // not stored either.
  if (!change(metadata)) return {};
  // Stamped after the change, so a value that the change itself gave last_activity_ms is
  // overwritten.
  metadata.touch(*clock_);
  return save_group_metadata(group_id, metadata);
}

std::expected<void, MlsError> MlsManager::set_group_name(std::string_view group_id, std::string name) {
  // Moving from the captured `name` is sound because the edit runs at most once per call.
  return edit_group_metadata(group_id, [&name](GroupMetadata& m) { m.name = std::move(name); });
}

// Wraps an edit that returns nothing as a change that always reports true, so the record is saved
// with a new activity time even if the edit altered no field.
std::expected<void, MlsError> MlsManager::edit_group_metadata(std::string_view group_id,
                                                              const std::function<void(GroupMetadata&)>& edit) {
  return change_group_metadata(group_id, [&edit](GroupMetadata& m) {
    edit(m);
    return true;
  });
}

std::expected<void, MlsError> MlsManager::set_member_role(std::string_view group_id, std::string_view user_id,
                                                          GroupRole role) {
  return change_group_metadata(group_id, [&](GroupMetadata& m) {
    // Replaces the role the user had, if any; a group without a record gets one with this role in
    // it.
    m.set_role(std::string(user_id), role);
    return true;
  });
}

std::expected<void, MlsError> MlsManager::remove_member_role(std::string_view group_id, std::string_view user_id) {
  return change_group_metadata(group_id, [&](GroupMetadata& m) {
    // Erasing a user who has no role does nothing to the map, but the record is still stamped and
    // saved.
    m.remove_role(std::string(user_id));
    return true;
  });
}

std::expected<void, MlsError> MlsManager::set_group_creator(std::string_view group_id, std::string_view user_id) {
  return change_group_metadata(group_id, [&](GroupMetadata& m) {
    // The first creator stays: a later call, even with the same user, writes nothing and still
    // reports success.
    if (m.created_by) return false;
    m.created_by = std::string(user_id);
    return true;
  });
}

}  // namespace velkor::mls
