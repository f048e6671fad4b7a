// A raw text delta folded op by op from one line of history, kept as spans: an
// item keeps or deletes a count of positions, or says where its content lies
// (byte block, arena characters, first id, the op it came from). Deleted text
// is only counted, never cut out of a chunk. Items sit in blocks of up to 32,
// found from a finger on the block and the item of the last edit, so that
// typing and erasing stay local, and through a Fenwick tree of block lengths
// for a far jump.
//
// Its items and joins are those of a raw text delta rope given the same
// inserts and deletes, with one difference: the rest of a cut text item always
// joins the item after it when that continues it (the rope does so only when
// both sit under one tree node). Inserted content never carries deletes here:
// the rope gives it some only for a replace that deletes past its value, and
// folding a delete never makes one. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "docengine/common/ids.h"

namespace velkor::docengine {

struct SpanItem {
  enum class Kind : std::uint8_t { Retain, Delete, Text, Anchor };

  Kind kind = Kind::Retain;
  std::uint32_t source = 0;       // Text, Anchor: the op the content came from (for text, its first character's or one the text continues)
  std::uint32_t arena_start = 0;  // Text: the arena character of the first character
  std::uint64_t len = 0;          // output length: kept positions, characters, 1 for an anchor, 0 for a delete
  std::uint64_t deleted = 0;      // Delete: source positions deleted
  const std::uint8_t* block = nullptr;  // Text: the start of the byte block holding the text
  IdFull id;                            // Text: of the first character

  static SpanItem retain(std::uint64_t n) { return SpanItem{Kind::Retain, 0, 0, n, 0, nullptr, {}}; }
  static SpanItem pure_delete(std::uint64_t n) { return SpanItem{Kind::Delete, 0, 0, 0, n, nullptr, {}}; }
  static SpanItem anchor(std::uint32_t source) { return SpanItem{Kind::Anchor, source, 0, 1, 0, nullptr, {}}; }
  static SpanItem text(const std::uint8_t* block, std::uint32_t arena_start, std::uint32_t len, IdFull id,
                       std::uint32_t source) {
    return SpanItem{Kind::Text, source, arena_start, len, 0, block, id};
  }

  // `next` may become part of this item: retains always, text when it goes on
  // in the same block, arena, peer, counter and Lamport time.
  bool joins(const SpanItem& next) const;
  // `front`, which joins this item, becomes its start.
  void join_front(const SpanItem& front);
};

class SpanDelta {
 public:
  // Inserts a text or anchor item at output position `pos`, padding with a
  // retain when `pos` lies beyond the end.
  void insert_at(std::uint64_t pos, const SpanItem& item);
  // Folds (retain `pos`, delete `len`) in; the range may reach beyond the end.
  void remove(std::uint64_t pos, std::uint64_t len);

  std::size_t item_count() const {
    std::size_t n = 0;
    for (const std::vector<SpanItem>& block : blocks_) n += block.size();
    return n;
  }
  // The items in order.
  template <class F>
  void for_each(F&& f) const {
    for (const std::vector<SpanItem>& block : blocks_) {
      for (const SpanItem& item : block) f(item);
    }
  }

 private:
  static constexpr std::size_t kBlockMax = 32;
  // Blocks a search walks from the finger before it asks the Fenwick tree.
  static constexpr std::size_t kWalkMax = 128;

  struct Place {
    std::size_t block = 0;
    std::size_t item = 0;
  };

  // The item holding output position `pos` (a position on an item boundary
  // belongs to the next item with output) and the offset in it. REQUIRES: pos < len().
  Place find(std::uint64_t pos, std::uint64_t& offset);
  // The item at `p` starts at output position `start`: the next search near
  // it walks from there. Any later change of the items' places forgets it.
  void remember(Place p, std::uint64_t start) { hint_ = Hint{p, start, true}; }
  std::size_t find_block(std::uint64_t pos);
  bool finger_holds(std::uint64_t pos) const {
    return finger_ < blocks_.size() && finger_start_ <= pos && pos - finger_start_ < block_len_[finger_];
  }

  SpanItem& at(Place p) { return blocks_[p.block][p.item]; }
  SpanItem& last() { return blocks_.back().back(); }
  void push(const SpanItem& item);
  void push_retain(std::uint64_t n);
  // Puts `items` before place `p` (p.item may be the block's size) and
  // returns where the first of them landed. Lengths are the caller's to count.
  Place insert_items(Place p, std::initializer_list<SpanItem> items);
  void erase_item(Place p);
  // The place of the item before `p`. REQUIRES: p is not the first place.
  Place before(Place p) const;
  // The output length of block `b` changed by `delta`.
  void resized(std::size_t b, std::int64_t delta);
  // Cuts a text or retain item at output offset `k`: the item keeps [0, k),
  // the rest is returned.
  static SpanItem cut(SpanItem& item, std::uint64_t k);
  // The rest of a cut item at `p` joins the item after it when it can.
  void join_with_next(Place p);
  // Moves the back half of block `b` into a new block after it; returns the
  // items kept.
  std::size_t split_block(std::size_t b);

  void fenwick_add(std::size_t b, std::int64_t delta);
  void rebuild_fenwick();

  std::vector<std::vector<SpanItem>> blocks_;
  std::vector<std::uint64_t> block_len_;
  std::vector<std::uint64_t> fenwick_;  // 1-based over block_len_; rebuilt after blocks come or go
  bool fenwick_valid_ = false;
  // The item of the last edit, where typing and erasing go on.
  struct Hint {
    Place place;
    std::uint64_t start = 0;
    bool valid = false;
  };
  Hint hint_;
  std::size_t finger_ = 0;
  std::uint64_t finger_start_ = 0;  // output position of the finger's block
  std::uint64_t len_ = 0;
};

}  // namespace velkor::docengine
