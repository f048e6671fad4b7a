// Per operation id, what the tracker's ops did: the rope leaves holding inserted atoms,
// the targets of deletions, the anchors of moves. Not thread-safe: owned by a tracker.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "docengine/common/ids.h"
#include "docengine/container/richtext/tracker/crdt_rope.h"
#include "docengine/container/richtext/tracker/fragment_store.h"

namespace velkor::docengine {

struct IdCursorInsert {
  FragmentStore set;  // `InsertSet`
  std::uint32_t len() const { return set.len(); }
};
struct IdCursorDelete {
  IdSpan span;  // the targets; counts down when reversed
};
struct IdCursorMove {
  ID from;       // the atom the move took away
  LeafIndex to;  // the move anchor in the rope
};

// One id-map record: 32 bytes, two to a cache line. Deletions and moves are
// kept packed in 32-bit words and handed out as values; an insertion's
// fragment store is handed out in place.
class IdCursor {
 public:
  enum class Kind : std::uint8_t { Insert, Delete, Move };

  IdCursor(IdCursorInsert v) : ins_(std::move(v)), kind_(Kind::Insert) {}  // NOLINT: every kind converts
  IdCursor(IdCursorDelete v)                                              // NOLINT
      : del_{PackedPeer::of(v.span.peer), v.span.counter}, kind_(Kind::Delete) {}
  IdCursor(IdCursorMove v)  // NOLINT
      : mv_{PackedPeer::of(v.from.peer), v.from.counter, v.to}, kind_(Kind::Move) {}
  IdCursor(IdCursor&& other) noexcept : kind_(other.kind_) {
    switch (kind_) {
      case Kind::Insert:
        ::new (static_cast<void*>(&ins_)) IdCursorInsert(std::move(other.ins_));
        break;
      case Kind::Delete:
        ::new (static_cast<void*>(&del_)) PackedDelete(other.del_);
        break;
      case Kind::Move:
        ::new (static_cast<void*>(&mv_)) PackedMove(other.mv_);
        break;
    }
  }
  IdCursor& operator=(IdCursor&& other) noexcept;
  ~IdCursor() {
    if (kind_ == Kind::Insert) ins_.~IdCursorInsert();
  }
  static IdCursor insert(LeafIndex leaf, std::uint32_t len) {
    return IdCursorInsert{FragmentStore(InsertFragment{leaf, len})};
  }

  Kind kind() const { return kind_; }
  std::uint32_t rle_len() const {
    switch (kind_) {
      case Kind::Insert:
        return ins_.len();
      case Kind::Delete: {
        // CounterSpan::content_len, inline: every step of a walk asks for it.
        const std::int64_t diff = std::int64_t{del_.counter.end} - del_.counter.start;
        return static_cast<std::uint32_t>(diff < 0 ? -diff : diff);
      }
      case Kind::Move:
        break;
    }
    return 1;
  }
  // REQUIRES: the record is of that kind.
  const IdCursorInsert& as_insert() const { return ins_; }
  IdCursorInsert& as_insert() { return ins_; }
  IdCursorDelete as_delete() const { return IdCursorDelete{IdSpan{del_.peer.get(), del_.counter}}; }
  IdCursorMove as_move() const { return IdCursorMove{ID{mv_.from_peer.get(), mv_.from_counter}, mv_.to}; }
  // The insertion in place (else null); a deletion or move as a value (else none).
  template <typename T>
  auto get() const {
    if constexpr (std::is_same_v<T, IdCursorInsert>) {
      return kind_ == Kind::Insert ? &ins_ : nullptr;
    } else if constexpr (std::is_same_v<T, IdCursorDelete>) {
      return kind_ == Kind::Delete ? std::optional<IdCursorDelete>(as_delete()) : std::nullopt;
    } else {
      static_assert(std::is_same_v<T, IdCursorMove>);
      return kind_ == Kind::Move ? std::optional<IdCursorMove>(as_move()) : std::nullopt;
    }
  }

