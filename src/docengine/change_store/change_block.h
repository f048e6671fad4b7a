// A run of one peer's consecutive changes, held parsed, encoded, or both,
// and shared copy-on-write between the change store and its readers.
// Not synchronised: handles are changed only under the change store's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "docengine/common/ids.h"
#include "docengine/common/sorv_error.h"
#include "docengine/encoding/block_header.h"
#include "docengine/oplog/change.h"

namespace velkor::docengine {

class SharedArena;

// A block takes changes while its size estimate stays within this.
inline constexpr std::size_t kMaxBlockSize = 4096;

// The estimated encoded size of a change: its ops plus 4 bytes per
// dependency (at least 4).
std::size_t change_estimate(const Change& change);
std::size_t deps_estimate(const Frontiers& deps);

// Where a counter sits among a block's changes: the change holding it, or
// the position a change holding it would take.
struct ChangeIndex {
  std::size_t index = 0;
  bool found = false;
};

class ChangeBlock {
 public:
  using ChangeList = std::vector<Change>;
  enum class ContentKind { Changes, Bytes, Both };

  // A parsed block of one change (a new block in memory, not flushed).
  static ChangeBlock from_change(Change change, std::size_t estimated_size);
  // An encoded block: its header is decoded now. Flushed, sized by its bytes.
  static std::expected<ChangeBlock, SorvError> from_bytes(std::shared_ptr<const ChangeBlockBytes> bytes);
  // The same from a header already decoded from `bytes`.
  static std::expected<ChangeBlock, SorvError> from_header(std::shared_ptr<const ChangeBlockBytes> bytes,
                                                           const BlockHeader& header);

  // Copy-on-write access: clones the block first when the handle is shared.
  static ChangeBlock& make_mut(std::shared_ptr<ChangeBlock>& handle);
  // Parses an encoded block in place (content Both). On failure the block
  // is unchanged.
  static std::expected<void, SorvError> ensure_changes(std::shared_ptr<ChangeBlock>& handle, SharedArena& arena);
  // The encoding of the block; afterwards the block holds only its bytes.
  static std::shared_ptr<const ChangeBlockBytes> to_bytes(std::shared_ptr<ChangeBlock>& handle,
                                                          const SharedArena& arena);

  ContentKind content_kind() const;
  bool is_parsed() const { return changes_ != nullptr; }
  // REQUIRES: is_parsed() (else InternalFault).
  const ChangeList& changes() const;
  // The encoding when held, else null.
  const std::shared_ptr<const ChangeBlockBytes>& bytes() const { return bytes_; }
  // Parsed length, or the encoded header's count.
  std::expected<std::size_t, SorvError> change_count() const;

  PeerID peer() const { return peer_; }
  CounterSpan counter_range() const { return counter_range_; }
  Lamport lamport_start() const { return lamport_start_; }
  Lamport lamport_end() const { return lamport_end_; }
  std::size_t estimated_size() const { return estimated_size_; }
  bool flushed() const { return flushed_; }
  ID first_id() const { return ID{peer_, counter_range_.start}; }

  // REQUIRES: is_parsed().
  ChangeIndex change_index_by_counter(Counter counter) const;
  // The last change whose Lamport start is at most `lamport`; none when the
  // block is empty or starts later. REQUIRES: is_parsed().
  std::optional<std::size_t> find_change_by_lamport(Lamport lamport) const;

 private:
  friend class ChangeStore;

  ChangeBlock() = default;
  // The change list for writing, copied first when shared; the encoding,
  // about to go stale, is dropped.
  ChangeList& changes_for_write();

  std::shared_ptr<ChangeList> changes_;              // null: not parsed
  std::shared_ptr<const ChangeBlockBytes> bytes_;    // null: not encoded
  PeerID peer_ = 0;
  CounterSpan counter_range_;
  Lamport lamport_start_ = 0;
  Lamport lamport_end_ = 0;
  std::size_t estimated_size_ = 0;
  bool flushed_ = false;
};

// One change inside a parsed block; keeps the block alive.
struct BlockChangeRef {
  std::shared_ptr<const ChangeBlock> block;
  std::size_t index = 0;

  // REQUIRES: the block is parsed and holds the index (else InternalFault).
  const Change& change() const;
};

}  // namespace velkor::docengine
