/*
 * Turns a whole tree state into column tables and back. The encoder flattens the alive forest and
 * then the deleted one into a single list of rows, so a node's row number can serve as the
 * reference its children store. The decoder splits the record into columns, zips those into rows,
 * then checks the rows and pushes them one at a time into a fresh state. Both directions depend on
 * row order: a parent's row precedes its children's, and siblings ascend. Bad input ends in an
 * error value and the half-built state is dropped.
 */
#include "docengine/container/tree/tree_state_codec.h"

#include <array>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "docengine/columnar/delta_rle.h"
#include "docengine/columnar/primitives.h"
#include "docengine/columnar/table.h"
#include "docengine/encoding/block_arena.h"
#include "docengine/encoding/registers.h"
#include "docengine/encoding/state_ids.h"

namespace velkor::docengine {

namespace {

constexpr std::string_view kTreePrefix = "Decode tree state failed";
constexpr std::uint64_t kTreeFieldCount = 4;
constexpr std::size_t kNodeIdColumns = 2;
constexpr std::size_t kNodeColumns = 5;

SorvError tree_failure(std::string_view suffix) {
  return SorvError::decode_error(std::string(kTreePrefix) + std::string(suffix));
}

SorvError invalid_metadata(const ColumnarError& e) { return tree_failure(": invalid metadata: " + e.display()); }

// Raw values as stored: peer_idx is not compared with the peer table, nor the counter's sign
// checked, until decode_tree_state does so.
struct NodeIdRow {
  std::uint64_t peer_idx = 0;
  std::int32_t counter = 0;
};

// The peer and counter here belong to the node's last move, not to the node's own id, which sits
// at the same row number in the other table.
struct NodeRow {
  std::uint64_t parent_code = 0;
  std::uint64_t peer_idx = 0;
  std::int32_t counter = 0;
  // Lamport minus counter: a move with lamport 12 and counter 9 stores 3.
  std::int32_t lamport_sub = 0;
  std::uint64_t position_idx = 0;
};

// An inline table: column count, then the columns as byte strings. Columns
// past the ones the reader knows are skipped.
ColumnarResult<std::vector<ByteView>> read_inline_table(ByteView& in, std::size_t needed) {
  const ColumnarResult<std::uint64_t> count = read_u64(in);
  if (!count) return std::unexpected(count.error());
  // Too few columns fail before any is read, so callers may index the result up to needed - 1
  // without a check.
  if (*count < needed) return std::unexpected(ColumnarError::serialize(SerializeErrorKind::InvalidLength));
  std::vector<ByteView> columns;
  // Surplus columns are still read, because `in` must end up just past this table for the next
  // field to parse.
  for (std::uint64_t i = 0; i < *count; ++i) {
    const ColumnarResult<ByteView> column = read_byte_string(in);
    if (!column) return std::unexpected(column.error());
    if (columns.size() < needed) columns.push_back(*column);
  }
  return columns;
}

// The plain column: a count, then that many LEB128 values, read one at a
// time so that a declared count costs nothing until values arrive.
class PlainU64Column {
 public:
  explicit PlainU64Column(ByteView column) : in_(column) {}

  // Has three outcomes: an error, an empty optional at the regular end, or a value. The count is
  // read on the first call, so a damaged count also surfaces here and not in the constructor.
  ColumnarResult<std::optional<std::uint64_t>> next() {
    if (!count_) {
      const ColumnarResult<std::uint64_t> count = read_u64(in_);
      if (!count) return std::unexpected(count.error());
      count_ = *count;
    }
    if (read_ == *count_) return std::nullopt;
    const ColumnarResult<std::uint64_t> v = read_u64(in_);
    if (!v) return std::unexpected(v.error());
    ++read_;
    return *v;
  }

