/*
 * Writes a list state to bytes and rebuilds one from the decoded value and the remaining bytes.
 * Values and ids travel apart: encoding walks the elements once, filling a value vector and a
 * parallel row vector, then writes values, peer table and id columns in that order. Decoding pairs
 * row i with value i again, so both sides must keep list order. Malformed input comes back as a
 * DecodeError.
 */
#include "docengine/container/list_state/list_state_codec.h"

#include <string>

#include "docengine/columnar/delta_rle.h"
#include "docengine/container/list_state/id_columns.h"
#include "docengine/columnar/primitives.h"
#include "docengine/columnar/table.h"
#include "docengine/encoding/registers.h"
#include "docengine/encoding/state_ids.h"

namespace velkor::docengine {

namespace {

constexpr std::string_view kListPrefix = "Decode list state failed";

SorvError list_failure(std::string_view suffix) {
  return SorvError::decode_error(std::string(kListPrefix) + std::string(suffix));
}

}  // namespace

void write_list_value_part(const std::vector<SorvValue>& values, Bytes& out) {
  write_u64(out, values.size());
  for (const SorvValue& v : values) v.write_compact(out);
}

Bytes encode_list_id_columns(const std::vector<StoredIdRow>& rows) {
  DeltaRleEncoder peers;
  DeltaRleEncoder counters;
  DeltaRleEncoder lamports;
  for (const StoredIdRow& r : rows) {
    peers.push(static_cast<i128>(r.peer_idx));
    counters.push(r.counter);
    lamports.push(r.lamport_sub_counter);
  }
  // The column order is part of the format: decode_list_state hands columns 0, 1 and 2 to its
  // reader in this same order.
  return encode_table({std::move(peers).finish(), std::move(counters).finish(), std::move(lamports).finish()});
}

void encode_list_state(const ListState& state, Bytes& out) {
  PeerRegister peers;
  std::vector<SorvValue> values;
  std::vector<StoredIdRow> rows;
  values.reserve(state.len());
  rows.reserve(state.len());
  state.for_each([&](const ListElem& e) {
    values.push_back(e.v);
    // Stores Lamport time minus counter, which stays constant along a batch insert and so forms
    // long runs. Unsigned subtraction lets it wrap: Lamport 3 with counter 5 gives -2.
    rows.push_back(StoredIdRow{peers.register_peer(e.id.peer), e.id.counter,
                             static_cast<std::int32_t>(static_cast<std::uint32_t>(e.id.lamport) -
                                                       static_cast<std::uint32_t>(e.id.counter))});
  });
  write_list_value_part(values, out);
  // Must follow the walk above, which registers the peers that the rows refer to by index.
  write_peer_table(out, peers.items());
  const Bytes ids = encode_list_id_columns(rows);
  out.insert(out.end(), ids.begin(), ids.end());
}

std::expected<ListState, SorvError> decode_list_state(ContainerIdx idx, const SorvValue& value, ByteView state_part) {
  const SorvListValue* list = value.get<SorvListValue>();
  if (list == nullptr) return std::unexpected(list_failure(": value is not a list"));
  const std::vector<SorvValue>& values = list->values();
  auto peers = read_peer_table(state_part, kListPrefix);
  if (!peers) return std::unexpected(peers.error());
  auto columns = open_table(state_part, 3);
  if (!columns) return std::unexpected(list_failure(": invalid id table: " + columns.error().display()));
  StoredIdReader ids((*columns)[0], (*columns)[1], (*columns)[2]);
  ListState state(idx);
  // One row per value and no more: a column's runs may claim far more rows
  // than its bytes, so reading stops at the first surplus row.
  for (std::size_t i = 0;; ++i) {
    auto row = ids.next();
    if (!row) return std::unexpected(list_failure(": invalid id table: " + row.error().display()));
    // Rows and values must end together. With 3 values, 2 rows fail at i = 2, a fourth row fails
    // at i = 3, and exactly 3 rows break out.
    if (!*row || i == values.size()) {
      if (*row || i != values.size()) return std::unexpected(list_failure(": id/value length mismatch"));
      break;
    }
    if ((*row)->peer_idx >= peers->size()) return std::unexpected(list_failure(": peer index out of range"));
    auto lamport = lamport_from_counter_delta((*row)->counter, (*row)->lamport_sub_counter, kListPrefix);
    if (!lamport) return std::unexpected(lamport.error());
    // Here i equals the current length, so each insert appends.
    state.insert(i, values[i], IdFull{(*peers)[(*row)->peer_idx], *lamport, (*row)->counter});
  }
  return state;
}

}  // namespace velkor::docengine
