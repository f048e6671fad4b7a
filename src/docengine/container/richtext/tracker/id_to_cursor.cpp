/*
 * Keeps a list of records per peer and finds the one an id falls in. push lengthens the newest
 * record or appends another; lookups go through last_at_or_before, which tries remembered answers
 * before a two-level binary search. When the rope cuts leaves, update_insert rewrites the leaves
 * inside insertion records, whose ids and lengths stay as they are. The searches rely on ascending
 * first counters, so records pushed out of order need sort_records before the next lookup.
 * load_targets only warms the cache and queues answers, which last_at_or_before verifies.
 */
#include "docengine/container/richtext/tracker/id_to_cursor.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

// The text is appended directly, so a caller's detail brings its own punctuation, as in ":
// update_insert on Move".
[[noreturn]] void unreachable(const char* what) {
  throw InternalFault(std::string("internal error: entered unreachable code") + what);
}

// -1 counting down, +1 counting up.
int direction(const CounterSpan& s) { return s.start <= s.end ? 1 : -1; }

// Writes `in` with positions [a, b) lying in `leaf` to `out`, which has room
// for one fragment per position; returns the count written. REQUIRES: a < b.
std::size_t overwrite_range(std::span<const InsertFragment> in, std::uint32_t a, std::uint32_t b, LeafIndex leaf,
                            InsertFragment* out) {
  // s and e are the running start and end of each fragment. Overwriting [3, 7) with C in A:5, B:5
  // keeps A:3, places C:4 once, and keeps B:3 of the second fragment.
  std::size_t n = 0;
  std::uint32_t s = 0;
  bool placed = false;
  for (const InsertFragment& f : in) {
    const std::uint32_t e = s + f.len;
    if (e <= a || s >= b) {
      if (s >= b && !placed) {
        out[n++] = InsertFragment{leaf, b - a};
        placed = true;
      }
      out[n++] = f;
    } else {
      if (s < a) out[n++] = InsertFragment{f.leaf, a - s};
      if (!placed) {
        out[n++] = InsertFragment{leaf, b - a};
        placed = true;
      }
      if (e > b) out[n++] = InsertFragment{f.leaf, e - b};
    }
    s = e;
  }
  if (!placed && a < b) out[n++] = InsertFragment{leaf, b - a};
  return n;
}

}  // namespace

// The two records may be of different kinds, so the old union member is destroyed and the new one
// built in its place. Without the self test the source would be destroyed before it is read. The
// move constructor is noexcept, so no half-built record is left behind.
IdCursor& IdCursor::operator=(IdCursor&& other) noexcept {
  if (this != &other) {
    this->~IdCursor();
    ::new (static_cast<void*>(this)) IdCursor(std::move(other));
  }
  return *this;
}

bool IdCursor::can_merge(const IdCursor& last, const IdCursor& next) {
  if (last.kind_ != next.kind_) return false;
  if (last.kind_ == Kind::Insert) {
    // One new atom in the leaf the record's last fragment lies in. The leaves
    // first: insertions at random places rarely share one.
    const InsertFragment* b = next.ins_.set.only();
    const InsertFragment* a = last.ins_.set.last_listed();
    return b != nullptr && a != nullptr && a->leaf == b->leaf && b->len == 1 &&
           std::uint64_t{last.ins_.len()} + 1 < IdToCursor::kMaxFragmentLen;
  }
  // The sum must stay below the limit, so a merged record holds at most 255 atoms. It is formed in
  // 64 bits to keep it from wrapping.
  if (std::uint64_t{last.rle_len()} + next.rle_len() >= IdToCursor::kMaxFragmentLen) return false;
  if (last.kind_ != Kind::Delete || last.del_.peer != next.del_.peer) return false;
  const CounterSpan& o = last.del_.counter;
  const CounterSpan& n = next.del_.counter;
  // A single target has no real direction yet, whichever way its span is written, so the next one
  // may lie on either side. After {7, 8}, both {8, 9} and {6, 5} are accepted.
  if (o.content_len() == 1) {
    if (n.start == o.start + 1 && n.start <= n.end) return true;
    if (n.start == o.start - 1 && n.start >= n.end) return true;
  }
  // A single target takes on the direction of the run before it; a longer one must already run the
  // same way.
  if (n.content_len() == 1) return n.start == o.end;
  return n.start == o.end && direction(o) == direction(n);
}

