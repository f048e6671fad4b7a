/*
 * Keeps one container either as encoded bytes or as a live state and moves it from the first form
 * to the second in steps. from_bytes reads the header alone; decode_value fills lazy_ and notes in
 * state_offset_ where the state part begins; decode_state hands both to the codec of the type,
 * fills state_ and drops the bytes. A tree skips lazy_ and goes straight to state_, so code that
 * has called decode_value must look at state_ before it touches lazy_. Reads use whichever form is
 * there, and encode returns the held bytes or writes new ones from the state.
 */
#include "docengine/state/container_wrapper.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "docengine/arena/shared_arena.h"
#include "docengine/container/list_state/list_state_codec.h"
#include "docengine/container/richtext/richtext_state_codec.h"
#include "docengine/container/tree/tree_state_codec.h"
#include "docengine/state/map_state_codec.h"
#include "platform/base/internal_fault.h"
#include "platform/codec/leb128.h"
#include "platform/text/utf8.h"

namespace velkor::docengine {

namespace {

constexpr std::string_view kHeaderFailure = "Decode container state failed";
constexpr std::string_view kListValueFailure = "Decode list value failed";
constexpr std::string_view kMapValueFailure = "Decode map value failed";
constexpr std::string_view kCounterValueFailure = "Decode counter value failed";

// Selects the length that text_len returns, so the three public length calls can share one body.
enum : int { kUnitUtf8, kUnitUtf16, kUnitUnicode };

struct ParsedHeader {
  ContainerType type;
  std::uint64_t depth = 0;
  std::optional<ContainerID> parent;
  std::uint32_t value_offset = 0;
};

// Reads the type byte, the depth and the optional parent, and leaves the rest of the buffer
// unread. Each read shortens rest, so what is left at the end tells where the value part starts.
std::expected<ParsedHeader, SorvError> parse_header(ByteView bytes) {
  const auto fail = [] { return std::unexpected(SorvError::decode_error(std::string(kHeaderFailure))); };
  if (bytes.empty()) return fail();
  ByteView rest = bytes.subspan(1);
  ParsedHeader header;
  header.type = ContainerType::from_wire_code(bytes[0]);
  const auto depth = platform::codec::read_uleb128_u64(rest);
  if (!depth) return fail();
  header.depth = *depth;
  if (rest.empty()) return fail();
  const std::uint8_t flag = rest[0];
  rest = rest.subspan(1);
  // Only 0 and 1 are accepted; another flag value fails the header instead of being taken as "no
  // parent".
  if (flag == 1) {
    auto parent = ContainerID::read_compact(rest);
    if (!parent) return fail();
    header.parent = std::move(*parent);
  } else if (flag != 0) {
    return fail();
  }
  // Type byte, depth 300 (two LEB128 bytes) and flag 0 take 1 + 2 + 1 bytes, so the offset is 4.
  header.value_offset = static_cast<std::uint32_t>(bytes.size() - rest.size());
  return header;
}

// UTF-16 code units of valid UTF-8: a four-byte character counts two.
std::pair<std::uint64_t, std::uint64_t> unicode_and_utf16_len(std::string_view text) {
  std::uint64_t unicode = 0;
  std::uint64_t utf16 = 0;
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    // Continuation bytes (10xxxxxx) belong to a character already counted at its first byte. For
    // the bytes 61, C3 A9, F0 9F 98 80 the loop counts three characters and 1 + 1 + 2 = 4 UTF-16
    // units.
    if ((byte & 0xC0) == 0x80) continue;
    ++unicode;
    utf16 += byte >= 0xF0 ? 2 : 1;
  }
  return {unicode, utf16};
}

[[noreturn]] void stored_bytes_fault(const SorvError& error) {
  throw InternalFault("snapshot-backed container should decode: " + error.display());
}

}  // namespace

// type_ is declared before state_ and so is initialised first, while the state argument has not
// yet been moved from.
ContainerWrapper::ContainerWrapper(ContainerState state, SharedArena& arena)
    : type_(state.idx().get_type()), state_(std::move(state)) {
  refresh_place(arena);
}

void ContainerWrapper::refresh_place(SharedArena& arena) {
  // An encoded wrapper has no index to look up, so it keeps the parent and depth from its header.
  if (!state_.has_value()) return;
  const ContainerIdx idx = state_->idx();
  // An index the arena has no id for leaves the recorded place untouched.
  if (!arena.idx_to_id(idx)) return;
  const SharedArena::ParentLookup parent = arena.find_parent(idx);
  // A lookup of another kind than Parent clears the parent, so an earlier value does not linger.
  parent_ = parent.kind == SharedArena::ParentLookup::Kind::Parent ? arena.idx_to_id(parent.parent) : std::nullopt;
  depth_ = arena.get_depth(idx);
}