  // Whether the record keeps memory on the heap (a long list of leaves, or a tree).
  bool owns_heap() const { return kind_ == Kind::Insert && ins_.set.owns_heap(); }

  // `last` followed by `next` may become one record (below 256 atoms).
  static bool can_merge(const IdCursor& last, const IdCursor& next);
  // REQUIRES: can_merge(*this, next).
  void merge(const IdCursor& next);

 private:
  // A peer id in two 32-bit words: an 8-byte field would pad a record to 40.
  struct PackedPeer {
    std::uint32_t lo;
    std::uint32_t hi;
    static PackedPeer of(PeerID p) {
      return {static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(p >> 32)};
    }
    PeerID get() const { return PeerID{hi} << 32 | lo; }
    friend bool operator==(PackedPeer, PackedPeer) = default;
  };
  struct PackedDelete {
    PackedPeer peer;
    CounterSpan counter;
  };
  struct PackedMove {
    PackedPeer from_peer;
    Counter from_counter;
    LeafIndex to;
  };

  union {
    IdCursorInsert ins_;
    PackedDelete del_;
    PackedMove mv_;
  };
  Kind kind_;
};

static_assert(sizeof(IdCursor) == 32);

// One item of `IdToCursor::iter`.
struct IdCursorItem {
  enum class Kind : std::uint8_t { Insert, Delete, Move };
  Kind kind = Kind::Insert;
  LeafIndex leaf;  // Insert: the leaf; Move: the anchor
  IdSpan span;     // Insert: the atoms in the leaf; Delete: their targets
  ID from;         // Move
  ID op;           // Move: the move op's own id
};

class IdToCursor {
  // Targets whose records load_targets loads at a time.
  static constexpr std::size_t kLoadBatch = 32;

 public:
  static constexpr std::uint32_t kMaxFragmentLen = 256;

  // One record of a peer, as `FragmentSeq` hands it out.
  struct Fragment {
    Counter first;
    const IdCursor& cursor;
  };

  // One peer's records in counter order, with their first counters apart:
  // lookups search the small array and read only the record they land on.
  // Records are held in fixed-size chunks: growing never moves one. A chunk
  // none of whose records ever held heap memory is freed without destroying
  // them one by one: a tracker dropped with a long history would otherwise
  // read every record again to free nothing.
  class FragmentSeq {
   public:
    FragmentSeq() = default;
    FragmentSeq(FragmentSeq&& other) noexcept { take(other); }
    FragmentSeq& operator=(FragmentSeq&& other) noexcept {
      if (this != &other) {
        release();
        take(other);
      }
      return *this;
    }
    ~FragmentSeq() { release(); }

    std::size_t size() const { return firsts_.size(); }
    bool empty() const { return firsts_.empty(); }
    Fragment operator[](std::size_t i) const { return {firsts_[i], cursor(i)}; }
    Fragment front() const { return (*this)[0]; }
    Fragment back() const { return (*this)[size() - 1]; }

   private:
    friend class IdToCursor;
    // firsts_[i * kLine], a cache line apart: a search runs over this array,
    // small enough to stay cached, and then over kLine entries of `firsts_`.
    static constexpr std::size_t kLine = 16;
    static constexpr std::size_t kChunk = 64;
    // Chunks start on a cache line, so that no record straddles two.
    static constexpr std::align_val_t kChunkAlign{64};
    struct Chunk {
      IdCursor* data;  // room for kChunk
      bool may_own_heap;
    };

    const IdCursor& cursor(std::size_t i) const { return chunks_[i / kChunk].data[i % kChunk]; }
    // The record, for a change that may move its leaves to the heap.
    IdCursor& cursor_mut(std::size_t i) {
      Chunk& c = chunks_[i / kChunk];
      c.may_own_heap = true;
      return c.data[i % kChunk];
    }
    // The last record, for a merge: that lengthens it in place, off the heap.
    IdCursor& back_for_merge() { return chunks_.back().data[(size() - 1) % kChunk]; }
    std::int64_t end_of(std::size_t i) const { return std::int64_t{firsts_[i]} + cursor(i).rle_len(); }

