// Change blocks as peers export them: decoded into a fresh arena, then
// encoded again from what was decoded; the new block must decode to changes
// with the same ids, Lamport times, time stamps, dependencies and lengths.
#include <algorithm>

#include "docengine/arena/shared_arena.h"
#include "docengine/encoding/block_decode.h"
#include "docengine/encoding/block_encode.h"
#include "docengine/encoding/block_header.h"
#include "fuzz_support.h"

using namespace velkor;
using namespace velkor::docengine;

namespace {

// The reader also accepts an explicit dependency on the block's own peer
// (below the change); the writer expresses any such dependency as the op
// just before the change.
Frontiers deps_as_written(const Change& c) {
  std::vector<ID> ids;
  for (const ID& dep : c.deps.ids()) ids.push_back(dep.peer == c.peer() ? ID{c.peer(), c.id.counter - 1} : dep);
  return Frontiers::from_ids(ids);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ChangeBlockBytes block(Bytes(data, data + size));
  SharedArena arena;
  const auto changes = decode_change_block(block, arena);
  if (!changes) {
    fuzz::require(!changes.error().display().empty(), "a refused block says why");
    return 0;
  }
  // The encoder writes only changes holding ops; a block may announce a
  // change of length 0, which decodes to a change without ops.
  if (changes->empty() || std::ranges::any_of(*changes, [](const Change& c) { return c.ops.empty(); })) return 0;
  const ChangeBlockBytes again_block(encode_change_block(*changes, arena));
  const auto again = decode_change_block(again_block, arena);
  fuzz::require(again.has_value() && again->size() == changes->size(), "a re-encoded block decodes");
  for (std::size_t i = 0; i < changes->size(); ++i) {
    const Change& a = (*changes)[i];
    const Change& b = (*again)[i];
    fuzz::require(a.id == b.id && a.lamport == b.lamport && a.timestamp == b.timestamp && deps_as_written(a) == b.deps &&
                      a.atom_len() == b.atom_len() && a.ops.size() == b.ops.size(),
                  "a re-encoded block keeps its changes");
  }
  return 0;
}
