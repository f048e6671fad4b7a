/*
 * Packs a run of changes into one byte string in which peers, keys, tree positions and containers
 * are replaced by indexes into tables. encode_change_block numbers the tree positions first, then
 * turns ops into rows and payload bytes through the op_rows functions, then describes the
 * containers, then the dependencies, with shared registers filling up along the way. A table may
 * be written only after the last step that adds to it, so keys wait for the containers and peers
 * wait for the dependencies. The finished sections meet in an EncodedBlock, which only views the
 * local buffers and is serialised before they go away.
 */
#include "docengine/encoding/block_encode.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "docengine/arena/shared_arena.h"
#include "docengine/columnar/bool_rle.h"
#include "docengine/columnar/delta_of_delta.h"
#include "docengine/columnar/delta_rle.h"
#include "docengine/columnar/rle.h"
#include "docengine/columnar/table.h"
#include "docengine/encoding/block_arena.h"
#include "docengine/encoding/block_header.h"
#include "docengine/encoding/op_rows.h"
#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"
#include "platform/codec/leb128.h"
#include "platform/log/log.h"

namespace velkor::docengine {
namespace {

namespace codec = platform::codec;
namespace log = platform::log;

constexpr std::string_view kBlockEncodeTarget = "sorv_internal::oplog::change_store::block_encode";
// Only sizes the initial reservation of the header buffer; a longer header simply makes it grow.
constexpr std::size_t kHeaderBytesPerChange = 15;

// Null for content that is not a tree op and for a tree delete, which has no position. The pointer
// borrows from the op and is valid only as long as the op is.
const FractionalIndex* tree_position(const Op& op) {
  const TreeOp* tree = op.content.tree();
  if (tree == nullptr) return nullptr;
  if (const auto* c = std::get_if<TreeOp::Create>(&tree->action)) return &c->position;
  if (const auto* m = std::get_if<TreeOp::Move>(&tree->action)) return &m->position;
  return nullptr;
}

// The columns are told apart by their order alone: container, prop, value type, length. Reordering
// them changes the format.
Bytes encode_op_table(const std::vector<OpRow>& rows) {
  DeltaRleEncoder container, prop;
  RleEncoder<std::uint8_t> value_type;
  RleEncoder<std::uint32_t> len;
  for (const OpRow& r : rows) {
    container.push(r.container);
    prop.push(r.prop);
    value_type.push(r.value_type);
    len.push(r.len);
  }
  return encode_table({std::move(container).finish(), std::move(prop).finish(), std::move(value_type).finish(),
                       std::move(len).finish()});
}

// Without deletes the section is zero bytes long, not a table of three empty columns.
Bytes encode_delete_table(const std::vector<DeleteRow>& rows) {
  if (rows.empty()) return {};
  DeltaRleEncoder peer, counter, len;
  for (const DeleteRow& r : rows) {
    peer.push(r.peer_idx);
    counter.push(r.counter);
    len.push(r.signed_len);
  }
  return encode_table({std::move(peer).finish(), std::move(counter).finish(), std::move(len).finish()});
}

// Counter arithmetic of the leading numbers is 32-bit and wraps.
std::uint32_t change_len32(const Change& c) {
  // The length runs from the first op's counter to the end of the last op, so it relies on the ops
  // being contiguous. Ops at 10 (length 3) and 13 (length 2) give 13 + 2 - 10 = 5.
  if (c.ops.empty()) return 0;
  const Op& last = c.ops.back();
  return wrapping_sub(wrapping_add(static_cast<std::uint32_t>(last.counter), operation_atom_length(last.content)),
                      static_cast<std::uint32_t>(c.ops.front().counter));
}

}  // namespace

Bytes encode_change_block(std::span<const Change> changes, const SharedArena& arena) {
  // Must precede the next line, because front() on an empty span is undefined.
  fault_unless(!changes.empty(), "Empty block");
  const PeerID block_peer = changes.front().id.peer;

  PeerRegister peers;
  KeyRegister keys;
  StringRegister positions;
  ContainerRegister containers;
  // Registered before any other peer so that it gets index 0: decode_block_meta takes peers[0] as
  // the block's own peer.
  peers.register_peer(block_peer);

  // Positions are indexed by their sorted rank.
  std::set<FractionalIndex> sorted_positions;
  // A separate pass over the ops, because write_tree only looks positions up and faults on one it
  // cannot find. The set also drops duplicates: positions B, A, B become A = 0 and B = 1.
  for (const Change& change : changes) {
    for (const Op& op : change.ops) {
      if (const FractionalIndex* p = tree_position(op)) sorted_positions.insert(*p);
    }
  }
  for (const FractionalIndex& p : sorted_positions) positions.register_string(p);

  Bytes values;
  std::vector<OpRow> op_rows;
  std::vector<DeleteRow> delete_rows;
  // The op writers work through ctx: payloads are appended to values, list deletes to delete_rows,
  // and peers and keys are registered as they are met.
  OpRowContext ctx{arena, peers, keys, positions, values, delete_rows};
  // Runs of ops on one container are the rule (typing): its id is looked up
  // and registered once per run.
  std::optional<ContainerIdx> run_container;
  // These two starting values are never used: run_container begins empty, which differs from any
  // container, so the first op fills all three.
  std::uint32_t run_index = 0;
  ContainerType run_type = ContainerType::kMap;
  for (const Change& change : changes) {
    for (const Op& op : change.ops) {
      if (run_container != op.container) {
        const std::optional<ContainerID> id = arena.idx_to_id(op.container);
        fault_unless(id.has_value(), "op container is not registered in the arena");
        run_container = op.container;
        run_index = static_cast<std::uint32_t>(containers.register_value(*id));
        run_type = id->container_type();
      }
      OpRow row;
      row.container = run_index;
      // Called before the value is written, since it registers a map op's key and so numbers it
      // ahead of keys registered for the value. Swapping the two calls can change the key indexes.
      row.prop = operation_prop(op.content, ctx);
      row.value_type = write_operation_value(op.content, run_type, ctx);
      row.len = operation_atom_length(op.content);
      op_rows.push_back(row);
    }
  }

  std::vector<ContainerEntry> container_rows;
  container_rows.reserve(containers.size());
  // Op rows refer to containers by register index, so the entries keep the register's order. The
  // loop runs after the ops because only then are all containers known, and it can still add keys
  // and peers.
  for (const ContainerID& id : containers.items()) {
    ContainerEntry e;
    e.kind = id.container_type().to_wire_code();
    // A root container is identified by its name, stored as a key index; any other by the peer and
    // counter of its id. Both cases share name_or_counter, and is_root tells which one applies.
    if (id.is_root()) {
      e.is_root = true;
      e.name_or_counter = static_cast<std::int32_t>(keys.register_key(id.name()));
    } else {
      e.peer_idx = peers.register_peer(id.peer());
      e.name_or_counter = id.counter();
    }
    container_rows.push_back(e);
  }

  // The container names above were the last keys to be registered. A key added after this line
  // would have an index but no entry in the section.
  const Bytes key_bytes = encode_key_arena(keys.items());
  Bytes position_bytes;
  if (positions.size() > 0) {
    std::vector<ByteView> views;
    views.reserve(positions.size());
    for (const FractionalIndex& p : positions.items()) views.push_back(p.bytes());
    position_bytes = encode_position_arena(views);
  }
  const Bytes ops_bytes = encode_op_table(op_rows);
  const Bytes delete_bytes = encode_delete_table(delete_rows);

  const std::size_t n = changes.size();
  Bytes change_lens;
  DeltaOfDeltaEncoder lamports, timestamps, dep_counters;
  RleEncoder<std::uint32_t> msg_lens, dep_peers;
  RleEncoder<std::uint64_t> dep_counts;
  BoolRleEncoder self_deps;
  std::string messages;
  for (std::size_t i = 0; i < n; ++i) {
    const Change& c = changes[i];
    // The last change's length and Lamport are left out because the reader derives them from the
    // block totals. For lengths 3, 2 and 4 only 3 and 2 are written, and the total of 9 yields the
    // 4.
    if (i + 1 < n) {
      codec::write_uleb128(change_lens, change_len32(c));
      lamports.push(c.lamport);
    }
    timestamps.push(c.timestamp);
    // A missing message and an empty one both give length 0, so the two look the same in the
    // block.
    const std::size_t msg_len = c.commit_msg ? c.commit_msg->size() : 0;
    msg_lens.push(static_cast<std::uint32_t>(msg_len));
    if (c.commit_msg) messages += *c.commit_msg;
    bool self = false;
    std::uint64_t others = 0;
    for (const ID& dep : c.deps.ids()) {
      // A dependency on the block's own peer shrinks to one flag without its counter. The reader
      // rebuilds it as the counter before the change, so a change starting at 12 depends on 11.
      if (dep.peer == block_peer) {
        self = true;
        continue;
      }
      // Dependencies of all changes share these two columns, and dep_counts says how many belong
      // to each. This is also the last place where peers are registered.
      dep_peers.push(static_cast<std::uint32_t>(peers.register_peer(dep.peer)));
      dep_counters.push(dep.counter);
      ++others;
    }
    self_deps.push(self);
    dep_counts.push(others);
  }

  Bytes header;
  header.reserve(kHeaderBytesPerChange * n);
  // Written only now that the dependencies have been walked; an earlier peer table would lack the
  // peers that appear only there.
  codec::write_uleb128(header, peers.size());
  for (PeerID p : peers.items()) {
    // Lowest byte first, eight bytes per peer; decode_block_meta reads them back in that order.
    for (int b = 0; b < 8; ++b) header.push_back(static_cast<std::uint8_t>(p >> (8 * b)));
  }
  const auto append = [&header](const Bytes& part) { header.insert(header.end(), part.begin(), part.end()); };
  // The columns follow each other without separators, in the order decode_block_meta consumes
  // them. The reader knows how much to take from the number of changes and the sum of dep_counts.
  append(change_lens);
  append(std::move(self_deps).finish());
  append(std::move(dep_counts).finish());
  append(std::move(dep_peers).finish());
  append(std::move(dep_counters).finish());
  append(std::move(lamports).finish());

  const Bytes timestamp_bytes = std::move(timestamps).finish();
  const Bytes msg_len_bytes = std::move(msg_lens).finish();
  Bytes change_meta;
  change_meta.reserve(timestamp_bytes.size() + msg_len_bytes.size() + messages.size());
  change_meta.insert(change_meta.end(), timestamp_bytes.begin(), timestamp_bytes.end());
  change_meta.insert(change_meta.end(), msg_len_bytes.begin(), msg_len_bytes.end());
  // The messages are joined without separators and can be cut apart only by the lengths written
  // before them: "ab", none and "cde" become lengths 2, 0, 3 and the text "abcde".
  change_meta.insert(change_meta.end(), messages.begin(), messages.end());

  const Bytes cids = encode_container_arena(container_rows);

  const Change& first = changes.front();
  const Change& last = changes.back();
  EncodedBlock block;
  block.counter_start = static_cast<std::uint32_t>(first.id.counter);
  // Distance from the first change's start to the last one's, plus the last one's length: starts
  // 10 and 20 with a last length of 5 give 15. The Lamport length below is built the same way.
  block.counter_len = wrapping_add(wrapping_sub(static_cast<std::uint32_t>(last.id.counter), block.counter_start),
                                   change_len32(last));
  block.lamport_start = first.lamport;
  block.lamport_len = wrapping_add(wrapping_sub(last.lamport, block.lamport_start), change_len32(last));
  block.n_changes = static_cast<std::uint32_t>(n);
  block.header = header;
  block.change_meta = change_meta;
  block.cids = cids;
  block.keys = key_bytes;
  block.positions = position_bytes;
  block.ops = ops_bytes;
  block.delete_id_starts = delete_bytes;
  block.values = values;

  // The check keeps the messages from being formatted when logging is off.
  if (log::enabled()) {
    log::info(kBlockEncodeTarget, "Diagnosing EncodedBlock:");
    log::info(kBlockEncodeTarget, fmt::format("  header {} bytes", header.size()));
    log::info(kBlockEncodeTarget, fmt::format("  change_meta {} bytes", change_meta.size()));
    log::info(kBlockEncodeTarget, fmt::format("  cids: {} bytes", cids.size()));
    log::info(kBlockEncodeTarget, fmt::format("  keys: {} bytes", key_bytes.size()));
    log::info(kBlockEncodeTarget, fmt::format("  positions: {} bytes", position_bytes.size()));
    log::info(kBlockEncodeTarget, fmt::format("  ops: {} bytes", ops_bytes.size()));
    log::info(kBlockEncodeTarget, fmt::format("  delete_id_starts: {} bytes", delete_bytes.size()));
    log::info(kBlockEncodeTarget, fmt::format("  values: {} bytes", values.size()));
  }
  return write_encoded_block(block);
}

}  // namespace velkor::docengine
