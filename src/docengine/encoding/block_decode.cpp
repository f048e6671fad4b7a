/*
 * Rebuilds the changes of one encoded block, with their ops, from the block's separate columns and
 * byte sections. Header, change metadata, keys, positions and containers are decoded first,
 * because op rows refer to them by index. The ops follow in one pass: row lengths advance a
 * running counter that gives each op its id and its change, while the value section and the
 * delete-start rows are consumed in step. Text and list values go into the shared arena as ops are
 * built. Last, the changes are checked against the header's counters and Lamports, and containers
 * nested in op values are registered under their parents.
 */
#include "docengine/encoding/block_decode.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "docengine/arena/shared_arena.h"
#include "docengine/columnar/delta_of_delta.h"
#include "docengine/columnar/delta_rle.h"
#include "docengine/columnar/rle.h"
#include "docengine/columnar/table.h"
#include "docengine/encoding/block_arena.h"
#include "docengine/encoding/data_corruption.h"
#include "docengine/encoding/value_encoding.h"
#include "docengine/oplog/op_value_containers.h"
#include "platform/log/log.h"
#include "platform/text/utf8.h"

namespace velkor::docengine {
namespace {

namespace log = platform::log;

constexpr std::string_view kBlockDecodeTarget = "sorv_internal::oplog::change_store::block_encode";

// One row of the op table. The container field indexes the block's container list, and len is the
// number of atoms the op takes.
struct OpRowValues {
  std::uint32_t container;
  // A position in text and list containers, a key index in maps; an unknown container keeps it as
  // read.
  std::int32_t prop;
  std::uint8_t value_type;
  std::uint32_t len;
};

// The op table read row by row; it ends at the first row a column cannot supply.
class OpRowReader {
 public:
  explicit OpRowReader(const std::vector<ByteView>& columns)
      : container_(columns[0]), prop_(columns[1]), value_type_(columns[2]), len_(columns[3]) {}

  std::optional<OpRowValues> next() {
    // The four columns step together, which keeps them on the same row. A column that fails to
    // decode ends the table just as one that runs out does.
    auto container = container_.next();
    auto prop = prop_.next();
    auto value_type = value_type_.next();
    auto len = len_.next();
    if (!container || !*container || !prop || !*prop || !value_type || !*value_type || !len || !*len) {
      return std::nullopt;
    }
    return OpRowValues{**container, **prop, **value_type, **len};
  }

 private:
  DeltaRleDecoder<std::uint32_t> container_;
  DeltaRleDecoder<std::int32_t> prop_;
  RleDecoder<std::uint8_t> value_type_;
  RleDecoder<std::uint32_t> len_;
};

// The op table's rows, read ahead up to the first row past the block limit
// (the op loop fails there as it would reading row by row).
std::vector<OpRowValues> read_op_rows(const std::vector<ByteView>& columns) {
  OpRowReader reader(columns);
  std::vector<OpRowValues> rows;
  // With a limit of 3 this would collect up to 4 rows, and the fourth is what trips the row count
  // check in the op loop.
  while (rows.size() <= kMaxOpRowsPerBlock) {
    auto row = reader.next();
    if (!row) break;
    rows.push_back(*row);
  }
  return rows;
}

// Makes room in each change for the rows its counters take, assigned as
// the op loop assigns them, so ops are appended without moving.
void reserve_ops(std::vector<Change>& changes, const BlockHeader& header, const std::vector<OpRowValues>& rows) {
  std::vector<std::size_t> counts(changes.size());
  Counter at = header.counter_start;
  std::size_t current = 0;
  // With counters 0, 5, 9 and row lengths 3, 2, 4, the rows start at 0, 3 and 5, so the first
  // change gets room for two ops and the second for one.
  for (const OpRowValues& row : rows) {
    while (current < changes.size() && header.counters[current + 1] <= at) ++current;
    // The counts are capacity hints, so bad rows just stop the counting; the op loop reports the
    // error.
    if (current >= changes.size() || __builtin_add_overflow(at, static_cast<Counter>(row.len), &at)) break;
    ++counts[current];
  }
  for (std::size_t i = 0; i < changes.size(); ++i) changes[i].ops.reserve(counts[i]);
}

// Delete-start rows, taken one per SpanDelete op.
class DeleteRowReader {
 public:
  explicit DeleteRowReader(const std::vector<ByteView>& columns)
      : peer_(columns[0]), counter_(columns[1]), len_(columns[2]) {}
  DeleteRowReader() : peer_({}), counter_({}), len_({}) {}

