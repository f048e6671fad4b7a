// The stored forms of list, movable-list and map states: a first byte picks
// the kind, then the value part and the state part follow as a snapshot
// holds them. A state that decodes must encode to a form that decodes and
// encodes to the same bytes; a movable list must keep its invariants.
#include "docengine/columnar/primitives.h"
#include "docengine/container/list_state/list_state_codec.h"
#include "docengine/state/map_state_codec.h"
#include "fuzz_support.h"

using namespace velkor;
using namespace velkor::docengine;

namespace {

std::optional<SorvValue> read_list_value(ByteView& in) {
  auto n = read_u64(in);
  // A count above the number of bytes left is refused before the loop, so a forged count cannot
  // drive it: with 3 bytes left, a count of 4 fails.
  if (!n || *n > in.size()) return std::nullopt;
  std::vector<SorvValue> values;
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto v = SorvValue::read_compact(in);
    if (!v) return std::nullopt;
    values.push_back(std::move(*v));
  }
  return SorvValue::list(std::move(values));
}

// Reads a count, then that many key and value pairs, and leaves the view at the first byte after
// them.
std::optional<SorvValue> read_map_value(ByteView& in) {
  auto n = read_u64(in);
  if (!n || *n > in.size()) return std::nullopt;
  SorvMap entries;
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto key = read_text(in);
    if (!key) return std::nullopt;
    auto v = SorvValue::read_compact(in);
    if (!v) return std::nullopt;
    // A repeated key overwrites the earlier value, so the map can end up with fewer entries than
    // the count said.
    entries.insert_or_assign(std::string(*key), std::move(*v));
  }
  return SorvValue::map(std::move(entries));
}

// Decodes, encodes, decodes and encodes again, then compares the two encodings. Input that does
// not read is dropped without a failure, but once a state has decoded, every later step must
// succeed.
template <typename State, typename Decode, typename Encode, typename Read>
void round_trip(ByteView stored, Decode decode, Encode encode, Read read_value) {
  // Must run before decode: it takes the view by reference and moves it past the value part, so
  // that stored then holds just the state part.
  auto value = read_value(stored);
  if (!value) return;
  auto state = decode(*value, stored);
  if (!state) {
    fuzz::require(!state.error().display().empty(), "a refused state says why");
    return;
  }
  if constexpr (std::is_same_v<State, MovableListState>) state->check_invariants();
  Bytes first;
  encode(*state, first);
  // This view points into first, which therefore has to stay unchanged until the second decode is
  // done.
  ByteView again(first);
  auto value_again = read_value(again);
  fuzz::require(value_again.has_value(), "an encoded value part reads back");
  auto state_again = decode(*value_again, again);
  fuzz::require(state_again.has_value(), "an encoded state decodes");
  Bytes second;
  encode(*state_again, second);
  // Compared with the first encoding rather than the input, since a peer's bytes may decode
  // without being in the form the encoder writes.
  fuzz::require(second == first, "the stored form is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView input = fuzz::input_bytes(data, size);
  if (input.empty()) return 0;
  // Bytes 0, 3 and 6 pick the list, 1 and 4 the movable list, 2 and 5 the map.
  const std::uint8_t kind = input[0] % 3;
  const ByteView stored = input.subspan(1);
  if (kind == 0) {
    round_trip<ListState>(
        stored, [](const SorvValue& v, ByteView s) { return decode_list_state(ContainerIdx{}, v, s); },
        [](const ListState& s, Bytes& out) { encode_list_state(s, out); }, read_list_value);
  } else if (kind == 1) {
    // A movable list shares the plain list's value reader; only its state part has a codec of its
    // own.
    round_trip<MovableListState>(
        stored, [](const SorvValue& v, ByteView s) { return decode_movable_list_state(ContainerIdx{}, v, s); },
        [](const MovableListState& s, Bytes& out) { encode_movable_list_state(s, out); }, read_list_value);
  } else {
    round_trip<MapState>(
        stored, [](const SorvValue& v, ByteView s) { return decode_map_state(ContainerIdx{}, v, s); },
        [](const MapState& s, Bytes& out) { encode_map_state(s, out); }, read_map_value);
  }
  return 0;
}
