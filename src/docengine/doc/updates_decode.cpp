/*
 * Turns the body of an export blob into a list of changes ordered by Lamport, picking the reader
 * by the blob's mode. An updates body is a run of length-prefixed blocks, each decoded against the
 * op log's arena and trimmed to what the log's version vector lacks. A snapshot body is loaded
 * into a temporary change store that shares the same arena, and its changes are copied out
 * untrimmed.
 */
#include "docengine/doc/updates_decode.h"

#include <algorithm>
#include <memory>

#include "docengine/change_store/change_store.h"
#include "docengine/dag/op_log.h"
#include "docengine/encoding/block_decode.h"
#include "platform/codec/leb128.h"

namespace velkor::docengine {
namespace {

void sort_by_lamport(std::vector<Change>& changes) {
  // Stable, so changes of equal Lamport keep their decoding order.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.lamport < b.lamport; });
}

// Keeps what starts at or after `known_end`, cutting a change that straddles it.
void append_unknown_part(std::vector<Change>& blocks_changes, Counter known_end, std::vector<Change>& out) {
  // With known_end 10, a change over 12 to 14 moves whole, one over 8 to 12 is sliced from offset
  // 2 and keeps 10 to 12, and one ending at 9 is dropped.
  for (Change& change : blocks_changes) {
    if (change.id.counter >= known_end) {
      out.push_back(std::move(change));
    } else if (change.ctr_end() > known_end) {
      out.push_back(change.slice(static_cast<std::uint64_t>(known_end - change.id.counter), change.atom_len()));
    }
  }
}

}  // namespace

std::expected<std::vector<Change>, SorvError> decode_updates(const OpLog& oplog, ByteView body) {
  std::vector<Change> out;
  const VersionVector& known = oplog.dag().vv();
  const std::size_t total = body.size();
  while (!body.empty()) {
    auto len = platform::codec::read_uleb128_u64(body);
    if (!len) return std::unexpected(SorvError::decode_error("decode_updates: invalid block length"));
    const std::uint64_t offset = total - body.size();
    if (*len > UINT64_MAX - offset) return std::unexpected(SorvError::decode_error("decode_updates: block length overflow"));
    if (*len > body.size()) {
      return std::unexpected(SorvError::decode_error("decode_updates: truncated block payload"));
    }
    const ByteView block = body.subspan(0, static_cast<std::size_t>(*len));
    body = body.subspan(static_cast<std::size_t>(*len));
    auto changes = decode_change_block(ChangeBlockBytes(Bytes(block.begin(), block.end())), *oplog.arena());
    if (!changes) return std::unexpected(changes.error());
    // The front() call below needs at least one change.
    if (changes->empty()) continue;
    // The first change's peer serves the whole block, since decode_change_block gives each change
    // the header's peer.
    append_unknown_part(*changes, known.get(changes->front().peer()), out);
  }
  sort_by_lamport(out);
  return out;
}

std::expected<std::vector<Change>, SorvError> decode_oplog(const OpLog& oplog, const ParsedBlobHeader& header) {
  switch (header.mode) {
    case EncodeMode::OutdatedRle:
    case EncodeMode::OutdatedSnapshot:
      return std::unexpected(SorvError(SorvError::Kind::ImportUnsupportedEncodingMode));
    case EncodeMode::FastSnapshot: {
      ByteView body = header.body;
      if (body.size() < 4) return std::unexpected(SorvError::decode_error("decode_oplog: missing length prefix"));
      // Little-endian length: bytes 5, 1, 0, 0 give 261. Held in 64 bits, so adding 4 below cannot
      // wrap.
      const std::uint64_t n = static_cast<std::uint64_t>(body[0]) | (static_cast<std::uint64_t>(body[1]) << 8) |
                              (static_cast<std::uint64_t>(body[2]) << 16) | (static_cast<std::uint64_t>(body[3]) << 24);
      if (body.size() < n + 4) return std::unexpected(SorvError::decode_error("decode_oplog: invalid oplog length"));
      ChangeStore scratch(oplog.arena(), oplog.change_store().merge_interval());
      auto imported = scratch.import_all(BytesSlice::copy_from(body.subspan(4, static_cast<std::size_t>(n))));
      if (!imported) return std::unexpected(imported.error());
      std::vector<Change> out;
      scratch.visit_all_changes([&](const Change& change) { out.push_back(change); });
      sort_by_lamport(out);
      return out;
    }
    case EncodeMode::FastUpdates:
      return decode_updates(oplog, header.body);
    case EncodeMode::Auto:
      // Auto names no concrete format, so it falls out to the error below.
      break;
  }
  return std::unexpected(SorvError::decode_error("Invalid import mode `Auto` in encoded blob"));
}

}  // namespace velkor::docengine