  // Unlike in the op rows, a column that fails to decode is an error here; an empty result means a
  // column has ended.
  std::expected<std::optional<std::tuple<std::uint64_t, std::int32_t, std::int64_t>>, SorvError> next() {
    auto peer = peer_.next();
    if (!peer) return std::unexpected(from_columnar_error(peer.error()));
    auto counter = counter_.next();
    if (!counter) return std::unexpected(from_columnar_error(counter.error()));
    auto len = len_.next();
    if (!len) return std::unexpected(from_columnar_error(len.error()));
    if (!*peer || !*counter || !*len) return std::nullopt;
    return std::tuple{**peer, **counter, **len};
  }

 private:
  DeltaRleDecoder<std::uint64_t> peer_;
  DeltaRleDecoder<std::int32_t> counter_;
  DeltaRleDecoder<std::int64_t> len_;
};

// What the op builders share while one block is decoded. It holds references, so it must not
// outlive the decoding call, and deletes is a cursor: building a SpanDelete op uses up a row, so
// ops have to be built once each and in row order.
struct BlockContext {
  const BlockHeader& header;
  const std::vector<InternalString>& keys;
  const std::vector<FractionalIndex>& positions;
  SharedArena& arena;
  DeleteRowReader& deletes;
};

std::optional<PeerID> peer_at(const BlockHeader& h, std::uint64_t idx) {
  if (idx >= h.peers.size()) return std::nullopt;
  return h.peers[static_cast<std::size_t>(idx)];
}

std::expected<OpContent, SorvError> tree_content(const BlockValue::TreeMoveById& v, Counter counter,
                                                 const BlockContext& ctx) {
  const auto target_peer = peer_at(ctx.header, v.target_peer_idx);
  if (!target_peer) return data_corruption();
  const TreeID target{*target_peer, v.target_counter};
  std::optional<TreeID> parent;
  // A flag other than 0 leaves the parent empty, and the parent fields are then not looked at.
  if (v.parent_flag == 0) {
    const auto parent_peer = peer_at(ctx.header, v.parent_peer_idx);
    if (!parent_peer) return data_corruption();
    parent = TreeID{*parent_peer, v.parent_counter};
  }
  // Deletion is written as a move under the deleted root. It is settled before the position
  // lookup, so a delete needs no valid position index.
  if (parent == kDeletedTreeRoot) return OpContent(std::make_shared<const TreeOp>(TreeOp{TreeOp::Delete{target}}));
  if (v.position_idx >= ctx.positions.size()) return data_corruption();
  FractionalIndex position = ctx.positions[static_cast<std::size_t>(v.position_idx)];
  // An op that targets its own id creates the node: at counter 7, target counter 7 of the block's
  // peer is a create, target counter 3 a move.
  if (target == TreeID{ctx.header.peer, counter}) {
    return OpContent(std::make_shared<const TreeOp>(TreeOp{TreeOp::Create{target, parent, std::move(position)}}));
  }
  return OpContent(std::make_shared<const TreeOp>(TreeOp{TreeOp::Move{target, parent, std::move(position)}}));
}

std::expected<OpContent, SorvError> delete_content(std::int32_t prop, const BlockContext& ctx) {
  auto row = ctx.deletes.next();
  if (!row) return std::unexpected(row.error());
  if (!*row) return data_corruption();
  // The row gives the start id and a signed length; the place in the sequence comes from the op's
  // prop.
  const auto [peer_idx, counter, len] = **row;
  const auto peer = peer_at(ctx.header, peer_idx);
  if (!peer) return data_corruption();
  return OpContent(InnerListOp(InnerListOp::Delete{ID{*peer, counter}, DeleteSpan{prop, len}}));
}

// Text inserted into a text container, handed to the arena straight from the
// block; `decode_text_value` checked it is UTF-8.
OpContent text_insert(std::string_view text, std::int32_t prop, const BlockContext& ctx) {
  const StrArena::Allocated a = ctx.arena.alloc_checked_str(text);
  return OpContent(InnerListOp(InnerListOp::InsertText{a.slice, a.unicode_start, a.unicode_end - a.unicode_start,
                                                       static_cast<std::uint32_t>(prop)}));
}

// The op content a (container type, value kind) pair stands for; text
// inserts into text containers take `text_insert`.
std::expected<OpContent, SorvError> op_content(ContainerType type, std::int32_t prop, BlockValue value,
                                               Counter counter, const BlockContext& ctx) {
  using K = ContainerType::Kind;
  const auto pos = static_cast<std::uint32_t>(prop);
  const bool sequence = type.kind() == K::List || type.kind() == K::MovableList;
  // A value kind that does not fit the container type breaks out of the switch, to be kept for an
  // unknown container and refused for a known one. The cases break before they move from value, so
  // it is still whole there.
  switch (value.kind) {
    case ValueTypeCode::StyleBegin: {
      if (type.kind() != K::Text) break;
      auto& v = std::get<BlockValue::StyleBegin>(value.payload);
      return OpContent(InnerListOp(InnerListOp::StyleStart{pos, pos + v.len, std::move(v.key), std::move(v.value),
                                                           TextStyleInfo::from_byte(v.info)}));
    }
    case ValueTypeCode::Null:
      if (type.kind() != K::Text) break;
      return OpContent(InnerListOp(InnerListOp::StyleEnd{}));
    case ValueTypeCode::SpanDelete:
      if (type.kind() != K::Text && !sequence) break;
      return delete_content(prop, ctx);
    case ValueTypeCode::Nested: {
      SorvValue& v = std::get<SorvValue>(value.payload);
      if (sequence) {
        const SorvListValue* list = v.get<SorvListValue>();
        if (list == nullptr) return data_corruption();
        // The values live in the arena and the op keeps their range, so three values stored from
        // 20 on become 20 to 23.
        const auto [start, end] = ctx.arena.alloc_values(list->values());
        return OpContent(InnerListOp(InnerListOp::Insert{
            SliceRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)}, pos}));
      }
      if (type.kind() != K::Map) break;
      if (prop < 0 || static_cast<std::size_t>(prop) >= ctx.keys.size()) return data_corruption();
      return OpContent(MapSet{ctx.keys[static_cast<std::size_t>(prop)], std::move(v)});
    }
    case ValueTypeCode::MapDelete:
      if (type.kind() != K::Map) break;
      if (prop < 0 || static_cast<std::size_t>(prop) >= ctx.keys.size()) return data_corruption();
      // No value at all marks the deletion, which keeps it apart from a key set to a null value.
      return OpContent(MapSet{ctx.keys[static_cast<std::size_t>(prop)], std::nullopt});
    case ValueTypeCode::ElementMove: {
      if (type.kind() != K::MovableList) break;
      const auto& v = std::get<BlockValue::ElementMove>(value.payload);
      const auto peer = peer_at(ctx.header, v.peer_idx);
      if (!peer) return data_corruption();
      return OpContent(InnerListOp(InnerListOp::Move{v.from, IdLp{*peer, v.lamport}, pos}));
    }
    case ValueTypeCode::ElementSet: {
      if (type.kind() != K::MovableList) break;
      auto& v = std::get<BlockValue::ElementSet>(value.payload);
      const auto peer = peer_at(ctx.header, v.peer_idx);
      if (!peer) return data_corruption();
      return OpContent(InnerListOp(InnerListOp::Set{IdLp{*peer, v.lamport}, std::move(v.value)}));
    }
    case ValueTypeCode::TreeMoveById:
      if (type.kind() != K::Tree) break;
      return tree_content(std::get<BlockValue::TreeMoveById>(value.payload), counter, ctx);
    case ValueTypeCode::I64:
      if (type.kind() != K::Counter) break;
      return OpContent(OpContent(CounterIncrement{static_cast<double>(std::get<std::int64_t>(value.payload))}));
    case ValueTypeCode::F64:
      if (type.kind() != K::Counter) break;
      return OpContent(OpContent(CounterIncrement{std::get<double>(value.payload)}));
    default: break;
  }
  if (type.is_unknown()) return OpContent(OpContent(UnknownOp{prop, std::move(value)}));
  return data_corruption();
}

}  // namespace