// Relies on can_merge for the checks on leaf, peer and adjacency, and changes only the length or
// the end of the span.
void IdCursor::merge(const IdCursor& next) {
  if (kind_ == Kind::Insert) {
    fault_unless(next.kind_ == Kind::Insert && next.ins_.len() == 1, "assertion failed: b.len == 1");
    ins_.set.extend_last(1);
    return;
  }
  if (kind_ != Kind::Delete || next.kind_ != Kind::Delete) unreachable("");
  CounterSpan& o = del_.counter;
  const CounterSpan& n = next.del_.counter;
  if (o.content_len() == 1 && n.content_len() == 1) {
    // Two single targets settle the direction: {7, 8} with {6, 5} becomes {7, 5}, which is 7 then
    // 6.
    o.end = n.start > o.start ? o.start + 2 : o.start - 2;
  } else if (n.content_len() == 1) {
    // One step further in the run's direction: {8, 5} covers 8, 7, 6, and adding target 5 gives
    // {8, 4}.
    o.end += direction(o);
  } else {
    o.end = n.end;
  }
}

// n is taken before firsts_ grows and is the new record's index: it selects the slot in the last
// chunk and tells when a new chunk or search line begins.
void IdToCursor::FragmentSeq::append(Counter first, IdCursor&& cursor) {
  const std::size_t n = size();
  if (n % kChunk == 0) {
    auto* data = static_cast<IdCursor*>(::operator new(kChunk * sizeof(IdCursor), kChunkAlign));
    // Nothing owns the new memory until the chunk is listed, so a failed push_back has to free it
    // here.
    try {
      chunks_.push_back(Chunk{data, false});
    } catch (...) {
      ::operator delete(data, kChunkAlign);
      throw;
    }
  }
  if (n % kLine == 0) line_firsts_.push_back(first);
  firsts_.push_back(first);
  Chunk& c = chunks_.back();
  // The flag covers the whole chunk and is only ever raised here: one record with heap memory
  // means that release must destroy them all.
  if (cursor.owns_heap()) c.may_own_heap = true;
  ::new (static_cast<void*>(c.data + n % kChunk)) IdCursor(std::move(cursor));
}

void IdToCursor::FragmentSeq::release() {
  const std::size_t n = size();
  for (std::size_t k = 0; k < chunks_.size(); ++k) {
    const Chunk& c = chunks_[k];
    // The last chunk may be partly filled, and only built records may be destroyed: with 70
    // records, the first chunk destroys 64 and the second 6.
    if (c.may_own_heap) std::destroy_n(c.data, std::min(kChunk, n - k * kChunk));
    ::operator delete(c.data, kChunkAlign);
  }
  chunks_.clear();
  firsts_.clear();
  line_firsts_.clear();
  finger_ = 0;
}

const IdToCursor::FragmentSeq* IdToCursor::records(PeerID peer) const {
  const auto it = map_.find(peer);
  return it == map_.end() ? nullptr : &it->second;
}

const IdToCursor::FragmentSeq* IdToCursor::fragments(PeerID peer) const { return records(peer); }

namespace {

// The last entry <= counter of a sorted run whose first entry is: without
// branches on the data, which random lookups would mispredict.
const Counter* last_at_or_below(const Counter* base, std::size_t len, std::int64_t counter) {
  // Keeps base[0] <= counter throughout. For 10 in {0, 4, 9, 15}, half is 2 and 9 <= 10 moves base
  // to 9; then 15 is too large and base stays. Subtracting half rounds the rest up, so no
  // candidate is lost when len is odd.
  while (len > 1) {
    const std::size_t half = len / 2;
    base = base[half] <= counter ? base + half : base;
    len -= half;
  }
  return base;
}

}  // namespace

