#include "docengine/state/map_state_codec.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "docengine/columnar/primitives.h"
#include "docengine/columnar/table.h"
#include "docengine/encoding/registers.h"
#include "docengine/encoding/state_ids.h"

namespace velkor::docengine {

namespace {

constexpr std::string_view kMapPrefix = "Decode map state failed";

SorvError map_failure(std::string_view suffix) {
  return SorvError::decode_error(std::string(kMapPrefix) + std::string(suffix));
}

bool text_before(const InternalString& a, const InternalString& b) { return a.as_str() < b.as_str(); }

}  // namespace

void encode_map_state(const MapState& state, Bytes& out) {
  const SorvValue value = state.get_value();
  const SorvMap& entries = value.get<SorvMapValue>()->entries();
  write_u64(out, entries.size());
  for (const auto& [key, v] : entries) {
    write_byte_string(out, as_bytes(key));
    v.write_compact(out);
  }
  std::vector<InternalString> none;
  std::vector<InternalString> keys;
  PeerRegister peers;
  state.entries().for_each([&](const InternalString& key, const MapValue& entry) {
    if (!entry.value) none.push_back(key);
    keys.push_back(key);
    peers.register_peer(entry.peer);
  });
  write_u64(out, none.size());
  for (const InternalString& key : none) {
    const std::string_view text = key.as_str();
    write_byte_string(out, as_bytes(text));
  }
  write_peer_table(out, peers.items());
  std::sort(keys.begin(), keys.end(), text_before);
  for (const InternalString& key : keys) {
    const MapValue* entry = state.get(key);
    write_u64(out, *peers.find(entry->peer));
    write_u64(out, entry->lamp);
  }
}

std::expected<MapState, SorvError> decode_map_state(ContainerIdx idx, const SorvValue& value, ByteView state_part) {
  const SorvMapValue* map = value.get<SorvMapValue>();
  if (map == nullptr) return std::unexpected(map_failure(": value is not a map"));
  const SorvError keys_failure = SorvError::decode_error("Decode map keys_with_none_value failed");
  auto count = read_u64(state_part);
  if (!count) return std::unexpected(keys_failure);
  std::vector<InternalString> deleted;
  // A count is only a claim: room is reserved for what the bytes can hold.
  if (*count <= state_part.size()) deleted.reserve(std::min<std::uint64_t>(*count, kMaxReservedRecords));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = read_text(state_part);
    if (!key) return std::unexpected(keys_failure);
    deleted.emplace_back(*key);
  }
  auto peers = read_peer_table(state_part, kMapPrefix);
  if (!peers) return std::unexpected(peers.error());

  std::vector<std::pair<InternalString, bool>> keys;  // (key, deleted)
  keys.reserve(map->entries().size() + deleted.size());
  for (const auto& [key, v] : map->entries()) keys.emplace_back(InternalString(key), false);
  for (const InternalString& key : deleted) keys.emplace_back(key, true);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return text_before(a.first, b.first); });

  MapState state(idx);
  for (const auto& [key, is_deleted] : keys) {
    auto peer_idx = read_u64(state_part);
    if (!peer_idx) return std::unexpected(map_failure(": invalid integer"));
    auto lamport = read_u64(state_part);
    if (!lamport) return std::unexpected(map_failure(": invalid integer"));
    if (*lamport > UINT32_MAX) return std::unexpected(map_failure(": lamport overflow"));
    if (*peer_idx >= peers->size()) return std::unexpected(map_failure(": peer index out of range"));
    MapValue entry{std::nullopt, static_cast<Lamport>(*lamport), (*peers)[*peer_idx]};
    if (!is_deleted) entry.value = map->entries().find(key.as_str())->second;
    state.insert(key, std::move(entry));
  }
  if (!state_part.empty()) return std::unexpected(map_failure(""));
  return state;
}

// The total alone while it is the exact sum (every counter of whole
// numbers), and once an infinity or NaN is counted: a state read back is
// never taken back past its own increments, so what waits beside them is
// not needed again. Otherwise, while the total is finite, the count of the
// rest's finite parts and the parts (at most 41, each below half an ulp of
// the one before). Past the largest double parts would grow with the sum, so
// a zero count stands there for the sum's accumulator words instead, as
// varints: at most 349 bytes however large the sum.
void encode_counter_state(const CounterState& state, Bytes& out) {
  write_f64(out, state.value);
  if (state.rest.is_zero() || state.rest.has_special()) return;
  if (std::isinf(state.value)) {
    write_u64(out, 0);
    for (std::uint64_t word : state.rest.words()) write_u64(out, word);
    return;
  }
  const std::vector<double> parts = state.rest.parts();
  write_u64(out, parts.size());
  for (double part : parts) write_f64(out, part);
}

std::expected<CounterState, SorvError> decode_counter_state(ContainerIdx idx, const SorvValue& value,
                                                            ByteView state_part) {
  const auto failed = [] { return std::unexpected(SorvError::decode_error("Decode counter state failed")); };
  const double* total = value.get<double>();
  if (total == nullptr) return failed();
  CounterState state{*total, idx};
  if (state_part.empty()) return state;
  auto count = read_u64(state_part);
  if (!count) return failed();
  ExactSum sum;
  if (*count == 0) {
    ExactSum::Words words{};
    for (std::uint64_t& word : words) {
      auto read = read_u64(state_part);
      if (!read) return failed();
      word = *read;
    }
    // Only a sum past the largest double is stored this way.
    if (!state_part.empty() || !std::isinf(*total)) return failed();
    sum = ExactSum::from_words(words);
  } else {
    if (*count > state_part.size() / 8 || state_part.size() != *count * 8) return failed();
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto part = read_f64(state_part);
      if (!part || !std::isfinite(*part)) return failed();
      sum.add(*part);
    }
    // A rest of nothing is stored as the total alone.
    if (sum.is_zero()) return failed();
    // Past the largest double the parts are the sum less the largest double
    // of its sign, as earlier versions stored it.
    sum.add(std::isinf(*total) ? std::copysign(DBL_MAX, *total) : *total);
  }
  // The total is the rounded sum: a rest never moves it.
  if (sum.rounded() != *total) return failed();
  state.rest = std::move(sum);
  if (std::isfinite(*total)) state.rest.add(-*total);
  return state;
}

}  // namespace velkor::docengine
