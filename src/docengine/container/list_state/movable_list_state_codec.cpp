// The stored form of a movable list. Most elements still stand where they were
// inserted and were never set, so only the exceptions are written: a flag per
// visible item says whether its element id or value id needs a row.
#include <string>

#include "docengine/columnar/bool_rle.h"
#include "docengine/columnar/primitives.h"
#include "docengine/columnar/table.h"
#include "docengine/container/list_state/list_state_codec.h"
#include "docengine/encoding/registers.h"
#include "docengine/encoding/state_ids.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

constexpr std::string_view kMovablePrefix = "Decode movable list state failed";
constexpr std::uint64_t kMovableFieldCount = 4;

// The suffix brings its own leading colon, so callers pass texts such as ": unused list value".
SorvError movable_failure(std::string_view suffix) {
  return SorvError::decode_error(std::string(kMovablePrefix) + std::string(suffix));
}

// Subtracts modulo 2^32, so a counter above the Lamport gives a negative difference instead of
// overflowing: Lamport 3 and counter 5 store -2. Ids whose counter and Lamport advance together
// share one difference (20 and 10, then 21 and 11, both give 10), which suits a delta run-length
// column.
std::int32_t lamport_sub_counter(const IdFull& id) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(id.lamport) - static_cast<std::uint32_t>(id.counter));
}

// The column count goes first because read_columns relies on it to find where the next table
// begins. The order of the list is the stored order, and the decoder picks columns by index.
void write_columns(Bytes& out, std::initializer_list<Bytes> columns) {
  write_u64(out, columns.size());
  for (const Bytes& c : columns) write_byte_string(out, c);
}

// The first `needed` columns of one table of the record; further columns are skipped.
ColumnarResult<std::vector<ByteView>> read_columns(ByteView& in, std::size_t needed) {
  auto count = read_u64(in);
  if (!count) return std::unexpected(count.error());
  // Checked before any column is read, so callers may index the first `needed` entries of a
  // successful result without looking at its size.
  if (*count < needed) return std::unexpected(ColumnarError::serialize(SerializeErrorKind::InvalidLength));
  std::vector<ByteView> out;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto column = read_byte_string(in);
    if (!column) return std::unexpected(column.error());
    // A surplus column is still read from the input, just not kept; otherwise `in` would stop
    // inside this table and the next one would be read from the wrong place.
    if (out.size() < needed) out.push_back(*column);
  }
  return out;
}

// One visible item together with the run of empty positions right after it. A true flag means that
// the id equals its default and has no row in the side table. The default row doubles as the
// sentinel, whose count covers the empty positions before the first visible item and whose flags
// mean nothing.
struct ItemRow {
  std::uint64_t hidden = 0;
  bool pos_is_elem = true;
  bool elem_is_set = true;
};

// Reads the three item columns in step, one entry from each per row. It needs at least three
// columns, which the caller gets by asking read_columns for them.
class ItemReader {
 public:
  explicit ItemReader(const std::vector<ByteView>& c) : hidden_(c[0]), pos_is_elem_(c[1], true), elem_is_set_(c[2], true) {}

  ColumnarResult<std::optional<ItemRow>> next() {
    auto h = hidden_.next();
    if (!h) return std::unexpected(h.error());
    // An absent entry is the normal end, as opposed to a decoding error. The rows stop as soon as
    // one of the columns runs out.
    if (!*h) return std::nullopt;
    auto a = pos_is_elem_.next();
    if (!a) return std::unexpected(a.error());
    if (!*a) return std::nullopt;
    auto b = elem_is_set_.next();
    if (!b) return std::unexpected(b.error());
    if (!*b) return std::nullopt;
    return ItemRow{**h, **a, **b};
  }

 private:
  DeltaRleDecoder<std::uint64_t> hidden_;
  BoolRleDecoder pos_is_elem_;
  BoolRleDecoder elem_is_set_;
};

