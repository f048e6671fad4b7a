#include "docengine/container/richtext/tracker/id_to_cursor.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

[[noreturn]] void unreachable(const char* what) {
  throw InternalFault(std::string("internal error: entered unreachable code") + what);
}

std::int64_t end_of(const IdToCursor::Fragment& f) { return std::int64_t{f.first} + f.cursor.rle_len(); }

// -1 counting down, +1 counting up.
int direction(const CounterSpan& s) { return s.start <= s.end ? 1 : -1; }

// Writes `in` with positions [a, b) lying in `leaf` to `out`, which has room
// for one fragment per position; returns the count written. REQUIRES: a < b.
std::size_t overwrite_range(std::span<const InsertFragment> in, std::uint32_t a, std::uint32_t b, LeafIndex leaf,
                            InsertFragment* out) {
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

std::uint32_t IdCursor::rle_len() const {
  if (const auto* i = get<IdCursorInsert>()) return i->len;
  if (const auto* d = get<IdCursorDelete>()) return d->span.counter.content_len();
  return 1;
}

bool IdCursor::owns_heap() const {
  const auto* i = get<IdCursorInsert>();
  return i != nullptr && i->set.owns_heap();
}

bool IdCursor::can_merge(const IdCursor& last, const IdCursor& next) {
  if (std::uint64_t{last.rle_len()} + next.rle_len() >= IdToCursor::kMaxFragmentLen) return false;
  if (const auto* a = last.get<IdCursorInsert>()) {
    const auto* b = next.get<IdCursorInsert>();
    if (b == nullptr || a->set.is_tree() || b->set.is_tree() || b->len != 1 || a->set.list().empty() ||
        b->set.list().size() != 1) {
      return false;
    }
    return a->set.list().back().leaf == b->set.list().front().leaf;
  }
  const auto* a = last.get<IdCursorDelete>();
  const auto* b = next.get<IdCursorDelete>();
  if (a == nullptr || b == nullptr || a->span.peer != b->span.peer) return false;
  const CounterSpan& o = a->span.counter;
  const CounterSpan& n = b->span.counter;
  if (o.content_len() == 1) {
    if (n.start == o.start + 1 && n.start <= n.end) return true;
    if (n.start == o.start - 1 && n.start >= n.end) return true;
  }
  if (n.content_len() == 1) return n.start == o.end;
  return n.start == o.end && direction(o) == direction(n);
}

void IdCursor::merge(const IdCursor& next) {
  if (auto* a = get<IdCursorInsert>()) {
    const auto* b = next.get<IdCursorInsert>();
    fault_unless(b != nullptr && b->len == 1, "assertion failed: b.len == 1");
    a->set.last_mut().len += 1;
    a->len += 1;
    return;
  }
  auto* a = get<IdCursorDelete>();
  const auto* b = next.get<IdCursorDelete>();
  if (a == nullptr || b == nullptr) unreachable("");
  CounterSpan& o = a->span.counter;
  const CounterSpan& n = b->span.counter;
  if (o.content_len() == 1 && n.content_len() == 1) {
    o.end = n.start > o.start ? o.start + 2 : o.start - 2;
  } else if (n.content_len() == 1) {
    o.end += direction(o);
  } else {
    o.end = n.end;
  }
}

void IdToCursor::FragmentSeq::emplace_back(Counter first, IdCursor&& cursor) {
  if (size_ % kChunk == 0) {
    Fragment* data = std::allocator<Fragment>().allocate(kChunk);
    try {
      chunks_.push_back(Chunk{data, false});
    } catch (...) {
      std::allocator<Fragment>().deallocate(data, kChunk);
      throw;
    }
  }
  Chunk& c = chunks_.back();
  if (cursor.owns_heap()) c.may_own_heap = true;
  ::new (static_cast<void*>(c.data + size_ % kChunk)) Fragment{first, std::move(cursor)};
  ++size_;
}

void IdToCursor::FragmentSeq::release() {
  for (std::size_t k = 0; k < chunks_.size(); ++k) {
    const Chunk& c = chunks_[k];
    if (c.may_own_heap) std::destroy_n(c.data, std::min(kChunk, size_ - k * kChunk));
    std::allocator<Fragment>().deallocate(c.data, kChunk);
  }
  chunks_.clear();
  size_ = 0;
}

const IdToCursor::PeerRecords* IdToCursor::records(PeerID peer) const {
  const auto it = map_.find(peer);
  return it == map_.end() ? nullptr : &it->second;
}

const IdToCursor::FragmentSeq* IdToCursor::fragments(PeerID peer) const {
  const PeerRecords* r = records(peer);
  return r == nullptr ? nullptr : &r->list;
}

namespace {

// The last entry <= counter of a sorted run whose first entry is: without
// branches on the data, which random lookups would mispredict.
const Counter* last_at_or_below(const Counter* base, std::size_t len, std::int64_t counter) {
  while (len > 1) {
    const std::size_t half = len / 2;
    base = base[half] <= counter ? base + half : base;
    len -= half;
  }
  return base;
}

}  // namespace

std::size_t IdToCursor::PeerRecords::line_of(std::int64_t counter) const {
  return static_cast<std::size_t>(last_at_or_below(line_firsts.data(), line_firsts.size(), counter) -
                                  line_firsts.data());
}

std::optional<std::size_t> IdToCursor::PeerRecords::last_at_or_before(std::int64_t counter) const {
  const std::size_t n = firsts.size();
  if (n == 0 || counter < firsts[0]) return std::nullopt;
  const std::size_t f = finger;
  if (f < n && firsts[f] <= counter) {
    if (f + 1 == n || counter < firsts[f + 1]) return f;
    if (f + 2 == n || counter < firsts[f + 2]) return finger = f + 1;
  }
  const std::size_t line = line_of(counter);
  const Counter* run = firsts.data() + line * kLine;
  finger = static_cast<std::size_t>(last_at_or_below(run, std::min(kLine, n - line * kLine), counter) - firsts.data());
  return finger;
}

std::size_t IdToCursor::load_targets(PeerID walked, const FragmentSeq& list, std::size_t k, std::int64_t end) const {
  // Targets among the records just walked, or about to be, are in the cache
  // already: a deletion mostly takes back what its peer typed shortly before.
  constexpr Counter kNear = 1024;
  const Counter near_from = list[k].first - kNear;
  std::array<PeerID, kLoadBatch> peers;
  std::array<Counter, kLoadBatch> counters;
  std::size_t n = 0;
  const auto add = [&](PeerID p, Counter c) {
    if (p == walked && c >= near_from && c < end) return;
    peers[n] = p;
    counters[n++] = c;
  };
  const std::size_t stop = std::min(list.size(), k + kLoadBatch);
  for (; k < stop && list[k].first < end; ++k) {
    const IdCursor& c = list[k].cursor;
    if (const auto* del = c.get<IdCursorDelete>()) {
      const CounterSpan& t = del->span.counter;
      add(del->span.peer, t.end < t.start ? t.end + 1 : t.start);
    } else if (const auto* mv = c.get<IdCursorMove>()) {
      add(mv->from.peer, mv->from.counter);
    }
  }
  // Most ids of a batch share a peer or two: its records are looked up once.
  // Ids close to the one before (a run of deletions) share its line.
  std::array<const PeerRecords*, kLoadBatch> of;
  std::array<std::size_t, kLoadBatch> line;
  PeerID peer = 0;
  const PeerRecords* r = nullptr;
  const PeerRecords* last = nullptr;
  std::size_t last_line = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (r == nullptr || peers[i] != peer) {
      peer = peers[i];
      r = records(peer);
    }
    const Counter c = counters[i];
    of[i] = r != nullptr && !r->firsts.empty() && c >= r->firsts[0] ? r : nullptr;
    if (of[i] == nullptr) continue;
    if (r == last && r->line_firsts[last_line] <= c &&
        (last_line + 1 == r->line_firsts.size() || c < r->line_firsts[last_line + 1])) {
      line[i] = last_line * PeerRecords::kLine;
      continue;
    }
    last = r;
    last_line = r->line_of(c);
    line[i] = last_line * PeerRecords::kLine;
    __builtin_prefetch(r->firsts.data() + line[i]);
  }
  // Backwards, so that each peer's finger ends on its first id: the lookups
  // that follow go in order, and move it on from there.
  for (std::size_t i = n; i-- > 0;) {
    if (of[i] == nullptr) continue;
    const Counter* run = of[i]->firsts.data() + line[i];
    const std::size_t len = std::min(PeerRecords::kLine, of[i]->firsts.size() - line[i]);
    const auto at = static_cast<std::size_t>(last_at_or_below(run, len, counters[i]) - of[i]->firsts.data());
    // A search like any other: its answer is the finger. (Compilers take
    // prefetches for no effect at all: without a store, the whole batch
    // would be dropped as unused.)
    of[i]->finger = at;
    // A record may straddle two lines.
    const auto* bytes = reinterpret_cast<const char*>(&of[i]->list[at]);
    __builtin_prefetch(bytes);
    __builtin_prefetch(bytes + sizeof(Fragment) - 1);
  }
  return k;
}