std::size_t IdToCursor::FragmentSeq::line_of(std::int64_t counter) const {
  return static_cast<std::size_t>(last_at_or_below(line_firsts_.data(), line_firsts_.size(), counter) -
                                  line_firsts_.data());
}

// The answer is the record that starts last before the counter, which need not reach as far as the
// counter; find checks that. Hints are tried from cheapest to dearest, and each is accepted only
// if the full search would give the same index.
std::optional<std::size_t> IdToCursor::FragmentSeq::last_at_or_before(std::int64_t counter) const {
  const std::size_t n = firsts_.size();
  if (n == 0 || counter < firsts_[0]) return std::nullopt;
  // A queued answer is used up only when it fits. A lookup for something else leaves it waiting
  // for the one it was meant for.
  if (ahead_next_ < ahead_end_) {
    const std::size_t a = ahead_[ahead_next_];
    if (a < n && firsts_[a] <= counter && (a + 1 == n || counter < firsts_[a + 1])) {
      ++ahead_next_;
      return finger_ = a;
    }
  }
  const std::size_t f = finger_;
  if (f < n && firsts_[f] <= counter) {
    if (f + 1 == n || counter < firsts_[f + 1]) return f;
    // The test before failed, so record f + 1 is known to start at or before the counter; only its
    // upper bound is left to check.
    if (f + 2 == n || counter < firsts_[f + 2]) return finger_ = f + 1;
  }
  // First the line, then the entries within it. With 40 records, the third line starts at index 32
  // and has 8 entries, hence the min.
  const std::size_t line = line_of(counter);
  const Counter* run = firsts_.data() + line * kLine;
  finger_ =
      static_cast<std::size_t>(last_at_or_below(run, std::min(kLine, n - line * kLine), counter) - firsts_.data());
  return finger_;
}

// Works in two passes: the first finds each target's line and prefetches it, the second searches
// those lines and prefetches the records. Doing both steps per target would wait for each line in
// turn.
std::size_t IdToCursor::load_targets(PeerID walked, const FragmentSeq& list, std::size_t k, std::int64_t end) const {
  // Targets among the records just walked, or about to be, are in the cache
  // already: a deletion mostly takes back what its peer typed shortly before.
  constexpr Counter kNear = 1024;
  const Counter near_from = list.firsts_[k] - kNear;
  std::array<PeerID, kLoadBatch> peers;
  std::array<Counter, kLoadBatch> counters;
  std::size_t n = 0;
  const auto add = [&](PeerID p, Counter c) {
    if (p == walked && c >= near_from && c < end) return;
    peers[n] = p;
    counters[n++] = c;
  };
  // Each record adds at most one target, so a batch fits the fixed arrays here and the queue in
  // expect.
  const std::size_t stop = std::min(list.size(), k + kLoadBatch);
  for (; k < stop && list.firsts_[k] < end; ++k) {
    const IdCursor& c = list.cursor(k);
    if (c.kind() == IdCursor::Kind::Delete) {
      const IdSpan t = c.as_delete().span;
      // The lookup starts from the lowest target. A backward span {8, 5} covers 8, 7, 6, so its
      // lowest is end + 1 = 6.
      add(t.peer, t.counter.end < t.counter.start ? t.counter.end + 1 : t.counter.start);
    } else if (c.kind() == IdCursor::Kind::Move) {
      const ID from = c.as_move().from;
      add(from.peer, from.counter);
    }
  }
  // Most ids of a batch share a peer or two: its records are looked up once.
  // Ids close to the one before (a run of deletions) share its line.
  std::array<const FragmentSeq*, kLoadBatch> of;
  std::array<std::size_t, kLoadBatch> line;
  PeerID peer = 0;
  const FragmentSeq* r = nullptr;
  const FragmentSeq* last = nullptr;
  std::size_t last_line = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (r == nullptr || peers[i] != peer) {
      peer = peers[i];
      r = records(peer);
    }
    const Counter c = counters[i];
    // Targets of peers without records, or before a peer's first record, are dropped: line_of
    // requires a first counter at or below the one sought. Their line entry stays unset, so the
    // second pass skips them too.
    of[i] = r != nullptr && !r->firsts_.empty() && c >= r->firsts_[0] ? r : nullptr;
    if (of[i] == nullptr) continue;
    // The same test the line search would end with: the counter lies at or after this line's first
    // and before the next line's.
    if (r == last && r->line_firsts_[last_line] <= c &&
        (last_line + 1 == r->line_firsts_.size() || c < r->line_firsts_[last_line + 1])) {
      line[i] = last_line * FragmentSeq::kLine;
      continue;
    }
    last = r;
    last_line = r->line_of(c);
    line[i] = last_line * FragmentSeq::kLine;
    __builtin_prefetch(r->firsts_.data() + line[i]);
  }
  // The walk looks the targets up in this order: each answer waits for its
  // lookup. (Compilers take prefetches for no effect at all: without a store,
  // the whole batch would be dropped as unused.)
  ++batches_;
  for (std::size_t i = 0; i < n; ++i) {
    if (of[i] == nullptr) continue;
    const Counter* run = of[i]->firsts_.data() + line[i];
    const std::size_t len = std::min(FragmentSeq::kLine, of[i]->firsts_.size() - line[i]);
    const auto at = static_cast<std::size_t>(last_at_or_below(run, len, counters[i]) - of[i]->firsts_.data());
    // Queued in walk order under this batch's number; the first answer of a new batch drops what
    // an earlier batch left unused.
    of[i]->expect(batches_, at);
    __builtin_prefetch(&of[i]->cursor(at));
  }
  // The walk calls again when it reaches this index, so batches neither overlap nor leave out a
  // record.
  return k;
}