// The invisible items the rows that can be used claim, counted before any is
// built: at most one row per value plus the sentinel is ever read.
bool too_many_invisible_items(ByteView hidden_column, std::size_t usable_rows, std::uint64_t max_invisible) {
  // Uses a decoder of its own, so the check does not advance the one that ItemReader later reads
  // from.
  DeltaRleDecoder<std::uint64_t> hidden(hidden_column);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < usable_rows; ++i) {
    auto h = hidden.next();
    // A broken or short column is not reported here; false lets decoding go on, and the item
    // reader goes through the same column and deals with it.
    if (!h || !*h) return false;
    // Saturating, because a wrapped sum could fall back under the limit. With a limit of 10,
    // counts 4 and 7 give 11 and stop at the second row.
    sum = saturating_add(sum, **h);
    if (sum > max_invisible) return true;
  }
  return false;
}

// Rebuilds the state by appending positions in list order while drawing from parallel streams: an
// item id for each position, a value for each visible item, and an element or set id only where a
// flag asks for it. The streams carry no links to each other, so one read too many or too few
// would shift everything after it. A decoder serves for one run, and a failure discards the partly
// built state.
class MovableListDecoder {
 public:
  // Table 0 holds the item rows and goes to ItemReader instead. The other indexes follow the order
  // in which encode_movable_list_state writes its tables.
  MovableListDecoder(ContainerIdx idx, const std::vector<SorvValue>& values, std::vector<PeerID> peers,
                     const std::vector<std::vector<ByteView>>& tables)
      : state_(idx),
        values_(values),
        peers_(std::move(peers)),
        item_ids_(tables[1][0], tables[1][1], tables[1][2]),
        element_ids_(tables[2][0], tables[2][1]),
        set_ids_(tables[3][0], tables[3][1]) {}

  std::expected<MovableListState, SorvError> run(ItemReader& items) {
    auto first = items.next();
    if (!first) return std::unexpected(movable_failure(": invalid item: " + first.error().display()));
    // Even an empty list stores the sentinel row, so having no row at all is an error.
    if (!*first) return std::unexpected(movable_failure(": missing sentinel item"));
    if (auto r = hidden_items((*first)->hidden); !r) return std::unexpected(r.error());
    for (;;) {
      auto row = items.next();
      if (!row) return std::unexpected(movable_failure(": invalid item: " + row.error().display()));
      if (!*row) break;
      if (auto r = visible_item(**row); !r) return std::unexpected(r.error());
      // Must follow visible_item: the count belongs to the positions after that item, and their
      // ids come next in the same id column.
      if (auto r = hidden_items((*row)->hidden); !r) return std::unexpected(r.error());
    }
    return finish();
  }

 private:
  // Takes the next position id. The caller supplies both messages, one for a column that has ended
  // and one for an entry that cannot be decoded, so the error tells which kind of item was being
  // read.
  std::expected<IdFull, SorvError> item_id(std::string_view missing, std::string_view invalid) {
    auto row = item_ids_.next();
    if (!row) return std::unexpected(movable_failure(std::string(invalid) + row.error().display()));
    if (!*row) return std::unexpected(movable_failure(missing));
    // The index comes from the stored bytes and must be checked before it is used on peers_.
    if ((*row)->peer_idx >= peers_.size()) return std::unexpected(movable_failure(": peer index out of range"));
    auto lamport = lamport_from_counter_delta((*row)->counter, (*row)->lamport_sub_counter, kMovablePrefix);
    if (!lamport) return std::unexpected(lamport.error());
    return IdFull{peers_[(*row)->peer_idx], *lamport, (*row)->counter};
  }

  // Works like item_id, but the Lamport is stored directly, as these ids have no counter to derive
  // it from.
  std::expected<IdLp, SorvError> idlp(StoredIdLpReader& reader, std::string_view missing, std::string_view invalid) {
    auto row = reader.next();
    if (!row) return std::unexpected(movable_failure(std::string(invalid) + row.error().display()));
    if (!*row) return std::unexpected(movable_failure(missing));
    if ((*row)->peer_idx >= peers_.size()) return std::unexpected(movable_failure(": peer index out of range"));
    return IdLp{peers_[(*row)->peer_idx], (*row)->lamport};
  }

