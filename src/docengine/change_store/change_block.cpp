/*
 * Keeps a run of one peer's changes as a parsed list, as encoded bytes, or as both. A block starts
 * from one change or from bytes whose header supplies its ranges; ensure_changes adds the parsed
 * list, changes_for_write drops the bytes, and to_bytes encodes if needed and drops the list.
 * Blocks are shared through handles and copied before a change when another holder exists. The
 * lookups search the parsed list, so a block built from bytes needs ensure_changes first.
 */
#include "docengine/change_store/change_block.h"

#include <algorithm>

#include "docengine/encoding/block_decode.h"
#include "docengine/encoding/block_encode.h"
#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

// Four units per dependency and never less than four: three dependencies count 12.
std::size_t deps_estimate(const Frontiers& deps) {
  if (!deps.is_many()) return 4;
  return 4 * std::max<std::size_t>(deps.len(), 1);
}

// Counts the dependencies and operations; the change's other fields add nothing.
std::size_t change_estimate(const Change& change) {
  std::size_t size = deps_estimate(change.deps);
  for (const Op& op : change.ops) size += op.estimate_storage_size();
  return size;
}

// Both ranges end one past the last atom: a change of 3 atoms at counter 5 and lamport 10 covers
// counters 5 to 8 and lamports 10 to 13, ends excluded.
ChangeBlock ChangeBlock::from_change(Change change, std::size_t estimated_size) {
  ChangeBlock block;
  const Counter len = atom_len_as_counter(change.atom_len());
  block.peer_ = change.peer();
  block.counter_range_ = CounterSpan{change.id.counter, saturating_add(change.id.counter, len)};
  block.lamport_start_ = change.lamport;
  block.lamport_end_ = saturating_add(change.lamport, static_cast<Lamport>(len));
  block.estimated_size_ = estimated_size;
  block.changes_ = std::make_shared<ChangeList>();
  block.changes_->push_back(std::move(change));
  return block;
}

std::expected<ChangeBlock, SorvError> ChangeBlock::from_bytes(std::shared_ptr<const ChangeBlockBytes> bytes) {
  auto header = bytes->header();
  if (!header) return std::unexpected(header.error());
  return from_header(std::move(bytes), **header);
}

std::expected<ChangeBlock, SorvError> ChangeBlock::from_header(std::shared_ptr<const ChangeBlockBytes> bytes,
                                                               const BlockHeader& header) {
  const std::vector<Counter>& counters = header.counters;
  // The length of the last change is the difference of the last two counters, so fewer than two
  // cannot describe a block.
  if (counters.size() < 2) return std::unexpected(SorvError::decode_error("Decode block error: missing counters"));
  if (header.lamports.empty()) return std::unexpected(SorvError::decode_error("Decode block error: missing lamports"));
  const std::int64_t last_len =
      static_cast<std::int64_t>(counters.back()) - static_cast<std::int64_t>(counters[counters.size() - 2]);
  // The header gives where the last change starts in lamports, so its length is added to get the
  // end. Counters 0, 4, 10 with lamports 7, 20 give length 6 and end 26. The 64-bit arithmetic
  // lets an end beyond 32 bits be rejected instead of wrapping.
  const std::int64_t lamport_end = static_cast<std::int64_t>(header.lamports.back()) + last_len;
  if (last_len < 0 || lamport_end > static_cast<std::int64_t>(UINT32_MAX)) {
    return std::unexpected(SorvError::decode_error("Decode block error: lamport overflow"));
  }
  ChangeBlock block;
  block.peer_ = header.peer;
  block.counter_range_ = CounterSpan{header.counter_start, counters.back()};
  block.lamport_start_ = header.lamports.front();
  block.lamport_end_ = static_cast<Lamport>(lamport_end);
  // The size is read before the pointer is moved into the block below.
  block.estimated_size_ = bytes->bytes().size();
  block.flushed_ = true;
  block.bytes_ = std::move(bytes);
  return block;
}

