// A change block's thirteen fields, its decoded header (peers, counters,
// Lamports, dependencies) and the byte holder that decodes the header once.
// BlockHeader and ChangeBlockBytes are thread-safe (their slots fill under a mutex).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "docengine/common/container_id.h"
#include "docengine/common/internal_string.h"
#include "docengine/common/sorv_error.h"
#include "docengine/version/frontiers.h"
#include "platform/base/bytes.h"
#include "platform/codec/codec_error.h"

namespace velkor::docengine {

// Views into the block bytes.
struct EncodedBlock {
  std::uint32_t counter_start = 0;
  std::uint32_t counter_len = 0;
  std::uint32_t lamport_start = 0;
  std::uint32_t lamport_len = 0;
  std::uint32_t n_changes = 0;
  ByteView header;
  ByteView change_meta;
  ByteView cids;
  ByteView keys;
  ByteView positions;
  ByteView ops;
  ByteView delete_id_starts;
  ByteView values;
};

// Parses the thirteen fields; bytes after `values` are ignored. Errors are
// DecodeError "Decode block error " followed by the serializer's text.
std::expected<EncodedBlock, SorvError> parse_encoded_block(ByteView bytes);
// The five leading numbers, then each section as a varint length and bytes.
Bytes write_encoded_block(const EncodedBlock& block);

class BlockHeader {
 public:
  PeerID peer = 0;
  std::vector<PeerID> peers;
  std::vector<Counter> counters;  // first counter of each change, then the end counter
  std::vector<Lamport> lamports;
  std::vector<Frontiers> deps;
  std::size_t n_changes = 0;
  Counter counter_start = 0;

  // The key and container arenas, decoded from the block's sections on
  // first use; a failed decode leaves the slot empty.
  std::expected<std::shared_ptr<const std::vector<InternalString>>, SorvError> keys(ByteView keys_section) const;
  std::expected<std::shared_ptr<const std::vector<ContainerID>>, SorvError> cids(ByteView cids_section,
                                                                                  ByteView keys_section) const;
  bool has_keys() const;
  bool has_cids() const;

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const std::vector<InternalString>> keys_;
  mutable std::shared_ptr<const std::vector<ContainerID>> cids_;
};

// Decodes the `header` section (the arena slots stay empty).
std::expected<std::shared_ptr<BlockHeader>, SorvError> decode_block_meta(const EncodedBlock& block);
// `ChangeBlock::decode_header_checked`: parses the fields, then decode_block_meta.
std::expected<std::shared_ptr<BlockHeader>, SorvError> decode_header_checked(ByteView bytes);

// An encoded block and its header, decoded at most once and shared.
class ChangeBlockBytes {
 public:
  explicit ChangeBlockBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
  ChangeBlockBytes(const ChangeBlockBytes&) = delete;
  ChangeBlockBytes& operator=(const ChangeBlockBytes&) = delete;

  ByteView bytes() const { return bytes_; }
  std::expected<std::shared_ptr<const BlockHeader>, SorvError> header() const;
  // The header when it has been decoded.
  std::shared_ptr<const BlockHeader> decoded_header() const;
  // The number of changes, from the header (decoded on first use).
  std::expected<std::size_t, SorvError> change_count() const;

 private:
  Bytes bytes_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const BlockHeader> header_;
};

// The header (`header` when given, else decoded) with its key and
// container arenas filled; reads no op.
std::expected<std::shared_ptr<const BlockHeader>, SorvError> decode_changes_block_header(
    ByteView bytes, std::shared_ptr<const BlockHeader> header = nullptr);

// DecodeError "Failed to read <field>: " and the varint reader's text, for
// the leading numbers of a block read without decoding it.
SorvError counter_start_read_error(const platform::codec::CodecError& error);
SorvError counter_length_read_error(const platform::codec::CodecError& error);
SorvError lamport_start_read_error(const platform::codec::CodecError& error);
SorvError lamport_length_read_error(const platform::codec::CodecError& error);

}  // namespace velkor::docengine
