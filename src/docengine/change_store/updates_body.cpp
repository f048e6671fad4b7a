// The FastUpdates body writers: change windows copied into a scratch store,
// whose blocks are then written one after another.
#include "docengine/arena/shared_arena.h"
#include "docengine/change_store/change_store.h"
#include "platform/base/internal_fault.h"
#include "platform/codec/leb128.h"

namespace velkor::docengine {

// The store is taken by value because encoding works on the caller's store or a scratch one handed
// over with std::move. Each block goes out as its varint byte length followed by its bytes, with
// no block count in front.
void write_updates_body(ChangeStore store, Bytes& out) {
  std::vector<std::shared_ptr<const ChangeBlockBytes>> encoded = store.encode_mem_blocks();
  for (const auto& bytes : encoded) {
    platform::codec::write_uleb128(out, bytes->bytes().size());
    out.insert(out.end(), bytes->bytes().begin(), bytes->bytes().end());
  }
}

void write_updates_since_body(const ChangeStore& store, const VersionVector& from, const VersionVector& vv,
                              const VersionVector& shallow_root_vv, Bytes& out) {
  ChangeStore dest(store.arena(), store.merge_interval());
  std::vector<IdSpan> spans;
  for (const IdSpan& ahead : vv.iter_ahead(from)) {
    // History below the shallow root is left out: with from at 3, the root at 10 and vv at 15, the
    // span is 10 to 15. If the root is at or past vv, the peer is dropped below.
    const Counter start = std::max(from.get(ahead.peer), shallow_root_vv.get(ahead.peer));
    const Counter end = vv.get(ahead.peer);
    if (end > start) spans.push_back(IdSpan{ahead.peer, CounterSpan{start, end}});
  }
  store.copy_changes_in_window(dest, spans, [&](PeerID peer) { return std::pair{from.get(peer), vv.get(peer)}; });
  write_updates_body(std::move(dest), out);
}

void write_updates_in_range_body(const ChangeStore& store, const std::vector<IdSpan>& spans, Bytes& out) {
  ChangeStore dest(store.arena(), store.merge_interval());
  for (const IdSpan& given : spans) {
    // Held in 64 bits so that start + 1 cannot overflow when a reversed span starts at INT32_MAX.
    std::int64_t start = given.counter.start;
    std::int64_t end = given.counter.end;
    // A reversed span includes its start and excludes its end, so 5 to 2 means 5, 4, 3 and becomes
    // the forward span 3 to 6.
    if (end < start) {
      const std::int64_t reversed_start = end + 1;
      end = start + 1;
      start = reversed_start;
    }
    if (end <= 0) continue;
    // Negative counters are cut off, so -3 to 4 becomes 0 to 4.
    start = std::max<std::int64_t>(start, 0);
    end = std::min<std::int64_t>(end, INT32_MAX);
    if (start >= end) continue;
    const IdSpan span{given.peer, CounterSpan{static_cast<Counter>(start), static_cast<Counter>(end)}};
    store.copy_changes_in_window(dest, {span}, [&](PeerID) { return std::pair{span.counter.start, span.counter.end}; });
  }
  write_updates_body(std::move(dest), out);
}

}  // namespace velkor::docengine