// Copies the block if other handles share it, so they keep the state they had. The copy still
// shares the parsed list and the bytes.
ChangeBlock& ChangeBlock::make_mut(std::shared_ptr<ChangeBlock>& handle) {
  fault_unless(handle != nullptr, "internal error: no change block");
  if (handle.use_count() > 1) handle = std::make_shared<ChangeBlock>(*handle);
  return *handle;
}

std::expected<void, SorvError> ChangeBlock::ensure_changes(std::shared_ptr<ChangeBlock>& handle, SharedArena& arena) {
  if (handle->changes_) return {};
  // Decoding comes before make_mut, so a failure leaves the handle and its block as they were.
  auto changes = decode_change_block(*handle->bytes_, arena);
  if (!changes) return std::unexpected(changes.error());
  make_mut(handle).changes_ = std::make_shared<ChangeList>(std::move(*changes));
  return {};
}

std::shared_ptr<const ChangeBlockBytes> ChangeBlock::to_bytes(std::shared_ptr<ChangeBlock>& handle,
                                                              const SharedArena& arena) {
  switch (handle->content_kind()) {
    case ContentKind::Bytes: return handle->bytes_;
    // The bytes still match the list, since changes_for_write discards them before handing it out,
    // so no encoding is needed.
    case ContentKind::Both: {
      ChangeBlock& block = make_mut(handle);
      block.changes_.reset();
      return block.bytes_;
    }
    case ContentKind::Changes: break;
  }
  auto bytes = std::make_shared<const ChangeBlockBytes>(encode_change_block(*handle->changes_, arena));
  // The header is checked before the parsed list is given up, so a bad encoding cannot replace it.
  fault_unless(bytes->header().has_value(), "internal error: a freshly encoded change block does not decode");
  ChangeBlock& block = make_mut(handle);
  block.changes_.reset();
  block.bytes_ = bytes;
  return bytes;
}

ChangeBlock::ContentKind ChangeBlock::content_kind() const {
  if (changes_ && bytes_) return ContentKind::Both;
  return changes_ ? ContentKind::Changes : ContentKind::Bytes;
}

const ChangeBlock::ChangeList& ChangeBlock::changes() const {
  fault_unless(changes_ != nullptr, "internal error: change block is not parsed");
  return *changes_;
}

std::expected<std::size_t, SorvError> ChangeBlock::change_count() const {
  if (changes_) return changes_->size();
  return bytes_->change_count();
}

// Clones the list if a copy of the block shares it, and drops the bytes, which an edit would make
// stale. The block's ranges and estimated size are not adjusted here.
ChangeBlock::ChangeList& ChangeBlock::changes_for_write() {
  fault_unless(changes_ != nullptr, "internal error: change block is not parsed");
  if (changes_.use_count() > 1) changes_ = std::make_shared<ChangeList>(*changes_);
  bytes_.reset();
  return *changes_;
}

// Finds the first change that ends after the counter. With changes covering 0 to 4 and 4 to 10,
// counter 4 gives index 1, found; counter 10 gives index 2, not found.
ChangeIndex ChangeBlock::change_index_by_counter(Counter counter) const {
  const ChangeList& list = changes();
  const auto it = std::partition_point(list.begin(), list.end(), [&](const Change& c) { return c.ctr_end() <= counter; });
  const auto index = static_cast<std::size_t>(it - list.begin());
  return ChangeIndex{index, it != list.end() && it->id.counter <= counter};
}

// Picks the last change starting at or before the lamport, without checking that it reaches that
// far. With starts 7 and 20, lamport 15 gives index 0 and lamport 5 gives none. The search relies
// on ascending lamports.
std::optional<std::size_t> ChangeBlock::find_change_by_lamport(Lamport lamport) const {
  const ChangeList& list = changes();
  const auto it = std::partition_point(list.begin(), list.end(), [&](const Change& c) {
    (void)atom_len_as_counter(c.atom_len());  // the overflow check applies to every inspected change
    return c.lamport <= lamport;
  });
  if (it == list.begin()) return std::nullopt;
  return static_cast<std::size_t>(it - list.begin()) - 1;
}

const Change& BlockChangeRef::change() const {
  fault_unless(block != nullptr && index < block->changes().size(), "internal error: change index out of range");
  return block->changes()[index];
}

}  // namespace velkor::docengine