    // Builds the record in place: a record moved through every layer costs
    // more than the rest of an insertion's bookkeeping.
    void append(Counter first, IdCursor&& cursor);
    // Index of the last record starting at or before `counter`, if any.
    std::optional<std::size_t> last_at_or_before(std::int64_t counter) const;
    // The line of `firsts_` that the search for `counter` ends in. REQUIRES:
    // firsts_[0] <= counter.
    std::size_t line_of(std::int64_t counter) const;
    // Index of the record containing `counter`, if any.
    std::optional<std::size_t> find(Counter counter) const;

    // Queues `at` as the answer to a lookup that follows, the queue being
    // dropped when `batch` is another than its own.
    void expect(std::uint64_t batch, std::size_t at) const {
      if (ahead_batch_ != batch) {
        ahead_batch_ = batch;
        ahead_next_ = ahead_end_ = 0;
      }
      ahead_[ahead_end_++] = static_cast<std::uint32_t>(at);
    }

    void take(FragmentSeq& other) {
      line_firsts_ = std::move(other.line_firsts_);
      firsts_ = std::move(other.firsts_);
      chunks_ = std::move(other.chunks_);
      finger_ = std::exchange(other.finger_, 0);
      ahead_next_ = ahead_end_ = other.ahead_next_ = other.ahead_end_ = 0;
      other.line_firsts_.clear();
      other.firsts_.clear();
      other.chunks_.clear();
    }
    void release();

    std::vector<Counter> line_firsts_;
    std::vector<Counter> firsts_;
    std::vector<Chunk> chunks_;
    // The last answer: lookups often ask for it or the next one again.
    mutable std::size_t finger_ = 0;
    // The answers load_targets found for a batch of targets, in the order the
    // walk then looks them up: those lookups take them instead of searching
    // again. Each is checked before it is taken.
    mutable std::array<std::uint32_t, kLoadBatch> ahead_{};
    mutable std::uint32_t ahead_next_ = 0;
    mutable std::uint32_t ahead_end_ = 0;
    mutable std::uint64_t ahead_batch_ = 0;
  };

  void push(ID id, IdCursor cursor);
  // Appends a record as one fragment whatever its length: the initial record of
  // content whose history was not replayed.
  void push_whole(ID id, IdCursor cursor) { records_of(id.peer).append(id.counter, std::move(cursor)); }
  // Puts each peer's records back in counter order: content primed in
  // document order may push a peer's ids out of it.
  void sort_records();
  std::optional<LeafIndex> get_insert(ID id) const;
  void update_insert_span(IdSpan span, LeafIndex leaf);
  // After the rope cut spans into `leaves`, the ids they hold point to them.
  void update_insert(const CrdtRopeTree& rope, std::span<const LeafIndex> leaves);
  // The records over `span` (a backward span as its forward range), in counter order.
  std::vector<IdCursorItem> iter(IdSpan span) const;
  // The same items handed to f one by one, without collecting them.
  template <class F>
  void for_each(IdSpan span, F&& f) const {
    walk<false>(span, f);
  }
  // for_each for callers that look up the targets of deletions and moves: those
  // lie anywhere in the map, so their records are loaded ahead, a batch at a
  // time, and the loads overlap instead of waiting one after another.
  template <class F>
  void for_each_loading_targets(IdSpan span, F&& f) const {
    walk<true>(span, f);
  }

  const FragmentSeq* fragments(PeerID peer) const;

 private:
  // One record's part of a cut leaf's ids.
  struct LeafChange {
    PeerID peer;
    std::size_t fragment;
    IdSpan span;
    LeafIndex leaf;
  };

  static constexpr std::int64_t kLoadSpan = 4096;

  // The records of `peer`, made on first use.
  FragmentSeq& records_of(PeerID peer) {
    if (pushed_.records == nullptr || pushed_.peer != peer) pushed_ = LastPeer{peer, &map_[peer]};
    return *pushed_.records;
  }
  const FragmentSeq* records(PeerID peer) const;

