/*
 * Keeps parsed groups next to the stored bytes they were built from, and gives one out only if
 * freshly read records equal those bytes. A caller first reads the records, which happens outside
 * the lock, then passes them to find for a copy or to take for the group itself, and puts the
 * group back with its new records after a write. The mutex guards the list, whose order is the
 * order of use, and the private helpers expect it to be held.
 */
#include "mls/manager/group_cache.h"

#include <algorithm>

#include "mls/storage/mls_storage_adapter.h"
#include "platform/crypto/secret_bytes.h"

namespace velkor::mls {

namespace lib = platform::mls;

namespace {

// The entries a group load reads, in its order; only the tree holds no secret.
constexpr std::array<lib::StorageEntry, GroupRecords::kCount> kGroupEntries{
    lib::StorageEntry::GroupState,         lib::StorageEntry::Tree,
    lib::StorageEntry::GroupContext,       lib::StorageEntry::InterimTranscriptHash,
    lib::StorageEntry::ConfirmationTag,    lib::StorageEntry::EpochSecrets,
    lib::StorageEntry::OwnLeafIndex,       lib::StorageEntry::MessageSecrets,
    lib::StorageEntry::ResumptionPskStore, lib::StorageEntry::JoinConfig,
    lib::StorageEntry::OwnLeafNodes,       lib::StorageEntry::QueuedProposals,
};

}  // namespace

// A record that the backend does not have stays an empty slot and is not a failure. When a load
// fails, the records read so far are wiped as `out` is destroyed.
std::optional<GroupRecords> GroupRecords::read(MlsStorageBackend& backend, std::string backend_key) {
  GroupRecords out;
  out.backend_key_ = std::move(backend_key);
  for (std::size_t i = 0; i < kCount; ++i) {
    auto loaded = backend.load(storage_namespace(kGroupEntries[i]), out.backend_key_);
    if (!loaded) return std::nullopt;
    out.records_[i] = std::move(*loaded);
  }
  return out;
}

GroupRecords::~GroupRecords() {
  for (auto& record : records_) {
    if (record) platform::crypto::wipe(*record);
  }
}

bool GroupRecords::same_as(const GroupRecords& other) const {
  for (std::size_t i = 0; i < kCount; ++i) {
    const auto& a = records_[i];
    const auto& b = other.records_[i];
    // An absent record and a present but empty one count as different.
    if (a.has_value() != b.has_value()) return false;
    if (!a) continue;
    const bool same = kGroupEntries[i] == lib::StorageEntry::Tree
                          ? std::ranges::equal(*a, *b)
                          : platform::crypto::constant_time_equal(*a, *b);
    if (!same) return false;
  }
  return true;
}

std::list<GroupCache::Entry>::iterator GroupCache::locate(const sealed::GroupId& group_id) {
  return std::ranges::find_if(entries_, [&](const Entry& entry) { return entry.group_id == group_id; });
}

std::optional<GroupRecords> GroupCache::read(MlsStorageBackend& backend, const sealed::GroupId& group_id) {
  std::string key;
  {
    std::lock_guard lock(mutex_);
    // The key is copied out under the lock, since another thread may erase the entry once the lock
    // is released for the backend reads.
    if (auto found = locate(group_id); found != entries_.end()) key = found->stored.backend_key();
  }
  if (key.empty()) key = storage_key(lib::GroupKey{Bytes(group_id.text().begin(), group_id.text().end())});
  return GroupRecords::read(backend, std::move(key));
}

std::list<GroupCache::Entry>::iterator GroupCache::locate_current(const sealed::GroupId& group_id,
                                                                  const GroupRecords& stored) {
  auto found = locate(group_id);
  if (found == entries_.end() || found->stored.same_as(stored)) return found;
  // Erasing invalidates `found`, so callers get the end iterator and treat a stale entry like a
  // missing one.
  entries_.erase(found);
  return entries_.end();
}

std::optional<lib::Group> GroupCache::find(const sealed::GroupId& group_id, const GroupRecords& stored) {
  std::lock_guard lock(mutex_);
  auto found = locate_current(group_id, stored);
  // An entry whose group is taken gives nothing here but stays in the list.
  if (found == entries_.end() || !found->group) return std::nullopt;
  auto copy = found->group->clone();
  if (!copy) {
    entries_.erase(found);
    return std::nullopt;
  }
  // splice relinks the node to the front without copying the group or its records.
  entries_.splice(entries_.begin(), entries_, found);
  return copy;
}

std::optional<lib::Group> GroupCache::take(const sealed::GroupId& group_id, const GroupRecords& stored) {
  std::lock_guard lock(mutex_);
  auto found = locate_current(group_id, stored);
  if (found == entries_.end() || !found->group) return std::nullopt;
  std::optional<lib::Group> group = std::move(found->group);
  // Moving out of an optional leaves it engaged, so without the reset later calls would take the
  // moved-from group for a cached one.
  found->group.reset();
  return group;
}

void GroupCache::put(const sealed::GroupId& group_id, const lib::Group& group, GroupRecords stored) {
  // Cloned before the lock is taken, so that other threads do not wait for the copy.
  auto copy = group.clone();
  std::lock_guard lock(mutex_);
  if (!copy) {
    if (auto found = locate(group_id); found != entries_.end()) entries_.erase(found);
    return;
  }
  insert(group_id, std::move(*copy), std::move(stored));
}

void GroupCache::put(const sealed::GroupId& group_id, lib::Group&& group, GroupRecords stored) {
  std::lock_guard lock(mutex_);
  if (group.has_pending_commit()) {
    // As a copy would refuse it: the cache never holds a pending commit.
    if (auto found = locate(group_id); found != entries_.end()) entries_.erase(found);
    return;
  }
  insert(group_id, std::move(group), std::move(stored));
}

void GroupCache::insert(const sealed::GroupId& group_id, lib::Group group, GroupRecords stored) {
  // Erasing first keeps one entry per group and avoids a needless eviction: with 16 entries,
  // replacing one goes to 15 and back to 16, while a new group makes 17 and the last entry is
  // popped.
  if (auto found = locate(group_id); found != entries_.end()) entries_.erase(found);
  entries_.push_front(Entry{group_id, std::move(group), std::move(stored)});
  if (entries_.size() > kCapacity) entries_.pop_back();
}

void GroupCache::drop(const sealed::GroupId& group_id) {
  std::lock_guard lock(mutex_);
  if (auto found = locate(group_id); found != entries_.end()) entries_.erase(found);
}

std::size_t GroupCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace velkor::mls
