/*
 * Cuts an outgoing file into self-describing chunks and keeps the books on inbound assemblies and
 * failed transfers. The outgoing path only reads the limits and touches no transfer state, so it
 * can be repeated freely. The inbound queries walk the assembly map afresh on each call, so there
 * is no running total to keep in step with it. Failed transfers live in a map from keyed digest to
 * time, paired with a queue that decides which digest is pushed out when the map is full.
 */
#include "file_transfer/file_transfer_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "file_transfer/log_target.h"
#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"
#include "platform/codec/byte_io.h"
#include "platform/codec/hex.h"
#include "platform/crypto/hash.h"

namespace velkor::file_transfer {

namespace log = platform::log;

namespace {

FileTransferLimits clamp_budget(FileTransferLimits limits) {
  // With the engine's limits the cap is 104857600 / 1024 + 1 = 102401 chunks, so the charge is
  // 104857600 + 102401 * 64 = 111411264. That is below the budget of 134217728, which therefore
  // stays as configured.
  const std::uint64_t charge = max_transfer_charge(limits.max_file_size);
  if (limits.max_total_buffered_bytes < charge) {
    log::warn(kLogTarget, "max_total_buffered_bytes below what one max_file_size transfer charges; clamping",
              {field("configured", limits.max_total_buffered_bytes), field("clamped_to", charge)});
    limits.max_total_buffered_bytes = charge;
  }
  return limits;
}

FileTransferError invalid_argument(std::string message) {
  return FileTransferError{FileTransferError::Kind::InvalidArgument, std::move(message)};
}

}  // namespace

FileTransferManager::FileTransferManager(FileTransferLimits limits, std::shared_ptr<const platform::time::Clock> clock,
                                         platform::crypto::RandomSource& random)
    : limits_(clamp_budget(limits)), clock_(std::move(clock)) {
  // Tests the member because the parameter has already been moved from.
  fault_unless(clock_ != nullptr, "file transfer manager needs a clock");
  // Digests depend on this key, so they mean something only within this manager and must not be
  // stored or compared across instances.
  random.fill(digest_key_);
}

std::expected<std::vector<FileChunk>, FileTransferError> FileTransferManager::prepare_outbound(
    std::string_view file_id, std::string_view file_name, ByteView file, std::optional<std::uint64_t> chunk_size) const {
  const std::uint64_t size = file.size();
  if (size > limits_.max_file_size) {
    return std::unexpected(invalid_argument(fmt::format("File size {} exceeds maximum {}", size, limits_.max_file_size)));
  }
  if (size == 0) return std::unexpected(invalid_argument("File is empty"));
  // The receiver's chunk reader refuses a longer name.
  if (file_name.size() > kMaxChunkTextLength) {
    return std::unexpected(invalid_argument(
        fmt::format("File name length {} exceeds maximum {}", file_name.size(), kMaxChunkTextLength)));
  }
  // The default replaces only an absent size. An explicit 0 gets through to the next check, which
  // has to come before the division.
  const std::uint64_t step = chunk_size.value_or(limits_.default_chunk_size);
  if (step == 0) return std::unexpected(invalid_argument("Chunk size must be greater than zero"));
  // Rounds up without adding to size first, which could overflow for a huge step. 100000 bytes at
  // 32768 give 3 full chunks and a remainder of 1696, so 4 chunks.
  const std::uint64_t count = size / step + (size % step != 0 ? 1 : 0);
  // The cap follows the configured maximum, not this file's size. At the engine's limits a largest
  // file passes at 1024 bytes a chunk (102400 chunks) and is refused at 1023 (102501).
  const std::uint64_t cap = max_total_chunks(limits_.max_file_size);
  if (count > cap) {
    return std::unexpected(invalid_argument(
        fmt::format("Chunk size {} splits {} bytes into {} chunks, exceeding the receive-side cap of {}; use a larger "
                    "chunk size",
                    step, size, count, cap)));
  }
  // Guards the narrowing casts below. The cap can pass 32 bits only when max_file_size is set to
  // about 4 TiB or more.
  fault_unless(count <= std::numeric_limits<std::uint32_t>::max(), "chunk count does not fit 32 bits");

  const std::string checksum = platform::codec::hex_encode(platform::crypto::sha256(file));
  std::vector<FileChunk> chunks;
  chunks.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t begin = i * step;
    // begin stays below size because i < count, so the subtraction cannot wrap, and the last slice
    // takes just the remainder.
    const ByteView slice = file.subspan(begin, std::min(step, size - begin));
    chunks.push_back(FileChunk{.file_id = std::string(file_id),
                               .file_name = std::string(file_name),
                               .file_size = size,
                               .total_chunks = static_cast<std::uint32_t>(count),
                               .chunk_index = static_cast<std::uint32_t>(i),
                               .chunk_data = Bytes(slice.begin(), slice.end()),
                               .file_checksum = checksum});
  }
  return chunks;
}

std::uint64_t FileTransferManager::digest(std::string_view sender, std::string_view file_id) const {
  // The sender's length goes first so that no two (sender, id) pairs share
  // an input.
  platform::codec::ByteWriter input;
  input.u64_le(sender.size()).text(sender).text(file_id);
  return platform::crypto::siphash13(digest_key_, input.view());
}

void FileTransferManager::remember_failed(std::string_view sender, std::string_view file_id) {
  const std::uint64_t d = digest(sender, file_id);
  // A repeated failure only renews the time. The digest is queued when it is new to the map, so
  // renewing it does not postpone its eviction.
  const auto [entry, inserted] = failed_.try_emplace(d, now());
  if (!inserted) {
    entry->second = now();
    return;
  }
  failed_order_.push_back(d);
  // Erasing a digest the map no longer holds removes nothing, and the loop moves on to the next
  // one until the map fits or the queue runs out.
  while (failed_.size() > kFailedMemoryCapacity && !failed_order_.empty()) {
    failed_.erase(failed_order_.front());
    failed_order_.pop_front();
  }
}

bool FileTransferManager::was_failed(std::string_view sender, std::string_view file_id) {
  const auto entry = failed_.find(digest(sender, file_id));
  if (entry == failed_.end()) return false;
  // Asking counts as activity: a transfer that keeps being asked about stays remembered, since
  // expiry measures from this time.
  entry->second = now();
  return true;
}

std::uint64_t FileTransferManager::buffered_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [key, transfer] : inbound_) total = saturating_add(total, transfer.charge());
  return total;
}

// The ids are copies, so a caller may cancel or finalize assemblies while going through the list.
std::vector<std::string> FileTransferManager::file_ids_from(std::string_view sender) const {
  std::vector<std::string> ids;
  for (const auto& [key, transfer] : inbound_) {
    if (key.sender == sender) ids.push_back(key.file_id);
  }
  std::ranges::sort(ids);
  return ids;
}

std::size_t FileTransferManager::count_from(std::string_view sender) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(inbound_, [sender](const auto& entry) { return entry.first.sender == sender; }));
}

// The map is ordered by sender first, so an id alone cannot be looked up and every entry is
// scanned. A second match settles the answer as end().
FileTransferManager::InboundMap::const_iterator FileTransferManager::sole_assembly(std::string_view file_id) const {
  auto found = inbound_.end();
  for (auto it = inbound_.begin(); it != inbound_.end(); ++it) {
    if (it->first.file_id != file_id) continue;
    if (found != inbound_.end()) return inbound_.end();
    found = it;
  }
  return found;
}

}  // namespace velkor::file_transfer
