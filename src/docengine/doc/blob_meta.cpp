// Reading what a blob holds without importing it: the header, then the op
// log section (snapshots) or the change blocks (updates) decoded into a
// scratch document that is dropped afterwards.
#include <limits>

#include "docengine/doc/export_blob.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/updates_decode.h"

namespace velkor::docengine {

namespace {

// The oplog section of a snapshot body whose three sections add up exactly.
std::optional<ByteView> framed_oplog_section(ByteView body) {
  // Reads a 32-bit little-endian length, widened to 64 bits: bytes 16, 1, 0, 0 give 16 + 256 =
  // 272. It indexes four bytes unchecked, so each call below comes after a test that they are
  // there.
  const auto read_len = [](ByteView at) {
    return static_cast<std::uint64_t>(at[0]) | (static_cast<std::uint64_t>(at[1]) << 8) |
           (static_cast<std::uint64_t>(at[2]) << 16) | (static_cast<std::uint64_t>(at[3]) << 24);
  };
  if (body.size() < 4) return std::nullopt;
  const std::uint64_t l1 = read_len(body);
  // The first test must pass before the second subtraction, which would wrap otherwise. With l1 =
  // 10 the body needs at least 4 + 10 + 4 = 18 bytes, the last four being the next section's
  // length.
  if (body.size() - 4 < l1 || body.size() - 4 - l1 < 4) return std::nullopt;
  const ByteView oplog = body.subspan(4, static_cast<std::size_t>(l1));
  ByteView rest = body.subspan(static_cast<std::size_t>(4 + l1));
  const std::uint64_t l2 = read_len(rest);
  if (rest.size() - 4 < l2 || rest.size() - 4 - l2 < 4) return std::nullopt;
  rest = rest.subspan(static_cast<std::size_t>(4 + l2));
  // The last section must end exactly where the body ends: surplus bytes are refused just like
  // missing ones.
  if (read_len(rest) != rest.size() - 4) return std::nullopt;
  return oplog;
}

}  // namespace

std::expected<BlobMetadata, SorvError> SorvDoc::decode_import_blob_meta(ByteView blob, bool check_checksum) {
  auto header = parse_export_header(blob, check_checksum);
  if (!header) return std::unexpected(header.error());
  if (header->mode == EncodeMode::OutdatedRle || header->mode == EncodeMode::OutdatedSnapshot) {
    return std::unexpected(SorvError(SorvError::Kind::ImportUnsupportedEncodingMode));
  }
  const SorvDoc scratch;
  // Declared after `scratch`, so the guard is destroyed first and the op log is unlocked by the
  // time the scratch document is released.
  auto oplog_guard = scratch.block_->oplog.lock();
  OpLog& oplog = **oplog_guard;
  BlobMetadata meta;
  if (header->mode == EncodeMode::FastSnapshot) {
    const std::optional<ByteView> section = framed_oplog_section(header->body);
    if (!section) return std::unexpected(SorvError(SorvError::Kind::DecodeDataCorruptionError));
    if (auto loaded = oplog.set_version_from_snapshot(BytesSlice::copy_from(*section)); !loaded) {
      return std::unexpected(loaded.error());
    }
    const SorvDag& dag = oplog.dag();
    const ChangeStore& store = oplog.change_store();
    meta.last_timestamp = store.latest_known_timestamp_of(dag.frontiers());
    meta.start_frontiers = dag.shallow_root_frontiers();
    meta.first_timestamp = store.latest_known_timestamp_of(meta.start_frontiers);
    auto count = store.change_num();
    if (!count) return std::unexpected(count.error());
    meta.change_count = static_cast<std::uint32_t>(*count);
    meta.start_vv = dag.shallow_root_vv().to_vv();
    meta.end_vv = dag.vv();
    const ByteView body = header->body;
    const std::uint64_t l1 = section->size();
    const std::size_t root_len_at = static_cast<std::size_t>(4 + l1);
    // These four bytes are read without a bounds test because framed_oplog_section already checked
    // the same body.
    const std::uint64_t l2 = static_cast<std::uint64_t>(body[root_len_at]) |
                             (static_cast<std::uint64_t>(body[root_len_at + 1]) << 8) |
                             (static_cast<std::uint64_t>(body[root_len_at + 2]) << 16) |
                             (static_cast<std::uint64_t>(body[root_len_at + 3]) << 24);
    // True when the third section is not empty. With l1 = 10, l2 = 6 and a body of 28 bytes the
    // sum is 14 + 4 + 6 + 4 = 28, so nothing is left and the mode is Snapshot. The framing check
    // keeps this unsigned subtraction from wrapping.
    const bool has_root = body.size() - (root_len_at + 4 + l2 + 4) > 0;
    meta.mode = has_root ? BlobMode::ShallowSnapshot : BlobMode::Snapshot;
    return meta;
  }
  auto changes = decode_updates(oplog, header->body);
  if (!changes) return std::unexpected(changes.error());
  meta.mode = BlobMode::Updates;
  meta.change_count = static_cast<std::uint32_t>(changes->size());
  if (changes->empty()) return meta;
  std::unordered_map<PeerID, Counter> starts;
  // Collects per peer the lowest start and the highest exclusive end: changes covering counters 3
  // to 5 and 5 to 9 give start 3 and end 9, in whichever order they come.
  for (const Change& change : *changes) {
    auto [start, inserted] = starts.try_emplace(change.peer(), change.id.counter);
    if (!inserted && change.id.counter < start->second) start->second = change.id.counter;
    if (meta.end_vv.get(change.peer()) < change.ctr_end()) meta.end_vv.insert(change.peer(), change.ctr_end());
  }
  for (const auto& [peer, start] : starts) meta.start_vv.insert(peer, start);
  for (const Change& change : *changes) {
    for (const ID& dep : change.deps.sorted_ids()) {
      const auto start = starts.find(dep.peer);
      // Keeps just the dependencies that lie before the blob's own ops. If the blob starts at
      // counter 3 for a peer, a dependency on that peer's counter 2 is kept and one on counter 4
      // is not.
      if (start == starts.end() || start->second > dep.counter) meta.start_frontiers.push(dep);
    }
  }
  meta.first_timestamp = changes->front().timestamp;
  meta.last_timestamp = changes->back().timestamp;
  return meta;
}

}  // namespace velkor::docengine