 private:
  ByteView in_;
  std::optional<std::uint64_t> count_;
  std::uint64_t read_ = 0;
};

// One value from a column decoder; a failing column fails its table.
template <typename Decoder>
auto next_value(Decoder& d) {
  // The result is nested: the outer level tells failure from success, the inner optional tells a
  // value from the column's end. Callers must test both before using the value.
  auto v = d.next();
  using Value = std::remove_cvref_t<decltype(*v)>;
  if (!v) return ColumnarResult<Value>(std::unexpected(table_column_error(v.error())));
  return ColumnarResult<Value>(*v);
}

// Rows until the shortest column ends. Every row needs one value of the
// plain column, which takes at least a byte, so the loop is bounded by it.
ColumnarResult<std::vector<NodeRow>> read_node_rows(const std::vector<ByteView>& columns) {
  DeltaRleDecoder<std::uint64_t> parent(columns[0]);
  DeltaRleDecoder<std::uint64_t> peer(columns[1]);
  DeltaRleDecoder<std::int32_t> counter(columns[2]);
  DeltaRleDecoder<std::int32_t> lamport_sub(columns[3]);
  PlainU64Column position(columns[4]);
  std::vector<NodeRow> rows;
  for (;;) {
    // The plain column goes first in each round, since it alone limits the number of rounds; the
    // run-length columns can stand for many values in few bytes.
    auto pos = next_value(position);
    if (!pos) return std::unexpected(pos.error());
    if (!*pos) return rows;
    auto pa = next_value(parent);
    if (!pa) return std::unexpected(pa.error());
    auto pe = next_value(peer);
    if (!pe) return std::unexpected(pe.error());
    auto co = next_value(counter);
    if (!co) return std::unexpected(co.error());
    auto la = next_value(lamport_sub);
    if (!la) return std::unexpected(la.error());
    // A row is kept when all five values are present. If one column ends early, the values already
    // taken for this round are discarded.
    if (!*pa || !*pe || !*co || !*la) return rows;
    rows.push_back(NodeRow{**pa, **pe, **co, **la, **pos});
  }
}

// At most `cap` rows: one more than the node table has is already a mismatch.
ColumnarResult<std::vector<NodeIdRow>> read_node_id_rows(const std::vector<ByteView>& columns, std::size_t cap) {
  DeltaRleDecoder<std::uint64_t> peer(columns[0]);
  DeltaRleDecoder<std::int32_t> counter(columns[1]);
  std::vector<NodeIdRow> rows;
  // Both columns are run-length coded, so their byte size does not limit the rows; the cap does.
  while (rows.size() < cap) {
    auto pe = next_value(peer);
    if (!pe) return std::unexpected(pe.error());
    if (!*pe) break;
    auto co = next_value(counter);
    if (!co) return std::unexpected(co.error());
    if (!*co) break;
    rows.push_back(NodeIdRow{**pe, **co});
  }
  return rows;
}

// `positions` is a view into the input and not a copy, so the stored bytes must outlive the
// record.
struct TreeRecord {
  std::vector<NodeIdRow> ids;
  std::vector<NodeRow> nodes;
  ByteView positions;
};

// Takes all fields off the input in their stored order first, and decodes the rows afterwards.
ColumnarResult<TreeRecord> read_tree_record(ByteView in) {
  TreeRecord record;
  if (auto h = read_record_header(in, kTreeFieldCount); !h) return std::unexpected(h.error());
  auto id_columns = read_inline_table(in, kNodeIdColumns);
  if (!id_columns) return std::unexpected(id_columns.error());
  auto node_columns = read_inline_table(in, kNodeColumns);
  if (!node_columns) return std::unexpected(node_columns.error());
  auto positions = read_byte_string(in);
  if (!positions) return std::unexpected(positions.error());
  // The reserved string has to be present, but its content is ignored.
  if (auto reserved = read_byte_string(in); !reserved) return std::unexpected(reserved.error());
  auto nodes = read_node_rows(*node_columns);
  if (!nodes) return std::unexpected(nodes.error());
  // The node table is decoded first because its size sets the cap. With 3 nodes the cap is 4, so a
  // longer id table stops at 4 rows and the caller sees 4 against 3.
  auto ids = read_node_id_rows(*id_columns, nodes->size() + 1);
  if (!ids) return std::unexpected(ids.error());
  record.ids = std::move(*ids);
  record.nodes = std::move(*nodes);
  record.positions = *positions;
  return record;
}

}  // namespace

// Works in two passes over the same walk: the first numbers rows and collects distinct positions,
// the second writes references to them. Output starts only after both, because the peer table
// comes first and must already hold every peer.
void encode_tree_state(const TreeState& state, Bytes& out) {
  std::vector<TreeNodeEntry> walk = state.children_with_positions(TreeParentId::root());
  std::vector<TreeNodeEntry> deleted = state.children_with_positions(TreeParentId::deleted());
  walk.insert(walk.end(), std::make_move_iterator(deleted.begin()), std::make_move_iterator(deleted.end()));

  PeerRegister peers;
  std::vector<std::uint64_t> id_peer;
  std::vector<std::int32_t> id_counter;
  std::unordered_map<TreeID, std::size_t> row_of;
  std::map<FractionalIndex, std::size_t> position_index;
  for (const TreeNodeEntry& e : walk) {
    id_peer.push_back(peers.register_peer(e.id.peer));
    id_counter.push_back(e.id.counter);
    // The map's size before the insert is the row number, so the first node gets 0. This matches
    // the walk because a node appears in it once.
    row_of.emplace(e.id, row_of.size());
    // Equal positions collapse into one entry. The 0 is a placeholder until the sorted order is
    // known.
    position_index.emplace(e.position, 0);
  }
  std::vector<ByteView> positions;
  positions.reserve(position_index.size());
  // The map iterates in ascending order, so the numbers given here follow the sort. The views
  // borrow from the map's keys, which must stay alive until the arena is encoded.
  for (auto& [position, index] : position_index) {
    index = positions.size();
    positions.push_back(position.bytes());
  }

  std::vector<std::uint64_t> parent_code, move_peer, position_idx;
  std::vector<std::int32_t> move_counter, move_lamport_sub;
  for (const TreeNodeEntry& e : walk) {
    switch (e.parent.kind()) {
      case TreeParentId::Kind::Root: parent_code.push_back(0); break;
      case TreeParentId::Kind::Deleted: parent_code.push_back(1); break;
      // The offset of 2 keeps node references clear of the two reserved codes: a child of the node
      // in row 3 stores 5.
      default: parent_code.push_back(row_of.at(e.parent.node_id()) + 2); break;
    }
    move_peer.push_back(peers.register_peer(e.last_move.peer));
    move_counter.push_back(e.last_move.counter);
    // Subtracts in unsigned arithmetic, where a counter above the lamport wraps instead of
    // overflowing, then reinterprets the result as signed.
    move_lamport_sub.push_back(
        static_cast<std::int32_t>(e.last_move.lamport - static_cast<std::uint32_t>(e.last_move.counter)));
    position_idx.push_back(position_index.at(e.position));
  }
  Bytes plain;
  // Count first, then the values: the form PlainU64Column reads.
  write_u64(plain, position_idx.size());
  for (const std::uint64_t v : position_idx) write_u64(plain, v);

  write_peer_table(out, peers.items());
  write_record_header(out, kTreeFieldCount);
  write_u64(out, kNodeIdColumns);
  write_byte_string(out, encode_delta_rle(id_peer));
  write_byte_string(out, encode_delta_rle(id_counter));
  write_u64(out, kNodeColumns);
  write_byte_string(out, encode_delta_rle(parent_code));
  write_byte_string(out, encode_delta_rle(move_peer));
  write_byte_string(out, encode_delta_rle(move_counter));
  write_byte_string(out, encode_delta_rle(move_lamport_sub));
  write_byte_string(out, plain);
  write_byte_string(out, encode_position_arena(positions));
  // The field count in the header includes this empty string, and the reader fails without it.
  write_byte_string(out, ByteView{});
}

// Validates in stages: peer table, record shape, position arena, node ids, then each row against
// the rows before it. The checks establish what push_loaded_node requires, a new id and a place
// after the present siblings.
std::expected<TreeState, SorvError> decode_tree_state(ContainerIdx idx, PeerID peer, ByteView state_part,
                                                      PositionArenaBudget budget) {
  ByteView in = state_part;
  auto peers = read_peer_table(in, kTreePrefix);
  if (!peers) return std::unexpected(peers.error());
  TreeState state(idx, peer);
  auto record = read_tree_record(in);
  if (!record) return std::unexpected(invalid_metadata(record.error()));
  auto positions = decode_position_arena(record->positions, budget);
  if (!positions) return std::unexpected(positions.error());
  const std::size_t n = record->nodes.size();
  // From here on, one index addresses a node's id and its row alike.
  if (record->ids.size() != n) return std::unexpected(tree_failure(": node id/node length mismatch"));

  std::vector<TreeID> ids;
  ids.reserve(n);
  std::unordered_set<TreeID> seen;
  for (const NodeIdRow& row : record->ids) {
    if (row.peer_idx >= peers->size()) return std::unexpected(tree_failure(": peer index out of range"));
    if (row.counter < 0) return std::unexpected(tree_failure(": negative counter"));
    const TreeID id{(*peers)[static_cast<std::size_t>(row.peer_idx)], row.counter};
    // A second insert of the same id fails, which keeps the nodes unique in the state.
    if (!seen.insert(id).second) return std::unexpected(tree_failure(": repeated node id"));
    ids.push_back(id);
  }

  std::vector<FractionalIndex> shared;
  shared.reserve(positions->size());
  for (Bytes& p : *positions) shared.emplace_back(std::move(p));
  // The latest placement seen under each parent, so siblings are compared even when rows of other
  // parents lie between them.
  std::unordered_map<TreeParentId, NodePosition> last_sibling;
  for (std::size_t i = 0; i < n; ++i) {
    const NodeRow& row = record->nodes[i];
    TreeParentId parent = TreeParentId::root();
    if (row.parent_code == 1) {
      parent = TreeParentId::deleted();
    } else if (row.parent_code >= 2) {
      const std::uint64_t p = row.parent_code - 2;
      // Tested before the order check so that a reference past the table gets its own message; the
      // order check alone would also stop it, as i is below n.
      if (p >= n) return std::unexpected(tree_failure(": parent index out of range"));
      // The state is built row by row; a parent must already be in it.
      if (p >= i) return std::unexpected(tree_failure(": parent row after its child"));
      // A row may carry the deleted root's own id; its children then hang under the pseudo-parent
      // and not under a node.
      parent = ids[p] == kDeletedTreeRoot ? TreeParentId::deleted() : TreeParentId::node(ids[p]);
    }
    if (row.peer_idx >= peers->size()) return std::unexpected(tree_failure(": peer index out of range"));
    auto lamport = lamport_from_counter_delta(row.counter, row.lamport_sub, kTreePrefix);
    if (!lamport) return std::unexpected(lamport.error());
    if (row.position_idx >= shared.size()) return std::unexpected(tree_failure(": fractional index out of range"));
    const IdFull last_move{(*peers)[static_cast<std::size_t>(row.peer_idx)], *lamport, row.counter};
    const FractionalIndex& position = shared[static_cast<std::size_t>(row.position_idx)];
    // Siblings may share a position, in which case the id of the last move decides their order.
    NodePosition placed{position, last_move.idlp()};
    const auto [last, first_child] = last_sibling.try_emplace(parent, placed);
    if (!first_child) {
      // Strictly ascending: an equal placement is refused as well as a smaller one.
      if (!(last->second < placed)) return std::unexpected(tree_failure(": sibling positions out of order"));
      last->second = placed;
    }
    state.push_loaded_node(ids[i], parent, position, last_move);
  }
  return state;
}

}  // namespace velkor::docengine