std::optional<std::size_t> IdToCursor::PeerRecords::find(Counter counter) const {
  const std::optional<std::size_t> i = last_at_or_before(counter);
  if (!i || counter >= end_of(list[*i])) return std::nullopt;
  return i;
}

void IdToCursor::push(ID id, IdCursor cursor) {
  PeerRecords& records = records_of(id.peer);
  FragmentSeq& list = records.list;
  if (!list.empty() && end_of(list.back()) == id.counter && IdCursor::can_merge(list.back().cursor, cursor)) {
    list.back_for_merge().cursor.merge(cursor);
    return;
  }
  const auto* ins = cursor.get<IdCursorInsert>();
  if (ins != nullptr && ins->len > kMaxFragmentLen) {
    fault_unless(!ins->set.is_tree() && ins->set.list().size() == 1, "assertion failed: set.set.len() == 1");
    const LeafIndex leaf = ins->set.list().front().leaf;
    for (std::uint32_t done = 0; done < ins->len; done += kMaxFragmentLen) {
      const std::uint32_t n = std::min(kMaxFragmentLen, ins->len - done);
      records.append(id.counter + static_cast<Counter>(done), IdCursor::insert(leaf, n));
    }
    return;
  }
  records.append(id.counter, std::move(cursor));
}

void IdToCursor::sort_records() {
  for (auto& [peer, records] : map_) {
    if (std::is_sorted(records.firsts.begin(), records.firsts.end())) continue;
    std::vector<Fragment> fragments;
    fragments.reserve(records.list.size());
    for (std::size_t i = 0; i < records.list.size(); ++i) fragments.push_back(std::move(records.list.at_mut(i)));
    std::sort(fragments.begin(), fragments.end(), [](const Fragment& a, const Fragment& b) { return a.first < b.first; });
    records = PeerRecords{};
    for (Fragment& f : fragments) records.append(f.first, std::move(f.cursor));
  }
}

