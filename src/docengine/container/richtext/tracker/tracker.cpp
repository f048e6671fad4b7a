/*
 * Keeps a rope of spans in step with an index from op ids to rope leaves, and two version vectors:
 * what was applied and what the rope shows. Inserts, deletes and moves pass skip_applied, which
 * brings atoms applied earlier back into view and lets only the rest reach the rope. Their
 * positions refer to the shown version, so checkout has to select the op's base version
 * beforehand. When the rope reports new leaves, repoint must run before the next lookup by id, or
 * the index names the wrong leaf.
 */
#include "docengine/container/richtext/tracker/tracker.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::docengine {

namespace log = platform::log;

namespace {

// Peer of the id given to the rope when a move names no source op.
constexpr PeerID kMovePlaceholderPeer = kPeerIdMax - 2;
constexpr std::string_view kTrackerLogTarget = "sorv_internal::container::richtext::tracker";

std::string op_name(IdFull op) { return ID{op.peer, op.counter}.to_string(); }

}  // namespace

// Starts with one long unknown span, indexed like any insert, so that positions in content that
// was not replayed have a leaf to fall on. The version vectors stay empty.
Tracker::Tracker() {
  FugueSpan unknown;
  unknown.id = IdFull{kPeerIdMax, 0, 0};
  unknown.content = RichtextChunk::unknown(kUnknownLen);
  const LeafIndex leaf = rope_.push(unknown);
  id_to_cursor_.push_whole(ID{kPeerIdMax, 0}, IdCursor::insert(leaf, kUnknownLen));
}

// Lifts both versions of `peer` to the exclusive end `end`, never lowering them. The cached entry
// pointers reach into the two vectors, so whatever replaces a vector must also reset raised_.
void Tracker::raise_versions(PeerID peer, std::int64_t end) {
  if (end <= 0) return;
  const auto e = static_cast<Counter>(std::min<std::int64_t>(end, INT32_MAX));
  if (raised_.peer != peer) {
    // A missing entry starts at 0 and takes e (> 0), as `raise` would add it.
    raised_.peer = peer;
    raised_.applied = &applied_vv_.entry(peer);
    raised_.current = &current_vv_.entry(peer);
  }
  *raised_.applied = std::max(*raised_.applied, e);
  *raised_.current = std::max(*raised_.current, e);
}

void Tracker::repoint(std::span<const LeafIndex> leaves) { id_to_cursor_.update_insert(rope_.tree(), leaves); }

