// The pool of the install's own key packages: creation, the three
// consumers' selections and marks, liveness, pruning and purging.
#include <fmt/format.h>

#include "mls/manager/library_errors.h"
#include "mls/manager/log_targets.h"
#include "mls/manager/mls_manager.h"
#include "mls/storage/mls_namespaces.h"
#include "mls/storage/mls_storage_adapter.h"
#include "platform/base/arith.h"
#include "platform/codec/uuid.h"
#include "platform/log/log.h"
#include "platform/mls/key_packages.h"
#include "platform/mls/tls_codec.h"

namespace velkor::mls {

namespace lib = platform::mls;
namespace log = platform::log;
using Kind = MlsError::Kind;

// Writes the whole record under its package id. A mark set on a loaded bundle lasts only once the
// bundle has passed through here.
std::expected<void, MlsError> MlsManager::store_bundle(const KeyPackageBundle& bundle) {
  std::string text = bundle.to_json();
  auto stored = storage_->store(kNsKeyPackage, bundle.package_id, as_bytes(text));
  if (!stored) return std::unexpected(MlsError::storage_error(std::move(stored.error())));
  return {};
}

std::expected<KeyPackageBundle, MlsError> MlsManager::create_key_package(bool reserved_for_publication) {
  auto credential = credential_with_key();
  if (!credential) return std::unexpected(std::move(credential.error()));
  auto keys = signer();
  if (!keys) return std::unexpected(std::move(keys.error()));
  // Checked before anything is made, so a signer of the wrong scheme leaves neither keys nor a
  // record behind.
  if (keys->signature_scheme != kEd25519SignatureScheme) {
    return std::unexpected(MlsError::with_text(
        Kind::KeyPackageCreation,
        fmt::format("signature scheme {:#06x} is not the ciphersuite's Ed25519", keys->signature_scheme)));
  }
  const std::uint64_t now_secs = clock_->now_unix_secs();
  // The leaf's own validity in seconds, from the same 30 days that give the bundle its expiry in
  // milliseconds. At a clock of 10,000,000 s it runs from 9,996,400 to 12,592,000.
  const lib::Lifetime lifetime{saturating_sub(now_secs, kLeafNotBeforeMarginSecs),
                               saturating_add(now_secs, kKeyPackageLifetimeSecs)};
  auto made = lib::create_key_package(provider_, *random_, credential->credential(), keys->library_pair(), lifetime,
                                      /*last_resort=*/false);
  if (!made) return std::unexpected(from_library(made.error(), Kind::KeyPackageCreation));

  KeyPackageBundle bundle = KeyPackageBundle::create(platform::codec::Uuid::v4(*random_).to_string(), user_id_,
                                                     lib::encode(made->key_package), kKeyPackageLifetimeSecs, *clock_);
  bundle.reserved_for_publication = reserved_for_publication;
  // Kept with the record so that later loads find the private keys without decoding the package
  // and checking its signatures again.
  bundle.provider_hash_ref = lib::encode(lib::make_key_package_ref(made->key_package));
  // The pool record comes after the library's part, since it is built from the finished package
  // and its reference.
  if (auto stored = store_bundle(bundle); !stored) return std::unexpected(std::move(stored.error()));
  log::debug(kManagerLogTarget, "Generated new key package", {log::field("package_id", bundle.package_id)});
  return bundle;
}

// More than a read: loading each id may rewrite an old record, prune a stale one or purge one past
// its grace time. The ids are listed beforehand, so these deletions don't disturb the loop. The
// first error ends it, and the bundles found so far are not returned.
std::expected<std::vector<KeyPackageBundle>, MlsError> MlsManager::live_key_packages() {
  auto ids = storage_->list_keys(kNsKeyPackage);
  if (!ids) return std::unexpected(MlsError::storage_error(std::move(ids.error())));
  std::vector<KeyPackageBundle> live;
  for (const std::string& id : *ids) {
    auto bundle = load_live_key_package(id);
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    if (*bundle) live.push_back(std::move(**bundle));
  }
  return live;
}

std::expected<KeyPackageBundle, MlsError> MlsManager::get_or_create_key_package() {
  auto ids = storage_->list_keys(kNsKeyPackage);
  if (!ids) return std::unexpected(MlsError::storage_error(std::move(ids.error())));
  for (const std::string& id : *ids) {
    auto bundle = load_live_key_package(id);
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    // Takes the first pending package in storage order and leaves the later records unexamined.
    // Nothing is marked here, so another call can return the same package until it is synced,
    // reserved or assigned.
    if (*bundle && (*bundle)->pending()) return std::move(**bundle);
  }
  return create_key_package(false);
}

std::expected<std::vector<KeyPackageBundle>, MlsError> MlsManager::pending_key_packages() {
  auto live = live_key_packages();
  if (!live) return live;
  std::erase_if(*live, [](const KeyPackageBundle& bundle) { return !bundle.pending(); });
  return live;
}

// Chooses in a fixed order: the newest package already assigned to this peer, then the newest
// unassigned one, then at capacity the newest of all eligible ones, and otherwise a new package.
// The three pointers refer into `live`, which therefore must not change until the choice is made.
std::expected<PushKeyPackage, MlsError> MlsManager::key_package_for_push(std::string_view peer_id) {
  auto live = live_key_packages();
  if (!live) return std::unexpected(std::move(live.error()));
  const KeyPackageBundle* own = nullptr;
  const KeyPackageBundle* unassigned = nullptr;
  const KeyPackageBundle* newest = nullptr;
  std::size_t eligible = 0;
  // Strictly newer only, so that among equal times the first listed stays.
  auto keep_newer = [](const KeyPackageBundle*& kept, const KeyPackageBundle& candidate) {
    if (kept == nullptr || candidate.created_at_ms > kept->created_at_ms) kept = &candidate;
  };
  for (const KeyPackageBundle& bundle : *live) {
    if (!bundle.push_eligible()) continue;
    ++eligible;
    // An empty optional equals no string, so an unassigned package never counts as the peer's own,
    // even for an empty peer id.
    if (bundle.assigned_peer == peer_id) keep_newer(own, bundle);
    if (!bundle.assigned_peer) keep_newer(unassigned, bundle);
    keep_newer(newest, bundle);
  }
  // A repeated request gets the same package again and writes nothing.
  if (own != nullptr) return PushKeyPackage{*own, false};
  if (unassigned != nullptr) {
    // The assignment is stored before the package is handed out; if that fails, the caller gets
    // the error and no package.
    auto assigned = assign_key_package(*unassigned, peer_id);
    if (!assigned) return std::unexpected(std::move(assigned.error()));
    return PushKeyPackage{std::move(*assigned), false};
  }
  // Reached only when each eligible package belongs to some other peer. `newest` is set here as
  // long as the capacity is at least 1, because `eligible` then counts at least one package.
  if (eligible >= kPushPoolCapacity) {
    log::debug(kManagerLogTarget, "Push key-package pool at capacity; reusing an existing package",
               {log::field("peer_id", peer_id), log::field("live", eligible)});
    // The one path that returns true: the package is shared with the peer it was assigned to, and
    // that assignment stays as it is.
    return PushKeyPackage{*newest, true};
  }
  auto created = create_key_package(false);
  if (!created) return std::unexpected(std::move(created.error()));
  // If this store fails, the new package stays in the pool without a peer, and a later call can
  // pick it as unassigned.
  auto assigned = assign_key_package(std::move(*created), peer_id);
  if (!assigned) return std::unexpected(std::move(assigned.error()));
  return PushKeyPackage{std::move(*assigned), false};
}

// Works on its own copy, so a failed store leaves the caller's bundle without the peer. On success
// the returned bundle is the one that shows the assignment.
std::expected<KeyPackageBundle, MlsError> MlsManager::assign_key_package(KeyPackageBundle bundle,
                                                                         std::string_view peer_id) {
  bundle.assigned_peer = std::string(peer_id);
  if (auto stored = store_bundle(bundle); !stored) return std::unexpected(std::move(stored.error()));
  log::debug(kManagerLogTarget, "Assigned key package to peer",
             {log::field("package_id", bundle.package_id), log::field("peer_id", peer_id)});
  return bundle;
}

std::expected<void, MlsError> MlsManager::mark_key_package_synced(std::string_view package_id) {
  auto loaded = load_live_key_package(package_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // A package that is gone, expired or just pruned counts as success, so a late or repeated mark
  // does no harm.
  if (!*loaded) {
    log::debug(kManagerLogTarget, "No live key package to mark synced", {log::field("package_id", package_id)});
    return {};
  }
  KeyPackageBundle& bundle = **loaded;
  if (bundle.synced) return {};
  // Only a warning: the package is still marked, and from then on push_eligible keeps it out of
  // both the push and the pending selection.
  if (bundle.assigned_peer) {
    log::warn(kManagerLogTarget, "Marking a key package synced that the push path already handed to a peer",
              {log::field("package_id", package_id), log::field("peer_id", *bundle.assigned_peer)});
  }
  bundle.synced = true;
  if (auto stored = store_bundle(bundle); !stored) return stored;
  log::debug(kManagerLogTarget, "Marked key package as synced", {log::field("package_id", package_id)});
  return {};
}

// Reads the record directly instead of through load_live_key_package, which would report an
// expired package as absent and leave it stored during its grace time.
std::expected<void, MlsError> MlsManager::reclaim_key_package(std::string_view package_id) {
  auto record = storage_->load(kNsKeyPackage, package_id);
  if (!record) return std::unexpected(MlsError::storage_error(std::move(record.error())));
  if (!*record) return {};
  auto bundle = KeyPackageBundle::from_json(as_text(**record));
  if (!bundle) {
    // A record of bare package bytes is wrapped only so that purge_key_package can compute the
    // reference from them. The bundle is not stored, and its fresh expiry plays no part in the
    // purge.
    bundle = KeyPackageBundle::create(std::string(package_id), user_id_, std::move(**record), kKeyPackageLifetimeSecs,
                                      *clock_);
  }
  return purge_key_package(package_id, *bundle);
}

// Removes the pool record alone, for entries whose bytes or private key are already unusable.
// purge_key_package is the one that deletes the private key too.
std::expected<void, MlsError> MlsManager::prune_key_package(std::string_view package_id, std::string_view reason) {
  log::warn(kManagerLogTarget, std::string(reason), {log::field("package_id", package_id)});
  auto deleted = storage_->delete_key(kNsKeyPackage, package_id);
  if (!deleted) return std::unexpected(MlsError::storage_error(std::move(deleted.error())));
  return {};
}

// Returns a bundle only if it is unexpired, yields a reference and still has its private keys. The
// steps run in that order, so an expired package is never pruned for a missing key. Absence is a
// normal result; errors come from storage.
std::expected<std::optional<KeyPackageBundle>, MlsError> MlsManager::load_live_key_package(
    std::string_view package_id) {
  auto record = storage_->load(kNsKeyPackage, package_id);
  if (!record) return std::unexpected(MlsError::storage_error(std::move(record.error())));
  if (!*record) return std::nullopt;
  auto parsed = KeyPackageBundle::from_json(as_text(**record));
  if (!parsed) {
    // An older record holds only the key package's bytes.
    parsed = KeyPackageBundle::create(std::string(package_id), user_id_, std::move(**record), kKeyPackageLifetimeSecs,
                                      *clock_);
    // Stored in the JSON form so that the next load parses it. The old form holds no times, so its
    // 30 days count from this first load.
    if (auto stored = store_bundle(*parsed); !stored) return std::unexpected(std::move(stored.error()));
  }
  KeyPackageBundle& bundle = *parsed;
  const std::uint64_t now_ms = clock_->now_unix_millis_u64();
  // The expiry instant itself counts as expired. A package expiring at 1,000,000,000 ms is
  // reported absent but kept through 1,604,799,999, and purged by the first load from
  // 1,604,800,000 on.
  if (now_ms >= bundle.expires_at_ms) {
    if (now_ms < saturating_add(bundle.expires_at_ms, kKeyPackageGraceMs)) return std::nullopt;
    if (auto purged = purge_key_package(package_id, bundle); !purged) return std::unexpected(std::move(purged.error()));
    return std::nullopt;
  }
  std::optional<Bytes> reference = bundle.hash_ref();
  if (!reference) {
    if (auto pruned =
            prune_key_package(package_id, "Key package bytes no longer parse as a key package, pruning stale entry");
        !pruned) {
      return std::unexpected(std::move(pruned.error()));
    }
    return std::nullopt;
  }
  auto private_keys = lib::load_key_package(provider_, *reference);
  // Only a key that is gone (or no longer reads as one) prunes: a failing
  // storage read says nothing about the key, and pruning then would orphan it.
  if (!private_keys) {
    if (auto carried = adapter_error(private_keys.error()); carried && carried->kind == Kind::Storage) {
      return std::unexpected(std::move(*carried));
    }
  }
  // An error that gets this far is not a storage failure, so it is treated like a missing key.
  if (!private_keys || !*private_keys) {
    if (auto pruned =
            prune_key_package(package_id, "Key package private key no longer in provider storage, pruning stale entry");
        !pruned) {
      return std::unexpected(std::move(pruned.error()));
    }
    return std::nullopt;
  }
  if (!bundle.provider_hash_ref) {
    // Adds the reference to a record that lacks one, in the encoded form hash_ref expects: a
    // 32-byte hash becomes 33 bytes, the length 0x20 and then the hash.
    bundle.provider_hash_ref = lib::encode(*reference);
    if (auto stored = store_bundle(bundle); !stored) return std::unexpected(std::move(stored.error()));
  }
  return std::move(bundle);
}

std::expected<void, MlsError> MlsManager::purge_key_package(std::string_view package_id,
                                                            const KeyPackageBundle& bundle) {
  // The private key goes before the record, because the record is what leads to the key. Without a
  // reference there is no key to look up, and only the record is deleted.
  if (std::optional<Bytes> reference = bundle.hash_ref()) {
    if (auto deleted = lib::delete_key_package(provider_, *reference); !deleted) {
      log::warn(kManagerLogTarget, "Failed to delete a key package's private init key; keeping the record to retry",
                {log::field("package_id", package_id), log::field("error", library_error_text(deleted.error()))});
      // Reported as success, so one failing key does not stop a walk over the whole pool; the kept
      // record lets a later load or reclaim try again.
      return {};
    }
  }
  auto deleted = storage_->delete_key(kNsKeyPackage, package_id);
  if (!deleted) return std::unexpected(MlsError::storage_error(std::move(deleted.error())));
  log::debug(kManagerLogTarget, "Purged key package and its init key", {log::field("package_id", package_id)});
  return {};
}

}  // namespace velkor::mls
