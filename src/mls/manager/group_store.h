// GroupStore: everything that concerns one stored MLS group, through the
// MLS library and the storage adapter: creation with the engine's single
// group configuration, the state marker by which stored groups are found,
// loading, listing, deleting, the roster, message processing with the
// commit gates, and joining from Welcomes. Groups loaded or marked are
// kept in a cache checked against their stored records on every load;
// callers hold the manager's MLS lock and work on their own loaded copy.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mls/manager/credential_with_key.h"
#include "mls/manager/group_cache.h"
#include "mls/mls_error.h"
#include "mls/storage/mls_storage_backend.h"
#include "platform/crypto/random.h"
#include "platform/mls/framing.h"
#include "platform/mls/group.h"
#include "platform/mls/group_info.h"
#include "platform/mls/storage_provider.h"
#include "platform/time/clock.h"
#include "sealed/envelope.h"
#include "sealed/group_id.h"

namespace velkor::mls {

// Leaves made here start an hour before their creation, so that a peer
// whose clock lags a little can already use them.
inline constexpr std::uint64_t kLeafNotBeforeMarginSecs = 3600;
// A group creator's leaf is valid for 84 days.
inline constexpr std::uint64_t kCreatorLeafLifetimeSecs = 7'257'600;

// The view of a group handed to the layers above.
struct GroupRoster {
  std::string group_id;
  std::vector<std::string> members;  // proven user ids, in leaf order
  std::optional<std::string> name;
  std::uint64_t epoch = 0;
  std::uint64_t created_at_ms = 0;
  std::uint64_t last_activity_ms = 0;
  std::uint32_t member_count = 0;
  std::uint32_t unproven_leaf_count = 0;
  bool is_session = false;

  friend bool operator==(const GroupRoster&, const GroupRoster&) = default;
};

// Whether the first 8 bytes of the id are "session:" (byte for byte).
bool is_session_group_id(std::string_view group_id);

class GroupStore {
 public:
  GroupStore(SharedMlsStorage storage, platform::mls::StorageProvider& provider, platform::crypto::RandomSource& random,
             std::shared_ptr<const platform::time::Clock> clock, bool commit_enforcement)
      : storage_(std::move(storage)),
        provider_(&provider),
        random_(&random),
        clock_(std::move(clock)),
        commit_enforcement_(commit_enforcement) {}

  // A one-member group under exactly `group_id`, marker written (epoch 0).
  // The caller makes sure the id is free.
  std::expected<platform::mls::Group, MlsError> create_group(const platform::mls::SignatureKeyPair& signer,
                                                             const sealed::GroupId& group_id,
                                                             const CredentialWithKey& credential);
  // Absent without a marker, or (logged) when the library has no state.
  std::expected<std::optional<platform::mls::Group>, MlsError> load_group(const sealed::GroupId& group_id);
  // The same for a caller that ends, when it succeeds, in the save_marker
  // that keeps the group: the cached group is handed over, not copied.
  std::expected<std::optional<platform::mls::Group>, MlsError> load_group_for_update(const sealed::GroupId& group_id);
  // The group's epoch, 8 bytes little-endian, under "group_state" (not
  // written again when it is stored already); every operation that changed
  // a group ends here, so the group is cached as its records now stand.
  std::expected<void, MlsError> save_marker(const sealed::GroupId& group_id, const platform::mls::Group& group);
  // The same, caching `group` itself.
  std::expected<void, MlsError> save_marker(const sealed::GroupId& group_id, platform::mls::Group&& group);
  // The marker keys that are valid group ids, in storage order.
  std::expected<std::vector<sealed::GroupId>, MlsError> list_group_ids();
  // The library's state first (the first failing delete stops everything),
  // then the marker. The metadata record stays.
  std::expected<void, MlsError> delete_group(const sealed::GroupId& group_id);
  GroupRoster roster(const platform::mls::Group& group, const sealed::GroupId& group_id) const;
  std::size_t cached_groups() const { return cache_.size(); }

  // Processes one received message of `group` with the identity checks and,
  // for commits, the commit gates before the merge. The plaintext of an
  // application message; absent for proposals and merged commits.
  std::expected<std::optional<Bytes>, MlsError> process_message(platform::mls::Group& group,
                                                                const sealed::EncryptedMessage& envelope,
                                                                const platform::mls::MlsMessage& message,
                                                                std::string_view claimed_sender);
  // Allows a membership commit only from an admin carrying only admins'
  // proposals; fails open (with a warning) without readable metadata or
  // without any admin. Never applies to sessions or with enforcement off.
  std::expected<void, MlsError> enforce_commit(
      std::string_view group_id, const std::vector<std::pair<platform::mls::LeafIndex, std::string>>& proven_members,
      const platform::mls::StagedCommit& commit, std::string_view committer);

  // Stage, check the installed id and the tree, then install and mark.
  std::expected<platform::mls::Group, MlsError> join_from_welcome(const platform::mls::Welcome& welcome,
                                                                  const sealed::GroupId& expected);
  // The same, replacing any group stored under the id only after the checks.
  std::expected<platform::mls::Group, MlsError> adopt_from_welcome(const platform::mls::Welcome& welcome,
                                                                   const sealed::GroupId& expected);

 private:
  SharedMlsStorage storage_;
  platform::mls::StorageProvider* provider_;
  platform::crypto::RandomSource* random_;
  std::shared_ptr<const platform::time::Clock> clock_;
  bool commit_enforcement_;
  enum class CacheUse { Copy, Take };
  std::expected<std::optional<platform::mls::Group>, MlsError> load(const sealed::GroupId& group_id, CacheUse use);
  // Writes the epoch marker; a failure drops the group's cache entry.
  std::expected<void, MlsError> write_marker(const sealed::GroupId& group_id, std::uint64_t epoch);

  GroupCache cache_;
};

// Every leaf a commit brings in proves its identity (path leaf, Updates,
// Adds), and no proposal adds ExternalSenders to the group context.
std::expected<void, MlsError> check_commit_leaves(const platform::mls::StagedCommit& commit);
// The staged Welcome installs exactly under `expected`.
std::expected<void, MlsError> check_welcome_group_id(ByteView installed_id, const sealed::GroupId& expected);

}  // namespace velkor::mls