ContainerWrapper::ContainerWrapper(ContainerType type, std::uint64_t depth, std::optional<ContainerID> parent,
                                   BytesSlice bytes, std::uint32_t value_offset)
    : type_(type),
      depth_(depth),
      parent_(std::move(parent)),
      bytes_(std::move(bytes)),
      value_offset_(value_offset),
      flushed_(true) {}

std::expected<ContainerWrapper, SorvError> ContainerWrapper::from_bytes(BytesSlice bytes) {
  auto header = parse_header(bytes.bytes());
  if (!header) return std::unexpected(header.error());
  return ContainerWrapper(header->type, header->depth, std::move(header->parent), std::move(bytes),
                          header->value_offset);
}

ContainerState& ContainerWrapper::state_mut() {
  if (!state_.has_value()) throw InternalFault("container state should be decoded");
  // Cleared even if the caller changes nothing, because writes through the returned reference
  // cannot be seen here.
  flushed_ = false;
  return *state_;
}

// Reads from value_offset_ into locals and stores lazy_ and state_offset_ together at the end, so
// a failure leaves the wrapper as it was. Calling it again after a success does nothing.
std::expected<void, SorvError> ContainerWrapper::decode_value(const WrapperDecodeContext& ctx) {
  if (state_.has_value() || lazy_.has_value()) return {};
  const ByteView all = bytes_.bytes();
  ByteView part = all.subspan(value_offset_);
  const auto fail = [](std::string_view text) { return std::unexpected(SorvError::decode_error(std::string(text))); };
  LazyValue lazy;
  switch (type_.kind()) {
    case ContainerType::Kind::Text: {
      const auto len = platform::codec::read_uleb128_u64(part);
      // The length is checked against the remaining bytes before the view is made; otherwise a
      // large length would read past the buffer. It also makes the cast to size_t lossless.
      if (!len || *len > part.size()) return fail(kListValueFailure);
      const std::string_view text(reinterpret_cast<const char*>(part.data()), static_cast<std::size_t>(*len));
      if (!platform::text::is_valid_utf8(text)) return fail(kListValueFailure);
      // Both lengths are counted once here, so later length reads need not walk the text again.
      const auto [unicode, utf16] = unicode_and_utf16_len(text);
      lazy = LazyValue{SorvValue::string(std::string(text)), true, unicode, utf16};
      part = part.subspan(static_cast<std::size_t>(*len));
      break;
    }
    case ContainerType::Kind::Map: {
      const auto count = platform::codec::read_uleb128_u64(part);
      if (!count) return fail(kMapValueFailure);
      SorvMap entries;
      // The count is not used to reserve memory. If it promises more entries than the bytes hold,
      // a read inside the loop fails.
      for (std::uint64_t i = 0; i < *count; ++i) {
        const auto key_len = platform::codec::read_uleb128_u64(part);
        if (!key_len || *key_len > part.size()) return fail(kMapValueFailure);
        std::string key(reinterpret_cast<const char*>(part.data()), static_cast<std::size_t>(*key_len));
        if (!platform::text::is_valid_utf8(key)) return fail(kMapValueFailure);
        part = part.subspan(static_cast<std::size_t>(*key_len));
        auto value = SorvValue::read_compact(part);
        if (!value) return fail(kMapValueFailure);
        // If a key occurs twice, the later entry replaces the earlier one.
        entries.insert_or_assign(std::move(key), std::move(*value));
      }
      lazy.value = SorvValue::map(std::move(entries));
      break;
    }
    case ContainerType::Kind::List:
    case ContainerType::Kind::MovableList: {
      const auto count = platform::codec::read_uleb128_u64(part);
      if (!count) return fail(kListValueFailure);
      std::vector<SorvValue> values;
      // Every value takes at least one byte: never reserve past the input.
      values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, part.size())));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto value = SorvValue::read_compact(part);
        if (!value) return fail(kListValueFailure);
        values.push_back(std::move(*value));
      }
      lazy.value = SorvValue::list(std::move(values));
      break;
    }
    case ContainerType::Kind::Counter: {
      // The total, then (in the state part) what the exact sum holds beyond it.
      if (part.empty()) {
        // An empty value part stands for a total of zero; one to seven bytes are an error.
        lazy.value = SorvValue::f64(0.0);
        break;
      }
      if (part.size() < 8) return fail(kCounterValueFailure);
      std::uint64_t raw = 0;
      // Little-endian: the last of the eight bytes becomes the highest. 00 00 00 00 00 00 F0 3F
      // gives 0x3FF0000000000000, which as a double is 1.0.
      for (int i = 7; i >= 0; --i) raw = (raw << 8) | part[static_cast<std::size_t>(i)];
      double total = 0;
      std::memcpy(&total, &raw, sizeof total);
      lazy.value = SorvValue::f64(total);
      part = part.subspan(8);
      break;
    }
    case ContainerType::Kind::Tree: {
      // With a growth budget the byte limit is the smaller of what the import has left and the
      // tree's own limit, and the other limit is lifted to SIZE_MAX.
      const PositionArenaBudget budget =
          ctx.growth == nullptr ? kTreeStatePositionBudget
                                : PositionArenaBudget{SIZE_MAX, std::min(ctx.growth->position_bytes,
                                                                          kTreeStatePositionBudget.max_bytes)};
      auto tree = decode_tree_state(ctx.idx, ctx.peer, part, budget);
      if (!tree) return std::unexpected(tree.error());
      state_.emplace(std::move(*tree));
      // The tree state now stands in for the bytes, and encode will write from it. lazy_ and
      // state_offset_ stay empty on this path.
      bytes_ = BytesSlice();
      return {};
    }
    case ContainerType::Kind::Unknown:
      break;
  }
  // part has been advanced past the value, so the difference in size is where the state part
  // starts. For an unknown type nothing was consumed and this equals value_offset_.
  state_offset_ = static_cast<std::uint32_t>(all.size() - part.size());
  lazy_ = std::move(lazy);
  return {};
}