  template <bool kLoadTargets, class F>
  void walk(IdSpan span, F& f) const;
  // Starts loading the records that the deletions and moves among list[k, k +
  // kLoadBatch), the records of peer `walked`, target, up to the first record
  // starting at `end`; returns the index after the last record looked at. A
  // lookup far from the last one waits twice, for a line of the search array
  // and then for the record: both waits are started for the batch together.
  std::size_t load_targets(PeerID walked, const FragmentSeq& list, std::size_t k, std::int64_t end) const;

  // The last peer pushed to: a replay pushes runs of one peer's ops, and the
  // map's nodes stay where they are (a moved map hands them over).
  struct LastPeer {
    PeerID peer = 0;
    FragmentSeq* records = nullptr;
    LastPeer() = default;
    LastPeer(PeerID p, FragmentSeq* r) : peer(p), records(r) {}
    LastPeer(LastPeer&& other) noexcept : peer(other.peer), records(std::exchange(other.records, nullptr)) {}
    LastPeer& operator=(LastPeer&& other) noexcept {
      peer = other.peer;
      records = std::exchange(other.records, nullptr);
      return *this;
    }
  };

  std::unordered_map<PeerID, FragmentSeq> map_;
  LastPeer pushed_;
  // load_targets' batches so far: each names its queued answers.
  mutable std::uint64_t batches_ = 0;
  // update_insert's working room, kept: the rope cuts leaves on most checkouts.
  std::vector<LeafChange> changes_;
};

template <bool kLoadTargets, class F>
void IdToCursor::walk(IdSpan span, F& f) const {
  std::int64_t start = span.counter.start;
  std::int64_t end = span.counter.end;
  if (end < start) {
    start = std::int64_t{span.counter.end} + 1;
    end = std::int64_t{span.counter.start} + 1;
  }
  const FragmentSeq* list = records(span.peer);
  if (list == nullptr || start >= end) return;
  std::size_t k = list->last_at_or_before(start).value_or(0);
  // A long walk (a checkout far away) takes back most of what its deletions
  // target as well, and finds those records in the cache: scanning ahead for
  // targets would only read its records twice.
  [[maybe_unused]] std::size_t loaded_to = kLoadTargets && end - start <= kLoadSpan ? k : SIZE_MAX;
  const std::size_t n = list->size();
  for (; k < n && list->firsts_[k] < end; ++k) {
    if constexpr (kLoadTargets) {
      if (k == loaded_to) loaded_to = load_targets(span.peer, *list, k, end);
    }
    const Counter first = list->firsts_[k];
    const IdCursor& c = list->cursor(k);
    const std::int64_t len = c.rle_len();
    if (std::int64_t{first} + len <= start) continue;
    switch (c.kind()) {
      case IdCursor::Kind::Insert:
        c.as_insert().set.iter_fragments(first, start, end, [&](std::int64_t lo, std::int64_t hi, LeafIndex leaf) {
          f(IdCursorItem{IdCursorItem::Kind::Insert, leaf,
                         IdSpan{span.peer, {static_cast<Counter>(lo), static_cast<Counter>(hi)}}, {}, {}});
        });
        break;
      case IdCursor::Kind::Delete: {
        const std::int64_t l = std::clamp<std::int64_t>(start - first, 0, len);
        const std::int64_t h = std::clamp<std::int64_t>(end - first, 0, len);
        if (l < h) {
          const IdSpan target = c.as_delete().span;
          f(IdCursorItem{IdCursorItem::Kind::Delete, {},
                         IdSpan{target.peer,
                                target.counter.slice(static_cast<std::size_t>(l), static_cast<std::size_t>(h))},
                         {}, {}});
        }
        break;
      }
      case IdCursor::Kind::Move: {
        const IdCursorMove mv = c.as_move();
        f(IdCursorItem{IdCursorItem::Kind::Move, mv.to, {}, mv.from, ID{span.peer, first}});
        break;
      }
    }
  }
}

}  // namespace velkor::docengine