  std::expected<void, SorvError> hidden_items(std::uint64_t count) {
    for (std::uint64_t k = 0; k < count; ++k) {
      auto id = item_id(": missing invisible list item id", ": invalid invisible list item id: ");
      if (!id) return std::unexpected(id.error());
      if (!state_.push_hidden_item(*id)) return std::unexpected(movable_failure(": repeated list item id"));
    }
    return {};
  }

  std::expected<void, SorvError> visible_item(const ItemRow& row) {
    auto id = item_id(": missing list item id", ": invalid list item id: ");
    if (!id) return std::unexpected(id.error());
    // An element that was never moved has the peer and Lamport of its position as its id. If
    // element 20@7 was moved to a position with id 35@7, the flag is false and 20@7 comes from the
    // element table.
    IdLp elem = id->idlp();
    if (!row.pos_is_elem) {
      auto e = idlp(element_ids_, ": missing element id", ": invalid element id: ");
      if (!e) return std::unexpected(e.error());
      elem = *e;
    }
    // The default is the element id, not the position id, so the element has to be settled first.
    // An element that was moved but never set therefore needs an element row and no set row.
    IdLp value_id = elem;
    if (!row.elem_is_set) {
      auto v = idlp(set_ids_, ": missing last set id", ": invalid last set id: ");
      if (!v) return std::unexpected(v.error());
      value_id = *v;
    }
    if (next_value_ == values_.size()) return std::unexpected(movable_failure(": missing list value"));
    if (elem.lamport == ~Lamport{0}) return std::unexpected(movable_failure(": element id out of range"));
    if (!state_.push_visible_item(*id, elem, values_[next_value_++], value_id)) {
      return std::unexpected(movable_failure(": repeated list item id or element id"));
    }
    return {};
  }

  // Each stream must be used up exactly. A leftover entry means that the flags, counts and values
  // disagree, so the record is refused even though a state could be built from it.
  std::expected<MovableListState, SorvError> finish() {
    if (auto e = element_ids_.next(); !e) {
      return std::unexpected(movable_failure(": invalid extra element id: " + e.error().display()));
    } else if (*e) {
      return std::unexpected(movable_failure(": unused element id"));
    }
    if (auto i = item_ids_.next(); !i) {
      return std::unexpected(movable_failure(": invalid extra list item id: " + i.error().display()));
    } else if (*i) {
      return std::unexpected(movable_failure(": unused list item id"));
    }
    if (auto s = set_ids_.next(); !s) {
      return std::unexpected(movable_failure(": invalid extra last set id: " + s.error().display()));
    } else if (*s) {
      return std::unexpected(movable_failure(": unused last set id"));
    }
    if (next_value_ != values_.size()) return std::unexpected(movable_failure(": unused list value"));
    return std::move(state_);
  }

  MovableListState state_;
  // Borrowed from the caller's list value, which must outlive the decoder.
  const std::vector<SorvValue>& values_;
  std::vector<PeerID> peers_;
  StoredIdReader item_ids_;
  StoredIdLpReader element_ids_;
  StoredIdLpReader set_ids_;
  // Index of the next value to hand out, which is also the number of visible items appended so
  // far.
  std::size_t next_value_ = 0;
};

}  // namespace