std::optional<std::size_t> IdToCursor::FragmentSeq::find(Counter counter) const {
  const std::optional<std::size_t> i = last_at_or_before(counter);
  // The record found may end before the counter, when the id lies in a gap or past the last
  // record.
  if (!i || counter >= end_of(*i)) return std::nullopt;
  return i;
}

void IdToCursor::push(ID id, IdCursor cursor) {
  FragmentSeq& list = records_of(id.peer);
  if (!list.empty()) {
    IdCursor& last = list.back_for_merge();
    // Merging needs both a record that ends exactly at the new id and contents that continue it;
    // otherwise a gap in the ids would be hidden inside one record.
    if (std::int64_t{list.firsts_.back()} + last.rle_len() == id.counter && IdCursor::can_merge(last, cursor)) {
      last.merge(cursor);
      return;
    }
  }
  // Long insertions are cut so that update_insert can rebuild a record in fixed arrays: 600 atoms
  // at counter 0 become records at 0, 256 and 512, the last with 88 atoms. All pieces name the
  // same leaf, hence the demand for a single fragment.
  if (cursor.kind() == IdCursor::Kind::Insert && cursor.as_insert().len() > kMaxFragmentLen) {
    const IdCursorInsert& ins = cursor.as_insert();
    fault_unless(!ins.set.is_tree() && ins.set.list().size() == 1, "assertion failed: set.set.len() == 1");
    const LeafIndex leaf = ins.set.list().front().leaf;
    const std::uint32_t len = ins.len();
    for (std::uint32_t done = 0; done < len; done += kMaxFragmentLen) {
      const std::uint32_t n = std::min(kMaxFragmentLen, len - done);
      list.append(id.counter + static_cast<Counter>(done), IdCursor::insert(leaf, n));
    }
    return;
  }
  list.append(id.counter, std::move(cursor));
}

// Peers already in order are left alone. For the others the records are moved out, sorted and
// appended again, which also rebuilds the line index and the chunk flags.
void IdToCursor::sort_records() {
  for (auto& [peer, records] : map_) {
    if (std::is_sorted(records.firsts_.begin(), records.firsts_.end())) continue;
    std::vector<std::pair<Counter, IdCursor>> fragments;
    fragments.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      fragments.emplace_back(records.firsts_[i], std::move(records.cursor_mut(i)));
    }
    std::sort(fragments.begin(), fragments.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Assigning an empty list frees the old chunks but keeps the map node, so the pointer held in
    // pushed_ stays good.
    records = FragmentSeq{};
    for (auto& [first, cursor] : fragments) records.append(first, std::move(cursor));
  }
}

