// The change store's import of a peer's oplog bytes (the oplog part of a
// snapshot), followed by what readers of an imported store do: the visit of
// every change, the change count, lookups by id and by Lamport time, block
// walks over the announced version and the timestamps of the frontiers.
//
// Input: a first byte 0 imports the rest as it is (a sorted table). Any
// other first byte reads the rest as entries (LEB128 key length, key,
// LEB128 value length, value) and builds the table from them, as any sender
// can; the fuzzer then works on the blocks and version entries directly
// rather than on the table's compression and checksums (sstable_import
// covers those).
#include <algorithm>
#include <atomic>
#include <memory>

#include "docengine/arena/shared_arena.h"
#include "docengine/change_store/change_store.h"
#include "docengine/kv_store/mem_store.h"
#include "fuzz_support.h"
#include "platform/codec/leb128.h"

using namespace velkor;
using namespace velkor::docengine;

namespace {

// Lookups per input stay bounded; the first changes of each block are enough
// to reach every path.
constexpr std::size_t kMaxLookups = 64;

std::optional<ByteView> take_sized(ByteView& in) {
  auto len = platform::codec::read_uleb128_u64(in);
  if (!len || *len > in.size()) return std::nullopt;
  const ByteView out = in.first(static_cast<std::size_t>(*len));
  in = in.subspan(static_cast<std::size_t>(*len));
  return out;
}

BytesSlice table_from_entries(ByteView in) {
  MemKvStore kv(4096, CompressionType::LZ4, false);
  while (!in.empty()) {
    const auto key = take_sized(in);
    if (!key) break;
    const auto value = take_sized(in);
    if (!value) break;
    kv.set(*key, BytesSlice::copy_from(*value));
  }
  return kv.export_all();
}

bool covers(const Change& change, ID id) {
  return change.peer() == id.peer && change.id.counter <= id.counter && id.counter < change.ctr_end();
}

void look_up(const ChangeStore& store, const Change& seen) {
  const ID id = seen.id;
  if (const auto ref = store.get_change(id)) {
    fuzz::require(covers(ref->change(), id), "a change found by id holds that id");
  }
  if (const auto op = store.get_operation_by_id(id)) {
    fuzz::require(op->op().counter <= id.counter, "an op found by id starts at or before it");
  }
  if (const auto ref = store.get_change_by_lamport_lte(id.peer, seen.lamport)) {
    fuzz::require(ref->change().peer() == id.peer && ref->change().lamport <= seen.lamport,
                  "a change found by Lamport time is the peer's and not later");
  }
  if (const auto found = store.idlp_to_id(IdLp{id.peer, seen.lamport})) {
    fuzz::require(found->peer == id.peer, "a Lamport id maps to an id of the same peer");
  }
  (void)store.last_op_lamport(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest = fuzz::input_bytes(data + 1, size - 1);
  const BytesSlice oplog = data[0] == 0 ? BytesSlice::copy_from(rest) : table_from_entries(rest);

  auto arena = std::make_shared<SharedArena>();
  ChangeStore store(arena, std::make_shared<std::atomic<std::int64_t>>(0));
  const auto imported = store.import_all(oplog);
  if (!imported) {
    fuzz::require(!imported.error().display().empty(), "a refused import says why");
    return 0;
  }

  // The snapshot decoder's walk: every change that decodes, in key order.
  std::vector<Change> seen;
  std::size_t visited = 0;
  store.visit_all_changes([&](const Change& change) {
    if (++visited <= kMaxLookups) seen.push_back(change);
  });
  if (const auto count = store.change_num()) fuzz::require(visited <= *count, "the visit sees no more than the count");

  for (const Change& change : seen) look_up(store, change);

  // The import found every frontier's change, so their timestamps are known.
  const Frontiers& frontiers = imported->frontiers;
  (void)store.latest_timestamp_of(frontiers);
  (void)store.latest_known_timestamp_of(frontiers);
  (void)store.frontiers_max_last_op_lamport(frontiers);
  (void)store.frontiers_min_change_lamport(frontiers);
  for (const ID& id : frontiers.ids()) {
    const auto ref = store.get_change(id);
    fuzz::require(ref.has_value() && covers(ref->change(), id), "a frontier found at import is found again");
  }

  // Walks over what the bytes announce beyond their start.
  const VersionVector start = imported->start_version ? imported->start_version->first : VersionVector();
  std::size_t walked = 0;
  for (const IdSpan& span : imported->vv.iter_ahead(start)) {
    for (const BlockChangeRef& ref : store.get_blocks_in_range(span)) {
      const Change& change = ref.change();
      const CounterSpan& want = span.counter;
      // A block may announce a change of length 0, which sits at a point.
      const bool overlaps = change.atom_len() == 0
                                ? want.start <= change.id.counter && change.id.counter <= want.end
                                : change.id.counter < want.end && change.ctr_end() > want.start;
      fuzz::require(change.peer() == span.peer && overlaps, "a block walk yields changes overlapping its span");
      if (++walked > kMaxLookups) break;
    }
  }
  return 0;
}