// Compares the op's range with the peer's applied end. For counter 10, n 5 and applied end 12,
// atoms 10 and 11 are known: it returns 2 and the caller applies 12 to 14. In that partial case
// the shown version is raised only by the caller, after the rest is in.
std::optional<std::uint32_t> Tracker::skip_applied(IdFull op, std::uint32_t n) {
  const std::int64_t c = op.counter;
  const std::int64_t last = std::min<std::int64_t>(c + n - 1, INT32_MAX);
  const std::int64_t applied_end = this->applied_end(op.peer);
  if (c >= applied_end) return 0;
  if (current_end(op.peer) <= last) {
    std::vector<RopeLeafUpdate> updates;
    // Starts at the shown end, not at the op, because raising a version end claims all lower
    // counters of the peer as shown.
    const Counter from = std::max<Counter>(current_end(op.peer), 0);
    id_span_to_cursors(IdSpan{op.peer, {from, static_cast<Counter>(std::min<std::int64_t>(c + n, INT32_MAX))}}, updates);
    repoint(rope_.update_and_diff(updates, false));
  }
  if (last < applied_end) {
    raise_versions(op.peer, last + 1);
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(applied_end - c);
}

void Tracker::insert(IdFull op, std::uint32_t pos, RichtextChunk content) {
  const std::optional<std::uint32_t> done = skip_applied(op, content.rle_len());
  if (!done) return;
  if (*done > 0) {
    // With 2 of 5 atoms done, the rest is content [2, 5) under counter + 2, placed behind the two
    // atoms already visible at `pos`.
    content = content.slice(*done, content.rle_len());
    op = IdFull{op.peer, op.lamport + *done, op.counter + static_cast<Counter>(*done)};
    pos += *done;
  }
  insert_unchecked(op, pos, content, true);
}

// Bypasses the skip rule, as the vectors say nothing of primed ids until set_primed_version.
void Tracker::prime_insert(IdFull op, std::uint32_t pos, RichtextChunk content) {
  insert_unchecked(op, pos, content, false);
}

void Tracker::insert_unchecked(IdFull op, std::uint32_t pos, RichtextChunk content, bool record_version) {
  if (pos > rope_.visible_len()) {
    throw InternalFault("insert op " + op_name(op) + " at " + std::to_string(pos) + " past the visible length " +
                        std::to_string(rope_.visible_len()));
  }
  const std::uint32_t n = content.rle_len();
  FugueSpan span;
  span.id = op;
  if (op.peer != kPeerIdMax) span.real_id = op.id().compact();
  span.content = content;
  // While placing the span, the rope may ask for the leaf of an id, so the index must be current
  // before this call.
  const RopeInsert r = rope_.insert(pos, std::move(span), [this](ID id) {
    const std::optional<LeafIndex> leaf = id_to_cursor_.get_insert(id);
    if (!leaf) throw InternalFault("internal error: entered unreachable code: no leaf for " + id.to_string());
    return *leaf;
  });
  id_to_cursor_.push(op.id(), IdCursor::insert(r.leaf, n));
  if (r.split) repoint({&*r.split, 1});
  if (record_version) raise_versions(op.peer, std::int64_t{op.counter} + n);
}

void Tracker::remove(IdFull op, ID target, std::uint32_t pos, std::uint32_t len, bool reversed) {
  const std::optional<std::uint32_t> done = skip_applied(op, len);
  if (!done) return;
  if (*done > 0) {
    op = IdFull{op.peer, op.lamport + *done, op.counter + static_cast<Counter>(*done)};
    len -= *done;
    // A reversed delete runs from the last target down: of targets 20 to 24 with 2 done, 24 and 23
    // are gone and 20 is still the start. A forward one goes on at 22.
    if (!reversed) target.counter += static_cast<Counter>(*done);
  }
  // Summed in 64 bits, so that a large `len` cannot wrap past the check.
  if (std::uint64_t{pos} + len > rope_.visible_len()) {
    throw InternalFault("delete op " + op_name(op) + " of " + std::to_string(pos) + "+" + std::to_string(len) +
                        " past the visible length " + std::to_string(rope_.visible_len()));
  }
  std::int64_t at = op.counter;
  for (const IdSpan& d : remove_from_rope(target, pos, len, reversed)) {
    // Reversed, [20, 23) becomes {22, 19}, read downwards as 22, 21, 20, so that successive op
    // counters pair with the atoms in the order they were deleted.
    const IdSpan r = reversed ? IdSpan{d.peer, {d.counter.end - 1, d.counter.start - 1}} : d;
    id_to_cursor_.push(ID{op.peer, static_cast<Counter>(std::min<std::int64_t>(at, INT32_MAX))}, IdCursorDelete{r});
    at += r.counter.content_len();
  }
  raise_versions(op.peer, std::int64_t{op.counter} + len);
}

const std::vector<IdSpan>& Tracker::remove_from_rope(ID target, std::uint32_t pos, std::uint32_t len, bool reversed) {
  removal_.deleted.clear();
  removal_.created.clear();
  rope_.remove(target, pos, len, reversed, removal_.deleted, removal_.created);
  repoint(removal_.created);
  return removal_.deleted;
}

void Tracker::move_item(IdFull op, std::optional<ID> source, std::uint32_t from, std::uint32_t to) {
  if (current_end(op.peer) > op.counter) return;
  const ID source_id = source.value_or(ID{kMovePlaceholderPeer, 0});
  if (log::enabled()) {
    log::info(kTrackerLogTarget, "move_item",
              {log::field("op_id", op_name(op)), log::field("deleted_id", source_id.to_string()),
               log::field("from_pos", std::uint64_t{from}), log::field("to_pos", std::uint64_t{to})});
  }
  // One atom is either applied or not, so the result is nullopt or 0, and 0 goes on.
  if (!skip_applied(op, 1)) return;
  if (std::uint64_t{from} + 1 > rope_.visible_len()) {
    throw InternalFault("move op " + op_name(op) + " from " + std::to_string(from) + " past the visible length " +
                        std::to_string(rope_.visible_len()));
  }
  const std::vector<IdSpan>& removed = remove_from_rope(source_id, from, 1, false);
  if (removed.empty()) throw InternalFault("moved element should have a visible source position");
  // Taken from what the rope deleted, since source_id may be the placeholder.
  const ID deleted{removed.back().peer, removed.back().counter.start};
  // `to` counts positions after the removal, so it is checked only now.
  if (to > rope_.visible_len()) {
    throw InternalFault("move op " + op_name(op) + " to " + std::to_string(to) + " past the visible length " +
                        std::to_string(rope_.visible_len()));
  }
  FugueSpan anchor;
  anchor.id = op;
  if (op.peer != kPeerIdMax) anchor.real_id = op.id().compact();
  anchor.content = RichtextChunk::move_anchor();
  const RopeInsert r = rope_.insert(to, std::move(anchor), [this](ID id) {
    const std::optional<LeafIndex> leaf = id_to_cursor_.get_insert(id);
    if (!leaf) throw InternalFault("internal error: entered unreachable code: no leaf for " + id.to_string());
    return *leaf;
  });
  if (r.split) repoint({&*r.split, 1});
  id_to_cursor_.push(op.id(), IdCursorMove{deleted, r.leaf});
  if (op.counter < INT32_MAX) raise_versions(op.peer, std::int64_t{op.counter} + 1);
}

// Adds `diff` to the delete count of each target: 1 shows a delete, -1 takes it back. A target may
// itself be a move's anchor, but never a delete.
void Tracker::retreat_targets(IdSpan targets, std::int16_t diff, std::vector<RopeLeafUpdate>& out,
                              bool& visited) const {
  id_to_cursor_.for_each(targets, [&](const IdCursorItem& t) {
    if (t.kind == IdCursorItem::Kind::Insert) {
      out.push_back(RopeLeafUpdate{t.leaf, t.span, diff, std::nullopt});
    } else if (t.kind == IdCursorItem::Kind::Move) {
      out.push_back(RopeLeafUpdate{t.leaf, IdSpan{t.op.peer, {t.op.counter, t.op.counter + 1}}, diff, std::nullopt});
    } else {
      throw InternalFault("internal error: entered unreachable code");
    }
    visited = true;
  });
}

void Tracker::id_span_to_cursors(IdSpan span, std::vector<RopeLeafUpdate>& out) const {
  bool visited = false;
  id_to_cursor_.for_each_loading_targets(span, [&](const IdCursorItem& item) {
    switch (item.kind) {
      case IdCursorItem::Kind::Insert:
        out.push_back(RopeLeafUpdate{item.leaf, item.span, 0, false});
        break;
      case IdCursorItem::Kind::Delete:
        retreat_targets(item.span, 1, out, visited);
        break;
      case IdCursorItem::Kind::Move:
        retreat_targets(IdSpan{item.from.peer, {item.from.counter, item.from.counter + 1}}, 1, out, visited);
        out.push_back(RopeLeafUpdate{item.leaf, IdSpan{item.op.peer, {item.op.counter, item.op.counter + 1}}, 0, false});
        break;
    }
  });
}

void Tracker::checkout(const VersionVector& v, bool diff_mode) {
  // Replays check out before every op, mostly the version already shown.
  if (!diff_mode && current_vv_ == v) return;
  const VersionVector old = std::move(current_vv_);
  current_vv_ = VersionVector{};
  // The cached pointers refer to the vector just moved from.
  raised_ = {};
  // Kept between checkouts: a large batch would otherwise grow a fresh buffer each time.
  std::vector<RopeLeafUpdate>& updates = checkout_updates_;
  updates.clear();
  // Takes back what only `old` has, then adds what only `v` has: from {A: 5} to {A: 3, B: 2}, A's
  // 3 and 4 go and B's 0 and 1 come. Updates are only collected here, so the leaves looked up stay
  // valid until the rope takes them all at once.
  for (const IdSpan& span : old.iter_ahead(v)) {
    id_to_cursor_.for_each_loading_targets(span, [&](const IdCursorItem& item) {
      bool visited = false;
      switch (item.kind) {
        case IdCursorItem::Kind::Insert:
          updates.push_back(RopeLeafUpdate{item.leaf, item.span, 0, true});
          break;
        case IdCursorItem::Kind::Delete:
          retreat_targets(item.span, -1, updates, visited);
          break;
        case IdCursorItem::Kind::Move:
          retreat_targets(IdSpan{item.from.peer, {item.from.counter, item.from.counter + 1}}, -1, updates, visited);
          // A move is recorded only after it removed an element, so its source must be found.
          fault_unless(visited, "assertion failed: visited");
          updates.push_back(RopeLeafUpdate{item.leaf, IdSpan{item.op.peer, {item.op.counter, item.op.counter + 1}}, 0, true});
          break;
      }
    });
  }
  for (const IdSpan& span : v.iter_ahead(old)) id_span_to_cursors(span, updates);
  if (diff_mode) {
    // Diff mode only marks `v`; the rope still shows `old`.
    current_vv_ = old;
  } else {
    current_vv_ = v;
  }
  // In diff mode the marks of the last diff go as the new ones are set.
  repoint(diff_mode ? rope_.replace_diff(updates) : rope_.update_and_diff(updates, false));
}

// Afterwards the tracker still shows `from`. The first checkout may return early and leave an
// earlier diff's marks, which the second one replaces.
std::vector<SeqDiffItem> Tracker::diff(const VersionVector& from, const VersionVector& to) {
  checkout(from, false);
  checkout(to, true);
  return rope_.diff();
}

}  // namespace velkor::docengine