// Runs decode_value first if needed, since the codecs below take the decoded value together with
// the state part. For a text ctx.config must not be null.
std::expected<void, SorvError> ContainerWrapper::decode_state(const WrapperDecodeContext& ctx) {
  if (state_.has_value()) return {};
  if (auto decoded = decode_value(ctx); !decoded) return decoded;
  // A tree became a live state in decode_value, and lazy_ must not be read for it.
  if (state_.has_value()) return {};
  const SorvValue& value = lazy_->value;
  const ByteView part = bytes_.bytes().subspan(*state_offset_);
  // Shared by the codecs whose result can be moved into state_ directly; on an error state_ stays
  // empty.
  const auto adopt = [&](auto decoded) -> std::expected<void, SorvError> {
    if (!decoded) return std::unexpected(decoded.error());
    state_.emplace(std::move(*decoded));
    return {};
  };
  std::expected<void, SorvError> result;
  switch (type_.kind()) {
    case ContainerType::Kind::Text: {
      auto text = decode_richtext_state(ctx.idx, ctx.config->text_styles, value, part);
      if (!text) return std::unexpected(text.error());
      state_.emplace(std::make_unique<RichtextState>(std::move(*text)));
      break;
    }
    case ContainerType::Kind::Map: result = adopt(decode_map_state(ctx.idx, value, part)); break;
    case ContainerType::Kind::List: result = adopt(decode_list_state(ctx.idx, value, part)); break;
    case ContainerType::Kind::MovableList: {
      const std::uint64_t max_invisible =
          ctx.growth == nullptr ? kMaxStoredInvisibleItems
                                : std::min(ctx.growth->invisible_items, kMaxStoredInvisibleItems);
      result = adopt(decode_movable_list_state(ctx.idx, value, part, max_invisible));
      break;
    }
    case ContainerType::Kind::Counter: result = adopt(decode_counter_state(ctx.idx, value, part)); break;
    case ContainerType::Kind::Tree: break;  // decoded with the value
    case ContainerType::Kind::Unknown: state_.emplace(UnknownState{ctx.idx}); break;
  }
  if (!result) return result;
  // Released only now, because value points into lazy_ and part into bytes_ while the codecs run.
  // On a failure both are kept, so the value can still be read.
  lazy_.reset();
  state_offset_.reset();
  bytes_ = BytesSlice();
  return {};
}

// Requires a decoded state; both callers check for it first.
std::expected<SorvValue, SorvError> ContainerWrapper::value_from_state() const {
  return container_state_value(*state_);
}

std::expected<SorvValue, SorvError> ContainerWrapper::get_value(const WrapperDecodeContext& ctx) {
  if (!state_.has_value() && !lazy_.has_value()) {
    if (auto decoded = decode_value(ctx); !decoded) return std::unexpected(decoded.error());
  }
  if (state_.has_value()) return value_from_state();
  return lazy_->value;
}

