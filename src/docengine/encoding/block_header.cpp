/*
 * Reads and writes the outer frame of a change block and decodes its header section into a
 * BlockHeader. parse_encoded_block splits the bytes into views, and decode_block_meta walks the
 * header view from front to back, each column starting where the previous one ended.
 * ChangeBlockBytes keeps the decoded header, and BlockHeader in turn keeps the key and container
 * tables, each filled under its owner's mutex on first use. Containers need the keys, so cids()
 * obtains those first. Failures come back as SorvError values and are not cached, so a later call
 * decodes again.
 */
#include "docengine/encoding/block_header.h"

#include <algorithm>

#include "docengine/columnar/bool_rle.h"
#include "docengine/columnar/delta_of_delta.h"
#include "docengine/columnar/rle.h"
#include "docengine/encoding/block_arena.h"
#include "platform/codec/leb128.h"

namespace velkor::docengine {
namespace {

namespace codec = platform::codec;

// Peer tables of this many entries cannot be addressed in bytes.
constexpr std::uint64_t kPeerCountLimit = std::uint64_t{1} << 61;

// Puts a colon after the prefix, unlike varint_error and field_error below, which join their text
// with a space only.
std::unexpected<SorvError> block_error(std::string_view what) {
  return std::unexpected(SorvError::decode_error("Decode block error: " + std::string(what)));
}

// Any kind other than UnexpectedEnd is reported as a number that is too large.
std::string varint_reader_text(const codec::CodecError& e) {
  return e.kind == codec::CodecError::Kind::UnexpectedEnd ? "failed to fill whole buffer"
                                                           : "The number being read is larger than can be represented";
}

std::unexpected<SorvError> varint_error(const codec::CodecError& e) {
  return std::unexpected(SorvError::decode_error("Decode block error " + varint_reader_text(e)));
}

std::unexpected<SorvError> field_error(const ColumnarError& e) {
  return std::unexpected(SorvError::decode_error("Decode block error " + serialize_error_text(e.serialize_kind())));
}

}  // namespace

// The returned views point into the caller's bytes, which must outlive them.
std::expected<EncodedBlock, SorvError> parse_encoded_block(ByteView bytes) {
  EncodedBlock b;
  // Fields have no tags, so this order and that of the sections below must match
  // write_encoded_block exactly.
  for (std::uint32_t* field : {&b.counter_start, &b.counter_len, &b.lamport_start, &b.lamport_len, &b.n_changes}) {
    auto v = read_u32(bytes);
    if (!v) return field_error(v.error());
    *field = *v;
  }
  for (ByteView* section :
       {&b.header, &b.change_meta, &b.cids, &b.keys, &b.positions, &b.ops, &b.delete_id_starts, &b.values}) {
    auto v = read_byte_string(bytes);
    if (!v) return field_error(v.error());
    *section = *v;
  }
  return b;
}

Bytes write_encoded_block(const EncodedBlock& b) {
  Bytes out;
  for (std::uint32_t v : {b.counter_start, b.counter_len, b.lamport_start, b.lamport_len, b.n_changes}) {
    codec::write_uleb128(out, v);
  }
  for (ByteView section : {b.header, b.change_meta, b.cids, b.keys, b.positions, b.ops, b.delete_id_starts, b.values}) {
    write_byte_string(out, section);
  }
  return out;
}

// Consumes the header section through `in`, so the steps cannot be reordered. Values the section
// leaves out, the last change's length and Lamport, are worked out from the block's leading
// numbers.
std::expected<std::shared_ptr<BlockHeader>, SorvError> decode_block_meta(const EncodedBlock& block) {
  const std::size_t n = block.n_changes;
  // Later steps rely on at least one change: with n = 0, the n - 1 in the Lamport step would wrap
  // to a huge count.
  if (n == 0) return block_error("empty change block");
  ByteView in = block.header;

  auto peer_count = codec::read_uleb128_u64(in);
  if (!peer_count) return varint_error(peer_count.error());
  // Keeps 8 * *peer_count within 64 bits. A count of 1 << 61 would make the product wrap to 0 and
  // pass the size check on the next line.
  if (*peer_count >= kPeerCountLimit) return block_error("peer length overflow");
  // Ensures that peers[0] exists and that the table lies within the input, which also bounds the
  // reservation below.
  if (*peer_count == 0 || in.size() < 8 * *peer_count) return block_error("invalid peer table");
  // BlockHeader contains a mutex and so can be neither copied nor moved; it is created on the heap
  // and filled in place.
  auto header = std::make_shared<BlockHeader>();
  header->peers.reserve(static_cast<std::size_t>(*peer_count));
  for (std::uint64_t i = 0; i < *peer_count; ++i) {
    std::uint64_t peer = 0;
    // The lowest byte comes first, so the loop starts at the highest: bytes 01 02 followed by six
    // zeros give 0x0201.
    for (int b = 7; b >= 0; --b) peer = (peer << 8) | in[static_cast<std::size_t>(b)];
    header->peers.push_back(peer);
    in = in.subspan(8);
  }
  header->peer = header->peers[0];

  // Every stored length takes at least one byte, which bounds n by the input.
  std::vector<Counter> lens;
  Counter sum = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    auto len = codec::read_uleb128_u64(in);
    if (!len) return varint_error(len.error());
    const auto c = static_cast<Counter>(static_cast<std::uint32_t>(*len));
    // Signed overflow is undefined, so the sum is checked at each step and not afterwards.
    if (__builtin_add_overflow(sum, c, &sum)) return block_error("counter length overflow");
    lens.push_back(c);
  }
  Counter last_len = 0;
  // The last length is what the stored ones leave of counter_len: a total of 9 with stored lengths
  // 3 and 2 gives 4.
  if (__builtin_sub_overflow(static_cast<Counter>(block.counter_len), sum, &last_len)) {
    return block_error("invalid counter length");
  }
  lens.push_back(last_len);

