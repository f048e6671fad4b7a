// The per-document arena: container ids as ContainerIdx with parents and depths,
// list values and text, checkpoint and rollback. Thread-safe (three locks, see below).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "docengine/arena/str_arena.h"
#include "docengine/common/container_id.h"
#include "docengine/common/container_idx.h"
#include "docengine/common/engine_lock.h"
#include "docengine/common/sorv_error.h"
#include "docengine/common/sorv_value.h"

namespace velkor::docengine {

// Answers a container's parent from outside the arena (the container
// store's records), or nothing.
using ParentResolver = std::function<std::optional<ContainerID>(const ContainerID&)>;

// What `SharedArena::checkpoint` records, in this order.
struct ArenaCheckpoint {
  std::uint64_t str_len = 0;
  std::size_t str_index_len = 0;
  std::uint32_t str_bytes_total = 0;
  std::uint32_t str_utf16_total = 0;
  std::uint32_t str_unicode_total = 0;
  std::size_t container_ids_len = 0;
  std::size_t root_containers_len = 0;
  std::size_t top_level_roots_len = 0;
  std::size_t values_len = 0;
};

// Three independent locks: the container tables (reader-writer), the value
// list and the string arena (mutexes). Each is taken alone, except that the
// value list is held while visiting values registers ids: value list before
// tables, never the reverse.
class SharedArena {
 public:
  SharedArena();
  SharedArena(const SharedArena&) = delete;
  SharedArena& operator=(const SharedArena&) = delete;

  // The index of `id`, registering it (and, for a mergeable child, its
  // parent chain) when new. Fails with a DecodeError when the document
  // would hold more than 2^27 containers, when the id's byte form is longer
  // than kMaxContainerIdBytes, or when a mergeable child's unregistered
  // ancestors have names of more than 16 MiB in all.
  std::expected<ContainerIdx, SorvError> register_container(const ContainerID& id);
  // Registers a container created by an operation on `parent` and records
  // the parent.
  std::expected<ContainerIdx, SorvError> register_child_container(const ContainerID& child, ContainerIdx parent);
  void set_parent(ContainerIdx child, std::optional<ContainerIdx> parent);
  // Nothing for a plain root. A container whose parent neither the arena nor
  // the resolver knows is an InternalFault ("InternalError: Parent is not
  // registered").
  std::optional<ContainerIdx> get_parent(ContainerIdx idx);
  // The same question for walks over peer-named containers: a parent nobody
  // knows is an answer (Unknown), not a fault.
  struct ParentLookup {
    enum class Kind : std::uint8_t { None, Parent, Unknown } kind = Kind::None;
    ContainerIdx parent;
  };
  ParentLookup find_parent(ContainerIdx idx);
  // 1 for roots, parent + 1 below; 0 when it cannot be determined.
  std::uint16_t get_depth(ContainerIdx idx);

  std::optional<ContainerID> idx_to_id(ContainerIdx idx) const;
  // A registered root that is not a mergeable child: never deleted.
  bool is_plain_root_idx(ContainerIdx idx) const;
  std::optional<ContainerIdx> id_to_idx(const ContainerID& id) const;
  bool is_registered(const ContainerID& id) const { return id_to_idx(id).has_value(); }
  // The plain root containers in registration order.
  std::vector<ContainerIdx> top_level_roots() const;
  // Every root, plain or mergeable child, in registration order.
  std::vector<ContainerIdx> root_containers() const;
  void set_parent_resolver(std::shared_ptr<const ParentResolver> resolver);

  // Appends values; returns their index range [start, end).
  std::pair<std::size_t, std::size_t> alloc_values(std::vector<SorvValue> values);
  std::optional<SorvValue> get_value(std::size_t index) const;
  // REQUIRES: start <= end <= value count (else InternalFault).
  std::vector<SorvValue> get_values(std::size_t start, std::size_t end) const;
  // Calls `visitor` with the id of every container value in [start, end),
  // in order, holding the value list (the visitor may register ids).
  // REQUIRES: start <= end <= value count.
  void visit_value_containers(std::size_t start, std::size_t end,
                              const std::function<void(const ContainerID&)>& visitor) const;

  StrArena::Allocated alloc_str(std::string_view text);
  // `alloc_str` of text the caller checked to be valid UTF-8.
  StrArena::Allocated alloc_checked_str(std::string_view text);
  // A keystroke of a typing run: `text` appended right behind `tail` (see
  // StrArena::append_behind).
  std::optional<StrArenaPoint> append_typed(BytesSlice& tail, std::string_view text) {
    return str_->with([&](StrArena& str) { return str.append_behind(tail, text); });
  }
  BytesSlice slice_str(std::uint32_t unicode_start, std::uint32_t unicode_end) const;

  ArenaCheckpoint checkpoint() const;
  // REQUIRES: the checkpoint was taken from this arena and no rollback to an
  // earlier one happened since (else InternalFault).
  void rollback_to(const ArenaCheckpoint& checkpoint);
  bool can_import_snapshot() const;

 private:
  struct Tables {
    std::vector<ContainerID> container_ids;
    std::unordered_map<ContainerID, ContainerIdx> idx_by_id;
    std::vector<std::uint16_t> depths;
    std::unordered_map<ContainerIdx, std::optional<ContainerIdx>> parents;
    std::vector<ContainerIdx> root_containers;
    std::vector<ContainerIdx> top_level_roots;
    std::shared_ptr<const ParentResolver> parent_resolver;
  };

  static std::expected<ContainerIdx, SorvError> register_locked(Tables& t, const ContainerID& id);
  static void set_parent_locked(Tables& t, ContainerIdx child, std::optional<ContainerIdx> parent);
  static std::uint16_t depth_locked(Tables& t, ContainerIdx idx);

  mutable EngineRwLock<Tables> tables_;
  // Every local edit asks whether its container is a plain root; the last
  // container found to be one is answered without the table lock (the
  // flag bit above its 32-bit index; 0 for none). Only a rollback can
  // unregister it.
  static constexpr std::uint64_t kKnownPlainRoot = std::uint64_t{1} << 32;
  mutable std::atomic<std::uint64_t> known_plain_root_{0};
  mutable EngineMutex<std::vector<SorvValue>> values_;
  std::shared_ptr<EngineMutex<StrArena>> str_;
};

}  // namespace velkor::docengine
