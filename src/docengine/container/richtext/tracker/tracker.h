// Replays the ops of one text or list container in causal order so that the sequence
// diff between two versions can be read out. Not thread-safe: its owner serialises use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "docengine/container/richtext/tracker/crdt_rope.h"
#include "docengine/container/richtext/tracker/id_to_cursor.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

class Tracker {
 public:
  // Length of the span standing for content whose history was not replayed.
  static constexpr std::uint32_t kUnknownLen = 1073741823;  // 2^30 - 1

  Tracker();

  const CrdtRope& rope() const { return rope_; }
  const IdToCursor& id_to_cursor() const { return id_to_cursor_; }
  const VersionVector& applied_vv() const { return applied_vv_; }
  const VersionVector& current_vv() const { return current_vv_; }

  // The op `op` inserted `content` at visible position `pos` of the version it
  // was made against. A position past the visible length faults naming the op.
  void insert(IdFull op, std::uint32_t pos, RichtextChunk content);
  // The same for content known by id but not replayed: version vectors stay.
  void prime_insert(IdFull op, std::uint32_t pos, RichtextChunk content);
  // After priming: the tracker shows, and has applied, `base`.
  void set_primed_version(const VersionVector& base) {
    id_to_cursor_.sort_records();
    applied_vv_ = base;
    current_vv_ = base;
    raised_ = {};
  }
  // The op deleted `len` visible atoms at `pos`, whose targets start at `target`.
  void remove(IdFull op, ID target, std::uint32_t pos, std::uint32_t len, bool reversed);
  // The op's `len` ids count as applied (its targets may all be gone already).
  void mark_applied(IdFull op, std::uint32_t len) { raise_versions(op.peer, std::int64_t{op.counter} + len); }
  // The op moved element `elem` from `from` to `to`; `source` is the op that gives
  // the element its position (none: a placeholder id).
  void move_item(IdFull op, std::optional<ID> source, std::uint32_t from, std::uint32_t to);

  // Shows version `v` (in diff mode as diff marks beside the shown version).
  void checkout(const VersionVector& v, bool diff_mode);
  // The updates that make the ops of `span` present.
  void id_span_to_cursors(IdSpan span, std::vector<RopeLeafUpdate>& out) const;
  // The sequence diff from `from` to `to`.
  std::vector<SeqDiffItem> diff(const VersionVector& from, const VersionVector& to);

 private:
  // The skip rule: how many leading atoms of the op were applied before (the
  // whole op: nullopt), after bringing them back into the shown version.
  std::optional<std::uint32_t> skip_applied(IdFull op, std::uint32_t n);
  void insert_unchecked(IdFull op, std::uint32_t pos, RichtextChunk content, bool record_version);
  void raise_versions(PeerID peer, std::int64_t end);
  void repoint(std::span<const LeafIndex> leaves);
  // Removes from the rope and points the ids of the leaves its cuts made to them;
  // returns what became deleted (kept until the next removal).
  const std::vector<IdSpan>& remove_from_rope(ID target, std::uint32_t pos, std::uint32_t len, bool reversed);
  void retreat_targets(IdSpan targets, std::int16_t diff, std::vector<RopeLeafUpdate>& out, bool& visited) const;

  // Both versions' ends of a peer, through the entries of the peer raised last.
  Counter applied_end(PeerID peer) const { return peer == raised_.peer ? *raised_.applied : applied_vv_.get(peer); }
  Counter current_end(PeerID peer) const { return peer == raised_.peer ? *raised_.current : current_vv_.get(peer); }

  // The entries of the peer raised last, in both versions: a replay raises one
  // peer op after op, and hashing to them costs more than raising them. None
  // once a version is replaced; a copied tracker starts with none.
  struct RaisedPeer {
    std::optional<PeerID> peer;
    Counter* applied = nullptr;
    Counter* current = nullptr;

    RaisedPeer() = default;
    RaisedPeer(const RaisedPeer&) {}
    RaisedPeer& operator=(const RaisedPeer&) {
      *this = RaisedPeer();
      return *this;
    }
    RaisedPeer& operator=(RaisedPeer&&) = default;
  };

  CrdtRope rope_;
  VersionVector applied_vv_;
  VersionVector current_vv_;
  RaisedPeer raised_;
  IdToCursor id_to_cursor_;
  std::vector<RopeLeafUpdate> checkout_updates_;
  // What one removal deleted and the leaves it cut off; kept, so that a
  // removal allocates nothing.
  struct Removal {
    std::vector<IdSpan> deleted;
    std::vector<LeafIndex> created;
  };
  Removal removal_;
};

}  // namespace velkor::docengine