std::expected<SorvValue, SorvError> ContainerWrapper::get_value_readonly(const WrapperDecodeContext& ctx) const {
  if (state_.has_value()) return value_from_state();
  if (lazy_.has_value()) return lazy_->value;
  // decode_value changes its wrapper, so the work is done on a temporary one over the same bytes.
  // Nothing is cached here: each call on an undecoded wrapper parses again.
  auto temporary = from_bytes(bytes_);
  if (!temporary) return std::unexpected(temporary.error());
  return temporary->get_value(ctx);
}

// Gives no length for a container that is not a text. With a live state the lengths come from the
// state, otherwise from the value part.
std::optional<std::uint64_t> ContainerWrapper::text_len(const WrapperDecodeContext& ctx, int unit) {
  if (!state_.has_value()) {
    if (auto decoded = decode_value(ctx); !decoded) stored_bytes_fault(decoded.error());
  }
  if (!state_.has_value()) {
    if (!lazy_->is_text) return std::nullopt;
    if (unit == kUnitUtf8) return lazy_->value.get<SorvStringValue>()->str().size();
    return unit == kUnitUtf16 ? lazy_->utf16_len : lazy_->unicode_len;
  }
  const RichtextState* text = state_->richtext();
  if (text == nullptr) return std::nullopt;
  if (unit == kUnitUtf8) return text->len_utf8();
  return unit == kUnitUtf16 ? text->len_utf16() : text->len_unicode();
}

std::optional<std::uint64_t> ContainerWrapper::text_len_utf8(const WrapperDecodeContext& ctx) {
  return text_len(ctx, kUnitUtf8);
}
std::optional<std::uint64_t> ContainerWrapper::text_len_utf16(const WrapperDecodeContext& ctx) {
  return text_len(ctx, kUnitUtf16);
}
std::optional<std::uint64_t> ContainerWrapper::text_len_unicode(const WrapperDecodeContext& ctx) {
  return text_len(ctx, kUnitUnicode);
}

std::size_t ContainerWrapper::list_len(const WrapperDecodeContext& ctx) {
  if (state_.has_value()) {
    if (const ListState* list = state_->list()) return list->len();
    if (const MovableListState* movable = state_->movable_list()) return movable->len();
    return 0;
  }
  auto value = get_value(ctx);
  if (!value) stored_bytes_fault(value.error());
  const SorvListValue* list = value->get<SorvListValue>();
  // A value that is not a list yields 0, as the branch for a live state does.
  return list != nullptr ? list->values().size() : 0;
}

std::optional<SorvValue> ContainerWrapper::map_get(const WrapperDecodeContext& ctx, std::string_view key) {
  if (!state_.has_value()) {
    if (auto decoded = decode_value(ctx); !decoded) stored_bytes_fault(decoded.error());
  }
  if (state_.has_value()) {
    const MapState* map = state_->map();
    if (map == nullptr) return std::nullopt;
    const MapValue* entry = map->get(InternalString(key));
    // An entry can be present without a value; it reads the same as a missing key.
    if (entry == nullptr || !entry->value) return std::nullopt;
    return *entry->value;
  }
  const SorvMapValue* map = lazy_->value.get<SorvMapValue>();
  if (map == nullptr) return std::nullopt;
  const auto found = map->entries().find(key);
  if (found == map->entries().end()) return std::nullopt;
  return found->second;
}

// With a live state flushed_ plays no part, and the bytes are written afresh on each call.
Bytes ContainerWrapper::encode() const {
  if (!state_.has_value()) {
    if (!flushed_) throw InternalFault("lazy container should be flushed");
    const ByteView bytes = bytes_.bytes();
    return Bytes(bytes.begin(), bytes.end());
  }
  Bytes out;
  // The header fields must go out in the order parse_header reads them: type, depth, parent flag,
  // parent id.
  out.push_back(type_.to_wire_code());
  platform::codec::write_uleb128(out, depth_);
  if (parent_) {
    out.push_back(1);
    parent_->write_compact(out);
  } else {
    out.push_back(0);
  }
  const ContainerState& state = *state_;
  if (const RichtextState* text = state.richtext()) {
    encode_richtext_state(*text, out);
  } else if (const MapState* map = state.map()) {
    encode_map_state(*map, out);
  } else if (const ListState* list = state.list()) {
    encode_list_state(*list, out);
  } else if (const MovableListState* movable = state.movable_list()) {
    encode_movable_list_state(*movable, out);
  } else if (const TreeState* tree = state.tree()) {
    encode_tree_state(*tree, out);
  } else if (const CounterState* counter = state.counter()) {
    encode_counter_state(*counter, out);
  }
  return out;
}

}  // namespace velkor::docengine
