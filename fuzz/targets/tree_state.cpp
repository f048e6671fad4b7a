// The stored form of a tree container's state. A state that decodes must
// keep every invariant (each node once under its parent, no cycle), encode
// to a form that decodes, and encode to the same bytes again.
#include "docengine/container/tree/tree_state_codec.h"
#include "fuzz_support.h"

using namespace velkor;
using namespace velkor::docengine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView stored = fuzz::input_bytes(data, size);
  auto state = decode_tree_state(ContainerIdx{}, 1, stored);
  if (!state) {
    fuzz::require(!state.error().display().empty(), "a refused state says why");
    return 0;
  }
  state->check_invariants();
  Bytes first;
  encode_tree_state(*state, first);
  auto again = decode_tree_state(ContainerIdx{}, 1, first);
  fuzz::require(again.has_value(), "an encoded state decodes");
  Bytes second;
  encode_tree_state(*again, second);
  fuzz::require(second == first, "the stored form is stable");
  fuzz::require(again->get_value() == state->get_value(), "the value survives the round trip");
  return 0;
}