// Returns none when no record holds the id. Asking for the id of a deletion is a fault, since it
// has no leaf of its own.
std::optional<LeafIndex> IdToCursor::get_insert(ID id) const {
  const FragmentSeq* list = records(id.peer);
  if (list == nullptr) return std::nullopt;
  const std::optional<std::size_t> i = list->find(id.counter);
  if (!i) return std::nullopt;
  const IdCursor& c = list->cursor(*i);
  // Position within the record: id 103 in a record starting at 100 asks for the leaf at 3.
  const auto offset = static_cast<std::uint32_t>(id.counter - list->firsts_[*i]);
  switch (c.kind()) {
    case IdCursor::Kind::Insert:
      return c.as_insert().set.leaf_at(offset);
    case IdCursor::Kind::Move:
      // A move record is one id long, so no other offset can belong to it.
      fault_unless(offset == 0, "assertion failed: pos == 0");
      return c.as_move().to;
    case IdCursor::Kind::Delete:
      break;
  }
  unreachable("");
}

// Points the span's ids at the leaf, record by record. The first id must have a record, and each
// record touched must be an insertion.
void IdToCursor::update_insert_span(IdSpan span, LeafIndex leaf) {
  const auto it = map_.find(span.peer);
  if (it == map_.end()) unreachable("");
  FragmentSeq& list = it->second;
  const std::int64_t start = span.counter.start;
  const std::int64_t end = span.counter.end;
  std::optional<std::size_t> i = list.find(span.counter.start);
  if (!i) unreachable("");
  std::int64_t covered = start;
  for (std::size_t k = *i; k < list.size() && list.firsts_[k] < end; ++k) {
    const Counter first = list.firsts_[k];
    IdCursor& c = list.cursor_mut(k);
    // The span is clipped to the record and made relative to it. For span [10, 20) and a record of
    // 6 atoms at 8, this gives [2, 6), and covered becomes 14.
    const std::int64_t from = std::max(start, std::int64_t{first}) - first;
    const std::int64_t to = std::min(end, list.end_of(k)) - first;
    fault_unless(from <= to, "assertion failed: from <= to");
    fault_unless(to <= c.rle_len(), "assertion failed: to <= self.rle_len()");
    if (c.kind() != IdCursor::Kind::Insert) {
      if (c.kind() == IdCursor::Kind::Move) unreachable(": update_insert on Move");
      unreachable("");
    }
    c.as_insert().set.update(static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), leaf);
    covered = first + to;
  }
  // The last record touched has to reach the end of the span, or some ids would have no record to
  // update.
  if (covered != end) throw InternalFault("assertion `left == right` failed: the span reaches past its records");
}

