// Per operation id, what the tracker's ops did: the rope leaves holding inserted atoms,
// the targets of deletions, the anchors of moves. Not thread-safe: owned by a tracker.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "docengine/common/ids.h"
#include "docengine/container/richtext/tracker/crdt_rope.h"
#include "docengine/container/richtext/tracker/fragment_store.h"

namespace velkor::docengine {

struct IdCursorInsert {
  FragmentStore set;  // `InsertSet`
  std::uint32_t len = 0;
};
struct IdCursorDelete {
  IdSpan span;  // the targets; counts down when reversed
};
struct IdCursorMove {
  ID from;       // the atom the move took away
  LeafIndex to;  // the move anchor in the rope
};

class IdCursor {
 public:
  IdCursor(IdCursorInsert v) : v_(std::move(v)) {}  // NOLINT: every kind converts
  IdCursor(IdCursorDelete v) : v_(v) {}              // NOLINT
  IdCursor(IdCursorMove v) : v_(v) {}                // NOLINT
  static IdCursor insert(LeafIndex leaf, std::uint32_t len) {
    return IdCursorInsert{FragmentStore(InsertFragment{leaf, len}), len};
  }

  std::uint32_t rle_len() const;
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  T* get() {
    return std::get_if<T>(&v_);
  }

  // Whether the record keeps memory on the heap (a long list of leaves, or a tree).
  bool owns_heap() const;

  // `last` followed by `next` may become one record (below 256 atoms).
  static bool can_merge(const IdCursor& last, const IdCursor& next);
  // REQUIRES: can_merge(*this, next).
  void merge(const IdCursor& next);

 private:
  std::variant<IdCursorInsert, IdCursorDelete, IdCursorMove> v_;
};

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
 public:
  static constexpr std::uint32_t kMaxFragmentLen = 256;

  struct Fragment {
    Counter first = 0;
    IdCursor cursor;
  };

  // One peer's fragments in counter order, held in fixed-size chunks: growing
  // never moves a fragment. A chunk none of whose fragments ever held heap
  // memory is freed without destroying them one by one: a tracker dropped with
  // a long history would otherwise read every record again to free nothing.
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

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Fragment& operator[](std::size_t i) const { return chunks_[i / kChunk].data[i % kChunk]; }
    const Fragment& front() const { return (*this)[0]; }
    const Fragment& back() const { return (*this)[size_ - 1]; }
    // The fragment, for a change that may move its leaves to the heap.
    Fragment& at_mut(std::size_t i) {
      Chunk& c = chunks_[i / kChunk];
      c.may_own_heap = true;
      return c.data[i % kChunk];
    }
    // The last fragment, for a merge: that lengthens it in place, off the heap.
    Fragment& back_for_merge() { return chunks_.back().data[(size_ - 1) % kChunk]; }
    // Builds the fragment in place: a record moved through every layer costs
    // more than the rest of an insertion's bookkeeping.
    void emplace_back(Counter first, IdCursor&& cursor);

   private:
    static constexpr std::size_t kChunk = 64;
    struct Chunk {
      Fragment* data;  // room for kChunk
      bool may_own_heap;
    };

    void take(FragmentSeq& other) {
      chunks_ = std::move(other.chunks_);
      other.chunks_.clear();
      size_ = std::exchange(other.size_, 0);
    }
    void release();

    std::vector<Chunk> chunks_;
    std::size_t size_ = 0;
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
  // One peer's fragments in counter order, with their first counters apart:
  // lookups search the small array and read only the fragment they land on.
  struct PeerRecords {
    // firsts[i * kLine], a cache line apart: a search runs over this array,
    // small enough to stay cached, and then over kLine entries of `firsts`.
    static constexpr std::size_t kLine = 16;
    std::vector<Counter> line_firsts;
    std::vector<Counter> firsts;
    FragmentSeq list;
    // The last answer: lookups often ask for it or the next one again.
    mutable std::size_t finger = 0;

    void append(Counter first, IdCursor&& cursor) {
      if (firsts.size() % kLine == 0) line_firsts.push_back(first);
      firsts.push_back(first);
      list.emplace_back(first, std::move(cursor));
    }
    // Index of the last fragment starting at or before `counter`, if any.
    std::optional<std::size_t> last_at_or_before(std::int64_t counter) const;
    // The line of `firsts` that the search for `counter` ends in. REQUIRES:
    // firsts[0] <= counter.
    std::size_t line_of(std::int64_t counter) const;
    // Index of the fragment containing `counter`, if any.
    std::optional<std::size_t> find(Counter counter) const;
  };

  // One fragment's part of a cut leaf's ids.
  struct LeafChange {
    PeerID peer;
    std::size_t fragment;
    IdSpan span;
    LeafIndex leaf;
  };

  static constexpr std::size_t kLoadBatch = 32;
  static constexpr std::int64_t kLoadSpan = 4096;

  PeerRecords& records_of(PeerID peer) { return map_[peer]; }
  const PeerRecords* records(PeerID peer) const;

  template <bool kLoadTargets, class F>
  void walk(IdSpan span, F& f) const;
  // Starts loading the records that the deletions and moves among list[k, k +
  // kLoadBatch), the records of peer `walked`, target, up to the first fragment
  // starting at `end`; returns the index after the last fragment looked at. A
  // lookup far from the last one waits twice, for a line of the search array
  // and then for the record: both waits are started for the batch together.
  std::size_t load_targets(PeerID walked, const FragmentSeq& list, std::size_t k, std::int64_t end) const;

  std::unordered_map<PeerID, PeerRecords> map_;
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
  const PeerRecords* records = this->records(span.peer);
  if (records == nullptr || start >= end) return;
  const FragmentSeq* list = &records->list;
  std::size_t k = records->last_at_or_before(start).value_or(0);
  // A long walk (a checkout far away) takes back most of what its deletions
  // target as well, and finds those records in the cache: scanning ahead for
  // targets would only read its records twice.
  [[maybe_unused]] std::size_t loaded_to = kLoadTargets && end - start <= kLoadSpan ? k : SIZE_MAX;
  for (; k < list->size() && (*list)[k].first < end; ++k) {
    if constexpr (kLoadTargets) {
      if (k == loaded_to) loaded_to = load_targets(span.peer, *list, k, end);
    }
    const Fragment& fr = (*list)[k];
    const std::int64_t len = fr.cursor.rle_len();
    if (std::int64_t{fr.first} + len <= start) continue;
    if (const auto* ins = fr.cursor.get<IdCursorInsert>()) {
      ins->set.iter_fragments(fr.first, start, end, [&](std::int64_t lo, std::int64_t hi, LeafIndex leaf) {
        f(IdCursorItem{IdCursorItem::Kind::Insert, leaf,
                       IdSpan{span.peer, {static_cast<Counter>(lo), static_cast<Counter>(hi)}}, {}, {}});
      });
    } else if (const auto* del = fr.cursor.get<IdCursorDelete>()) {
      const std::int64_t l = std::clamp<std::int64_t>(start - fr.first, 0, len);
      const std::int64_t h = std::clamp<std::int64_t>(end - fr.first, 0, len);
      if (l < h) {
        f(IdCursorItem{IdCursorItem::Kind::Delete, {},
                       IdSpan{del->span.peer,
                              del->span.counter.slice(static_cast<std::size_t>(l), static_cast<std::size_t>(h))},
                       {}, {}});
      }
    } else {
      const auto& mv = *fr.cursor.get<IdCursorMove>();
      f(IdCursorItem{IdCursorItem::Kind::Move, mv.to, {}, mv.from, ID{span.peer, fr.first}});
    }
  }
}

}  // namespace velkor::docengine