  auto self_deps = decode_bool_rle_n(in, n);
  if (!self_deps) return block_error("invalid deps");
  auto dep_counts = decode_rle_n<std::uint64_t>(in, n);
  if (!dep_counts) return block_error("invalid deps");
  // The peer and counter columns hold the dependencies of all changes together, so their size is
  // the sum of the counts.
  std::uint64_t total_deps = 0;
  for (std::uint64_t c : *dep_counts) {
    if (__builtin_add_overflow(total_deps, c, &total_deps)) return block_error("invalid deps");
  }
  // Each dependency counter needs at least one bit of the bytes that remain.
  if (total_deps > 8 * static_cast<std::uint64_t>(in.size()) + 1) return block_error("invalid deps");
  auto dep_peers = decode_rle_n<std::uint64_t>(in, total_deps);
  if (!dep_peers) return block_error("invalid deps");
  // This decoder works on its own position; `in` has to be moved to remaining() afterwards so that
  // the Lamport column is found.
  auto counter_decoder = DeltaOfDeltaDecoder::make(in);
  if (!counter_decoder) return block_error("invalid deps");
  auto dep_counters = counter_decoder->decode_n<std::uint32_t>(total_deps);
  if (!dep_counters) return block_error("invalid deps");
  in = counter_decoder->remaining();

  header->counter_start = static_cast<Counter>(block.counter_start);
  header->counters.reserve(n + 1);
  header->deps.reserve(n);
  // Holds the first counter of change i during the loop and advances by that change's length.
  // Starting at 10 with lengths 3, 2 and 4, counters becomes 10, 13, 15, and the end value 19 is
  // added below.
  Counter c = header->counter_start;
  std::size_t next_dep = 0;
  for (std::size_t i = 0; i < n; ++i) {
    header->counters.push_back(c);
    std::vector<ID> deps;
    if ((*self_deps)[i]) {
      // There is no counter before INT32_MIN, and c - 1 would overflow.
      if (c == INT32_MIN) return block_error("invalid self dependency");
      deps.push_back(ID{header->peer, c - 1});
    }
    // next_dep is not reset per change, since each change takes its share of the common columns
    // from where the previous one stopped.
    for (std::uint64_t k = 0; k < (*dep_counts)[i]; ++k, ++next_dep) {
      if (next_dep >= dep_peers->size() || next_dep >= dep_counters->size()) return block_error("invalid deps");
      const std::uint64_t peer_idx = (*dep_peers)[next_dep];
      // The index comes from the input and must be checked before it is used on the peer table.
      if (peer_idx >= header->peers.size()) return block_error("invalid peer index");
      const ID dep{header->peers[static_cast<std::size_t>(peer_idx)], static_cast<Counter>((*dep_counters)[next_dep])};
      // A change cannot depend on itself or on a later op of its own peer:
      // such a dependency would make the history a cycle.
      if (dep.peer == header->peer && dep.counter >= c) return block_error("invalid deps");
      deps.push_back(dep);
    }
    header->deps.push_back(Frontiers::from_ids(deps));
    if (__builtin_add_overflow(c, lens[i], &c)) return block_error("counter overflow");
  }
  Counter end = 0;
  // Equals c after the loop, because the last length was derived from counter_len. With this
  // entry, change i covers counters[i] up to, but not including, counters[i + 1].
  if (__builtin_add_overflow(header->counter_start, static_cast<Counter>(block.counter_len), &end)) {
    return block_error("counter overflow");
  }
  header->counters.push_back(end);