std::expected<std::vector<Change>, SorvError> decode_change_block(const ChangeBlockBytes& holder, SharedArena& arena) {
  auto header_result = holder.header();
  if (!header_result) return std::unexpected(header_result.error());
  const BlockHeader& header = **header_result;
  // The sections are views into the holder's bytes, so the holder has to stay alive until decoding
  // ends.
  auto block = parse_encoded_block(holder.bytes());
  if (!block) return std::unexpected(block.error());
  const std::size_t n = header.n_changes;

  // Timestamps, message lengths and message text lie back to back without stored boundaries, so
  // each part has to be decoded to find where the next begins.
  ByteView meta = block->change_meta;
  auto ts_decoder = DeltaOfDeltaDecoder::make(meta);
  if (!ts_decoder) return data_corruption();
  auto timestamps = ts_decoder->decode_n<std::int64_t>(n);
  if (!timestamps) return data_corruption();
  meta = ts_decoder->remaining();
  auto msg_lens = decode_rle_n<std::uint32_t>(meta, n);
  if (!msg_lens) return data_corruption();
  const ByteView message_text = meta;

  auto keys = header.keys(block->keys);
  if (!keys) return std::unexpected(keys.error());
  // Each position is built once; the ops naming it share it.
  std::vector<FractionalIndex> positions;
  if (!block->positions.empty()) {
    auto decoded = decode_position_arena(block->positions, kBlockPositionBudget);
    if (!decoded) return std::unexpected(decoded.error());
    positions.reserve(decoded->size());
    for (Bytes& position : *decoded) positions.emplace_back(std::move(position));
  }
  auto cids = header.cids(block->cids, block->keys);
  if (!cids) return std::unexpected(cids.error());

  auto op_columns = open_table(block->ops, 4);
  if (!op_columns) return std::unexpected(from_columnar_error(op_columns.error()));
  DeleteRowReader deletes;
  if (!block->delete_id_starts.empty()) {
    auto delete_columns = open_table(block->delete_id_starts, 3);
    if (!delete_columns) return std::unexpected(from_columnar_error(delete_columns.error()));
    deletes = DeleteRowReader(*delete_columns);
  }

  std::vector<Change> changes;
  changes.reserve(n);
  std::uint64_t text_pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Change c;
    c.id = ID{header.peer, header.counters[i]};
    c.lamport = header.lamports[i];
    c.deps = header.deps[i];
    c.timestamp = (*timestamps)[i];
    // Lengths 3, 0, 5 give the first change bytes 0 to 2, the second no message, and the third
    // bytes 3 to 7.
    const std::uint32_t len = (*msg_lens)[i];
    if (len > 0) {
      if (text_pos + len > UINT32_MAX || text_pos + len > message_text.size()) return data_corruption();
      const ByteView msg = message_text.subspan(static_cast<std::size_t>(text_pos), len);
      if (!platform::text::is_valid_utf8(msg)) {
        log::error(kBlockDecodeTarget, "Invalid UTF8 String");
        return data_corruption();
      }
      c.commit_msg = std::make_shared<const std::string>(as_text(msg));
      text_pos += len;
    }
    changes.push_back(std::move(c));
  }

  const std::vector<OpRowValues> rows = read_op_rows(*op_columns);
  reserve_ops(changes, header, rows);
  const BlockContext ctx{header, **keys, positions, arena, deletes};
  // A cursor over the value section: decoding a value moves it to the next one, so rows must be
  // taken in order.
  ByteView values = block->values;
  Counter running = header.counter_start;
  std::size_t current = 0;
  std::size_t row_count = 0;
  // Each container of the block registered once, on its first op.
  std::vector<std::optional<ContainerIdx>> registered((*cids)->size());
  for (const OpRowValues& row_values : rows) {
    const OpRowValues* row = &row_values;
    // No op has zero atoms; the row count bounds what a short block can ask for.
    if (row->len == 0 || ++row_count > kMaxOpRowsPerBlock) return data_corruption();
    const bool known_container = row->container < (*cids)->size();
    auto content = [&]() -> std::expected<OpContent, SorvError> {
      if (known_container && value_type_code_of(row->value_type) == ValueTypeCode::Str &&
          (**cids)[row->container].container_type().kind() == ContainerType::Kind::Text) {
        auto text = decode_text_value(values);
        if (!text) return std::unexpected(text.error());
        return text_insert(*text, row->prop, ctx);
      }
      auto value = decode_operation_value(values, row->value_type, **keys, header.peer, running);
      if (!value) return std::unexpected(value.error());
      if (!known_container) return data_corruption();
      return op_content((**cids)[row->container].container_type(), row->prop, std::move(*value), running, ctx);
    }();
    if (!content) return std::unexpected(content.error());
    // An index outside the list has already failed above, so the lookups from here on are in
    // range.
    const ContainerID& id = (**cids)[row->container];
    // The row's length moves the counters; an op of another length would
    // break every counter after it.
    if (content->atom_len() != row->len) return data_corruption();
    std::optional<ContainerIdx>& idx = registered[row->container];
    if (!idx) {
      auto fresh = arena.register_container(id);
      if (!fresh) return std::unexpected(fresh.error());
      idx = *fresh;
    }
    // Changes of length 0 hold no op.
    while (current < n && header.counters[current + 1] <= running) ++current;
    // With counters 0, 5, 5, 9, an op at 5 has passed over the empty middle change and lands in
    // the third; an op at 9 has no change left.
    if (current >= n) return data_corruption();
    changes[current].push_op(Op{running, *idx, std::move(*content)});
    // A length above INT32_MAX does not fit the cast to a signed counter, so it is refused along
    // with a sum that overflows.
    if (__builtin_add_overflow(running, static_cast<Counter>(row->len), &running) || row->len > INT32_MAX) {
      return data_corruption();
    }
  }

  // Only the last change may stay short of its announced counters: an
  // announced change without ops, or one ending before the next begins,
  // would leave changes holding ids no op of the block has.
  for (std::size_t i = 0; i < n; ++i) {
    const bool announced = header.counters[i + 1] > header.counters[i];
    if (announced && changes[i].ops.empty()) return data_corruption();
    // With counters 0, 5, 9 the first change must end at exactly 5, so rows of lengths 3 and 4 are
    // refused because the second op crosses the boundary. The last change may end at 7.
    if (i + 1 < n && changes[i].ctr_end() != header.counters[i + 1]) return data_corruption();
    // Each change depends on the one before it: its Lamport time cannot
    // come before the end of that change's.
    if (i > 0 && std::uint64_t{changes[i].lamport} < std::uint64_t{changes[i - 1].lamport} + changes[i - 1].atom_len()) {
      // The sum is taken in 64 bits and cannot wrap: a change at Lamport 10 with 4 atoms needs the
      // next at 14 or later.
      return data_corruption();
    }
  }

  // One visitor for the whole block, pointed at each op in turn.
  std::optional<SorvError> failure;
  // The visitor reads this by reference, so it has to be set before each visit.
  ContainerIdx parent;
  const std::function<void(const ContainerID&)> register_child = [&](const ContainerID& child) {
    // The callback cannot return an error, so the first one is kept in failure and further
    // children are skipped until the loop returns it.
    if (failure) return;
    auto registered = arena.register_child_container(child, parent);
    if (!registered) failure = registered.error();
  };
  for (const Change& change : changes) {
    // Runs after the checks above, so child containers are linked for a block that passed them.
    // The values of list inserts sit in the arena by now, where the visitor can look them up.
    for (const Op& op : change.ops) {
      parent = op.container;
      visit_op_value_containers(op.content, arena, register_child);
      if (failure) return std::unexpected(*failure);
    }
  }
  return changes;
}

}  // namespace velkor::docengine