// Several leaves often fall into one record, so changes are gathered per record and each record is
// rebuilt once. The ids come from the rope, so the leaves must already hold their final spans.
void IdToCursor::update_insert(const CrdtRopeTree& rope, std::span<const LeafIndex> leaves) {
  if (leaves.empty()) return;
  const auto span_of = [&](LeafIndex leaf) {
    const FugueSpan& s = *rope.get_elem(leaf);
    return IdSpan{s.id.peer, {s.id.counter, s.id.counter + static_cast<Counter>(s.rle_len())}};
  };
  if (leaves.size() == 1) {
    update_insert_span(span_of(leaves[0]), leaves[0]);
    return;
  }
  // Changes per record: (peer, record) ascending, request order within one.
  std::vector<LeafChange>& changes = changes_;
  changes.clear();
  for (const LeafIndex leaf : leaves) {
    const IdSpan s = span_of(leaf);
    const auto it = map_.find(s.peer);
    if (it == map_.end()) unreachable("");
    const FragmentSeq& list = it->second;
    const std::optional<std::size_t> first = list.find(s.counter.start);
    if (!first) unreachable("");
    // One leaf's ids may run over several records; each gets its own change, clipped to that
    // record.
    for (std::size_t k = *first; k < list.size() && list.firsts_[k] < s.counter.end; ++k) {
      const IdCursor::Kind kind = list.cursor(k).kind();
      if (kind != IdCursor::Kind::Insert) {
        if (kind == IdCursor::Kind::Move) unreachable(": update_insert_many on Move");
        unreachable("");
      }
      const Counter lo = std::max(s.counter.start, list.firsts_[k]);
      const Counter hi = static_cast<Counter>(std::min<std::int64_t>(s.counter.end, list.end_of(k)));
      changes.push_back(LeafChange{s.peer, k, IdSpan{s.peer, {lo, hi}}, leaf});
    }
  }
  // The sort must be stable: where two leaves claim the same ids of a record, the one later in the
  // request wins.
  std::stable_sort(changes.begin(), changes.end(), [](const LeafChange& a, const LeafChange& b) {
    return std::pair{a.peer, a.fragment} < std::pair{b.peer, b.fragment};
  });
  for (std::size_t g = 0; g < changes.size();) {
    std::size_t g_end = g + 1;
    while (g_end < changes.size() && changes[g_end].peer == changes[g].peer &&
           changes[g_end].fragment == changes[g].fragment) {
      ++g_end;
    }
    const std::span<const LeafChange> list(changes.data() + g, g_end - g);
    g = g_end;
    FragmentSeq& records = map_[list.front().peer];
    const Counter first = records.firsts_[list.front().fragment];
    IdCursorInsert& ins = records.cursor_mut(list.front().fragment).as_insert();
    const std::uint32_t len = ins.len();
    // A lone change is cheaper to apply directly. A record longer than the limit, as push_whole
    // can make, would not fit the arrays below.
    if (list.size() == 1 || len > kMaxFragmentLen) {
      for (const LeafChange& c : list) {
        ins.set.update(static_cast<std::uint32_t>(c.span.counter.start - first),
                       static_cast<std::uint32_t>(c.span.counter.end - first), c.leaf);
      }
      continue;
    }
    // Each change overwrites its range, in request order; neighbours on one
    // leaf then join. Runs, not single ids: a record holds a few dozen.
    std::array<InsertFragment, kMaxFragmentLen> rebuilt;
    std::size_t n = 0;
    // Base 0 makes the positions relative to the record, matching a and b below. Fragments number
    // at most one per atom, so they fit.
    ins.set.iter_fragments(0, 0, len, [&](std::int64_t lo, std::int64_t hi, LeafIndex l) {
      rebuilt[n++] = InsertFragment{l, static_cast<std::uint32_t>(hi - lo)};
    });
    std::array<InsertFragment, kMaxFragmentLen> scratch;
    for (const LeafChange& ch : list) {
      const auto a = static_cast<std::uint32_t>(ch.span.counter.start - first);
      const auto b = static_cast<std::uint32_t>(ch.span.counter.end - first);
      // overwrite_range requires a < b; an empty range would otherwise still place a fragment.
      if (a >= b) continue;
      // The result can be longer than its input, so it is written to scratch and copied back
      // rather than overwriting fragments still to be read.
      n = overwrite_range(std::span<const InsertFragment>(rebuilt.data(), n), a, b, ch.leaf, scratch.data());
      std::copy_n(scratch.begin(), n, rebuilt.begin());
    }
    // Joins in place, as joined never passes k: A:3, C:4, C:2, B:3 becomes A:3, C:6, B:3.
    std::size_t joined = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (joined > 0 && rebuilt[joined - 1].leaf == rebuilt[k].leaf) {
        rebuilt[joined - 1].len += rebuilt[k].len;
      } else {
        rebuilt[joined++] = rebuilt[k];
      }
    }
    n = joined;
    ins.set = FragmentStore(std::span<const InsertFragment>(rebuilt.data(), n));
  }
}

std::vector<IdCursorItem> IdToCursor::iter(IdSpan span) const {
  std::vector<IdCursorItem> out;
  for_each(span, [&](const IdCursorItem& item) { out.push_back(item); });
  return out;
}

}  // namespace velkor::docengine