std::optional<LeafIndex> IdToCursor::get_insert(ID id) const {
  const PeerRecords* records = this->records(id.peer);
  if (records == nullptr) return std::nullopt;
  const std::optional<std::size_t> i = records->find(id.counter);
  if (!i) return std::nullopt;
  const Fragment& f = records->list[*i];
  const auto offset = static_cast<std::uint32_t>(id.counter - f.first);
  if (const auto* ins = f.cursor.get<IdCursorInsert>()) return ins->set.leaf_at(offset);
  if (const auto* mv = f.cursor.get<IdCursorMove>()) {
    fault_unless(offset == 0, "assertion failed: pos == 0");
    return mv->to;
  }
  unreachable("");
}

void IdToCursor::update_insert_span(IdSpan span, LeafIndex leaf) {
  const auto it = map_.find(span.peer);
  if (it == map_.end()) unreachable("");
  FragmentSeq& list = it->second.list;
  const std::int64_t start = span.counter.start;
  const std::int64_t end = span.counter.end;
  std::optional<std::size_t> i = it->second.find(span.counter.start);
  if (!i) unreachable("");
  std::int64_t covered = start;
  for (std::size_t k = *i; k < list.size() && list[k].first < end; ++k) {
    Fragment& f = list.at_mut(k);
    const std::int64_t from = std::max(start, std::int64_t{f.first}) - f.first;
    const std::int64_t to = std::min(end, end_of(f)) - f.first;
    fault_unless(from <= to, "assertion failed: from <= to");
    fault_unless(to <= f.cursor.rle_len(), "assertion failed: to <= self.rle_len()");
    auto* ins = f.cursor.get<IdCursorInsert>();
    if (ins == nullptr) {
      if (f.cursor.get<IdCursorMove>() != nullptr) unreachable(": update_insert on Move");
      unreachable("");
    }
    ins->set.update(static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), leaf);
    covered = f.first + to;
  }
  if (covered != end) throw InternalFault("assertion `left == right` failed: the span reaches past its records");
}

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
  // Changes per fragment: (peer, fragment) ascending, request order within one.
  std::vector<LeafChange>& changes = changes_;
  changes.clear();
  for (const LeafIndex leaf : leaves) {
    const IdSpan s = span_of(leaf);
    const auto it = map_.find(s.peer);
    if (it == map_.end()) unreachable("");
    const FragmentSeq& list = it->second.list;
    const std::optional<std::size_t> first = it->second.find(s.counter.start);
    if (!first) unreachable("");
    for (std::size_t k = *first; k < list.size() && list[k].first < s.counter.end; ++k) {
      if (list[k].cursor.get<IdCursorInsert>() == nullptr) {
        if (list[k].cursor.get<IdCursorMove>() != nullptr) unreachable(": update_insert_many on Move");
        unreachable("");
      }
      const Counter lo = std::max(s.counter.start, list[k].first);
      const Counter hi = static_cast<Counter>(std::min<std::int64_t>(s.counter.end, end_of(list[k])));
      changes.push_back(LeafChange{s.peer, k, IdSpan{s.peer, {lo, hi}}, leaf});
    }
  }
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
    Fragment& f = map_[list.front().peer].list.at_mut(list.front().fragment);
    auto& ins = *f.cursor.get<IdCursorInsert>();
    if (list.size() == 1 || ins.len > kMaxFragmentLen) {
      for (const LeafChange& c : list) {
        ins.set.update(static_cast<std::uint32_t>(c.span.counter.start - f.first),
                       static_cast<std::uint32_t>(c.span.counter.end - f.first), c.leaf);
      }
      continue;
    }
    // Each change overwrites its range, in request order; neighbours on one
    // leaf then join. Runs, not single ids: a fragment holds a few dozen.
    std::array<InsertFragment, kMaxFragmentLen> rebuilt;
    std::size_t n = 0;
    ins.set.iter_fragments(0, 0, ins.len, [&](std::int64_t lo, std::int64_t hi, LeafIndex l) {
      rebuilt[n++] = InsertFragment{l, static_cast<std::uint32_t>(hi - lo)};
    });
    std::array<InsertFragment, kMaxFragmentLen> scratch;
    for (const LeafChange& ch : list) {
      const auto a = static_cast<std::uint32_t>(ch.span.counter.start - f.first);
      const auto b = static_cast<std::uint32_t>(ch.span.counter.end - f.first);
      if (a >= b) continue;
      n = overwrite_range(std::span<const InsertFragment>(rebuilt.data(), n), a, b, ch.leaf, scratch.data());
      std::copy_n(scratch.begin(), n, rebuilt.begin());
    }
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
