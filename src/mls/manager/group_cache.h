// GroupCache: the groups a group store used last, each with the stored
// bytes it stands for, so that using a group again whose records are still
// those bytes skips parsing them. Storage stays the source of truth: every
// use reads the group's records again and compares them, so a write by
// anyone else (another manager over the same storage, a restore, a failed
// operation that wrote half its records) drops the entry. Bounded, least
// recently used first out. Thread-safe (one mutex, never held while calling
// the backend).
#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "mls/storage/mls_storage_backend.h"
#include "platform/base/bytes.h"
#include "platform/mls/group.h"
#include "sealed/group_id.h"

namespace velkor::mls {

// The stored bytes of the records a group load reads, wiped when dropped.
class GroupRecords {
 public:
  static constexpr std::size_t kCount = 12;

  // The records' bytes as stored now under the group's backend key;
  // nothing when a read fails (the caller's load then reports it).
  static std::optional<GroupRecords> read(MlsStorageBackend& backend, std::string backend_key);

  GroupRecords(const GroupRecords&) = delete;
  GroupRecords& operator=(const GroupRecords&) = delete;
  GroupRecords(GroupRecords&&) noexcept = default;
  GroupRecords& operator=(GroupRecords&&) noexcept = default;
  ~GroupRecords();

  // The same bytes (secret-holding records compared in constant time).
  bool same_as(const GroupRecords& other) const;
  const std::string& backend_key() const { return backend_key_; }

 private:
  GroupRecords() = default;
  std::string backend_key_;
  std::array<std::optional<Bytes>, kCount> records_;
};

class GroupCache {
 public:
  static constexpr std::size_t kCapacity = 16;

  // The group's records as stored now, read under the backend key kept
  // with its entry (derived when there is none).
  std::optional<GroupRecords> read(MlsStorageBackend& backend, const sealed::GroupId& group_id);
  // A copy of the cached group when `stored` is what it stands for;
  // otherwise the entry (if any) is dropped and nothing comes back.
  std::optional<platform::mls::Group> find(const sealed::GroupId& group_id, const GroupRecords& stored);
  // The same, but the entry's own group is handed over (the entry stays
  // without it): for a caller that puts the group back once written.
  std::optional<platform::mls::Group> take(const sealed::GroupId& group_id, const GroupRecords& stored);
  // Keeps a copy of `group` as the state `stored` holds, replacing any
  // entry of the group; a group that cannot be copied drops the entry.
  void put(const sealed::GroupId& group_id, const platform::mls::Group& group, GroupRecords stored);
  // The same, keeping `group` itself.
  void put(const sealed::GroupId& group_id, platform::mls::Group&& group, GroupRecords stored);
  void drop(const sealed::GroupId& group_id);
  std::size_t size() const;

 private:
  struct Entry {
    sealed::GroupId group_id;
    // Empty while taken: the entry keeps its records' backend key for the
    // save that puts the group back.
    std::optional<platform::mls::Group> group;
    GroupRecords stored;
  };
  // Caller holds mutex_.
  std::list<Entry>::iterator locate(const sealed::GroupId& group_id);
  // The entry of the group when `stored` is what it stands for, else the
  // end (a stale entry is dropped). Caller holds mutex_.
  std::list<Entry>::iterator locate_current(const sealed::GroupId& group_id, const GroupRecords& stored);
  // Caller holds mutex_.
  void insert(const sealed::GroupId& group_id, platform::mls::Group group, GroupRecords stored);

  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
};

}  // namespace velkor::mls