  auto lamport_decoder = DeltaOfDeltaDecoder::make(in);
  if (!lamport_decoder) return block_error("invalid lamport");
  // One value fewer than there are changes, matching the encoder. The last Lamport is the block's
  // Lamport end minus the last change's length: start 100, length 12 and a last change of 4 give
  // 108.
  auto lamports = lamport_decoder->decode_n<std::uint32_t>(n - 1);
  if (!lamports) return block_error("invalid lamport");
  Lamport lamport_end = 0;
  if (__builtin_add_overflow(block.lamport_start, block.lamport_len, &lamport_end)) return block_error("invalid lamport");
  const auto last_lamport_len = static_cast<Lamport>(lens.back());
  // The subtraction below is unsigned and would wrap if the last change were longer than the end
  // value.
  if (last_lamport_len > lamport_end) return block_error("invalid lamport");
  header->lamports = std::move(*lamports);
  header->lamports.push_back(lamport_end - last_lamport_len);
  header->n_changes = n;
  return header;
}

std::expected<std::shared_ptr<BlockHeader>, SorvError> decode_header_checked(ByteView bytes) {
  auto block = parse_encoded_block(bytes);
  if (!block) return std::unexpected(block.error());
  return decode_block_meta(*block);
}

// The lock is held during decoding, so concurrent first callers decode once. Once the slot is
// filled the argument is ignored, so callers must pass the section of the block this header came
// from.
std::expected<std::shared_ptr<const std::vector<InternalString>>, SorvError> BlockHeader::keys(
    ByteView keys_section) const {
  std::lock_guard lock(mutex_);
  if (!keys_) {
    auto keys = decode_key_arena(keys_section);
    if (!keys) return std::unexpected(keys.error());
    keys_ = std::make_shared<const std::vector<InternalString>>(std::move(*keys));
  }
  return keys_;
}

std::expected<std::shared_ptr<const std::vector<ContainerID>>, SorvError> BlockHeader::cids(
    ByteView cids_section, ByteView keys_section) const {
  // Runs before the lock is taken, because keys() locks the same mutex_, which is not recursive.
  // Another thread may fill cids_ in between, hence the test under the lock.
  auto keys = this->keys(keys_section);
  if (!keys) return std::unexpected(keys.error());
  std::lock_guard lock(mutex_);
  if (!cids_) {
    auto cids = decode_container_arena(cids_section, peers, **keys);
    if (!cids) return std::unexpected(cids.error());
    cids_ = std::make_shared<const std::vector<ContainerID>>(std::move(*cids));
  }
  return cids_;
}

// Slots are never cleared, so true stays true, while false may be outdated by the time the caller
// looks at it.
bool BlockHeader::has_keys() const {
  std::lock_guard lock(mutex_);
  return keys_ != nullptr;
}

bool BlockHeader::has_cids() const {
  std::lock_guard lock(mutex_);
  return cids_ != nullptr;
}

// Decodes while holding the lock, so concurrent callers wait and then share one header.
std::expected<std::shared_ptr<const BlockHeader>, SorvError> ChangeBlockBytes::header() const {
  std::lock_guard lock(mutex_);
  if (!header_) {
    auto header = decode_header_checked(bytes_);
    if (!header) return std::unexpected(header.error());
    header_ = std::move(*header);
  }
  return header_;
}

// Null if header() has not yet succeeded; never starts a decode itself.
std::shared_ptr<const BlockHeader> ChangeBlockBytes::decoded_header() const {
  std::lock_guard lock(mutex_);
  return header_;
}

// A header passed in must belong to the same bytes, since its tables are filled from their
// sections.
std::expected<std::shared_ptr<const BlockHeader>, SorvError> decode_changes_block_header(
    ByteView bytes, std::shared_ptr<const BlockHeader> header) {
  if (!header) {
    auto decoded = decode_header_checked(bytes);
    if (!decoded) return std::unexpected(decoded.error());
    header = std::move(*decoded);
  }
  auto block = parse_encoded_block(bytes);
  if (!block) return std::unexpected(block.error());
  // Fills the key table as well, because cids() calls keys(). The slots are mutable, so everyone
  // sharing this header sees them filled.
  auto cids = header->cids(block->cids, block->keys);
  if (!cids) return std::unexpected(cids.error());
  return header;
}

// At least 1 on success, because decode_block_meta refuses a block without changes.
std::expected<std::size_t, SorvError> ChangeBlockBytes::change_count() const {
  auto h = header();
  if (!h) return std::unexpected(h.error());
  return (*h)->n_changes;
}

// Input that stops early gives "Failed to read counter start: failed to fill whole buffer"; the
// three functions below differ only in the field they name.
SorvError counter_start_read_error(const codec::CodecError& error) {
  return SorvError::decode_error("Failed to read counter start: " + varint_reader_text(error));
}

SorvError counter_length_read_error(const codec::CodecError& error) {
  return SorvError::decode_error("Failed to read counter length: " + varint_reader_text(error));
}

SorvError lamport_start_read_error(const codec::CodecError& error) {
  return SorvError::decode_error("Failed to read lamport start: " + varint_reader_text(error));
}

SorvError lamport_length_read_error(const codec::CodecError& error) {
  return SorvError::decode_error("Failed to read lamport length: " + varint_reader_text(error));
}

}  // namespace velkor::docengine