// Walks the positions once and fills all columns and the peer register together. Output starts
// only after the walk, because the peer table precedes the id tables yet is complete only when the
// last id has been registered. It also means that the throw below leaves `out` untouched.
void encode_movable_list_state(const MovableListState& state, Bytes& out) {
  PeerRegister peers;
  DeltaRleEncoder hidden;
  BoolRleEncoder pos_is_elem;
  BoolRleEncoder elem_is_set;
  DeltaRleEncoder item_peer, item_counter, item_lamport;
  DeltaRleEncoder elem_peer, elem_lamport;
  DeltaRleEncoder set_peer, set_lamport;
  std::vector<SorvValue> values;
  // The last items row, written when the next one starts: invisible items
  // that follow still add to its count. It starts as the sentinel.
  ItemRow current;
  auto push_row = [&](const ItemRow& row) {
    hidden.push(static_cast<i128>(row.hidden));
    pos_is_elem.push(row.pos_is_elem);
    elem_is_set.push(row.elem_is_set);
  };

  const MovableListTree& tree = state.tree();
  BTreeIter it = tree.iter();
  while (const ListItem* item = tree.iter_next(it)) {
    // Written for empty positions too, before the occupancy test, since the decoder takes an id
    // for every position.
    item_peer.push(static_cast<i128>(peers.register_peer(item->id.peer)));
    item_counter.push(item->id.counter);
    item_lamport.push(lamport_sub_counter(item->id));
    if (!item->pointed_by) {
      ++current.hidden;
      continue;
    }
    const IdLp elem = item->pointed_by->to_idlp();
    const MovableListElement* e = state.element(elem);
    if (e == nullptr) throw InternalFault("a list position shows the missing element " + elem.to_string());
    const bool same_pos = item->id.idlp() == elem;
    const bool same_set = e->value_id == elem;
    // The previous row can go out now because its count of empty positions is final. For positions
    // empty, a, empty, empty, b the counts are 1 (sentinel), 2 (a) and 0 (b): three rows for two
    // values.
    push_row(current);
    current = ItemRow{0, same_pos, same_set};
    if (!same_pos) {
      elem_peer.push(static_cast<i128>(peers.register_peer(elem.peer)));
      elem_lamport.push(elem.lamport);
    }
    if (!same_set) {
      set_peer.push(static_cast<i128>(peers.register_peer(e->value_id.peer)));
      set_lamport.push(e->value_id.lamport);
    }
    values.push_back(e->value);
  }
  // One row is still pending after the loop; for an empty list it is the sentinel itself, which
  // the decoder insists on.
  push_row(current);
  write_list_value_part(values, out);
  write_peer_table(out, peers.items());
  write_record_header(out, kMovableFieldCount);
  // The four tables, and the columns within them, must keep this order, as the decoder finds them
  // by index alone.
  write_columns(out, {std::move(hidden).finish(), std::move(pos_is_elem).finish(), std::move(elem_is_set).finish()});
  write_columns(out, {std::move(item_peer).finish(), std::move(item_counter).finish(), std::move(item_lamport).finish()});
  write_columns(out, {std::move(elem_peer).finish(), std::move(elem_lamport).finish()});
  write_columns(out, {std::move(set_peer).finish(), std::move(set_lamport).finish()});
}

// Expects `state_part` to start at the peer table; the visible values were written ahead of it and
// arrive separately as `value`.
std::expected<MovableListState, SorvError> decode_movable_list_state(ContainerIdx idx, const SorvValue& value,
                                                                     ByteView state_part,
                                                                     std::uint64_t max_invisible) {
  auto peers = read_peer_table(state_part, kMovablePrefix);
  if (!peers) return std::unexpected(peers.error());
  std::vector<std::vector<ByteView>> tables;
  if (auto h = read_record_header(state_part, kMovableFieldCount); !h) {
    return std::unexpected(movable_failure(": invalid metadata: " + h.error().display()));
  }
  // Columns needed per table, in written order: item rows, item ids, element ids, set ids.
  for (std::size_t needed : {3, 3, 2, 2}) {
    auto t = read_columns(state_part, needed);
    if (!t) return std::unexpected(movable_failure(": invalid metadata: " + t.error().display()));
    tables.push_back(std::move(*t));
  }
  const SorvListValue* list = value.get<SorvListValue>();
  if (list == nullptr) return std::unexpected(movable_failure(": value is not a list"));
  // Runs before any position is built, since run-length columns can claim a huge number of items
  // in a few bytes. The extra row is the sentinel, which has no value.
  if (too_many_invisible_items(tables[0][0], list->values().size() + 1, max_invisible)) {
    return std::unexpected(movable_failure(": more than 1048576 invisible list items"));
  }
  ItemReader items(tables[0]);
  MovableListDecoder decoder(idx, list->values(), std::move(*peers), tables);
  return decoder.run(items);
}

}  // namespace velkor::docengine
