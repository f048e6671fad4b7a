// The stored form of a rich-text state as a snapshot carries it: the text
// value (a byte string of UTF-8 text, as the value reader hands it over)
// followed by the state part. A state that decodes must keep its text,
// encode to a form that decodes and encodes to the same bytes, and load
// into the tree form (which may join chunks) keeping its text.
#include <memory>

#include "docengine/columnar/primitives.h"
#include "docengine/container/richtext/richtext_state_codec.h"
#include "fuzz_support.h"

using namespace velkor;
using namespace velkor::docengine;

namespace {

StyleConfigHandle style_config() {
  return std::make_shared<EngineRwLock<StyleConfigMap>>(StyleConfigMap::default_text_styles());
}

std::expected<RichtextState, SorvError> decode(ByteView stored) {
  const auto text = read_text(stored);
  if (!text) return std::unexpected(SorvError::decode_error("not a text value"));
  return decode_richtext_state(ContainerIdx{}, style_config(), SorvValue::string(std::string(*text)), stored);
}

Bytes encoded(const RichtextState& state) {
  Bytes out;
  encode_richtext_state(state, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView stored = fuzz::input_bytes(data, size);
  auto text = read_text(stored);
  if (!text) return 0;
  auto state = decode_richtext_state(ContainerIdx{}, style_config(), SorvValue::string(std::string(*text)), stored);
  if (!state) {
    fuzz::require(!state.error().display().empty(), "a refused state says why");
    return 0;
  }
  fuzz::require(state->to_string() == *text, "a decoded state keeps its text");
  const std::uint64_t entities = state->len_entity();

  const Bytes first = encoded(*state);
  auto again = decode(first);
  fuzz::require(again.has_value(), "an encoded state decodes");
  fuzz::require(encoded(*again) == first, "the stored form is stable");

  state->load();
  fuzz::require(state->to_string() == *text && state->len_entity() == entities, "loading keeps the text");
  const auto reloaded = decode(encoded(*state));
  fuzz::require(reloaded.has_value() && reloaded->to_string() == *text, "a loaded state encodes and decodes");
  return 0;
}
