// The engine's file-transfer manager: cuts outgoing files into chunks,
// accepts inbound chunks under fixed limits, assembles, verifies and
// expires transfers. Not thread-safe: the engine's protocol lock
// serialises every call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "file_transfer/chunk_outcome.h"
#include "file_transfer/file_chunk.h"
#include "file_transfer/file_transfer_error.h"
#include "file_transfer/file_transfer_limits.h"
#include "file_transfer/inbound_transfer.h"
#include "platform/crypto/random.h"
#include "platform/time/clock.h"

namespace velkor::file_transfer {

// How many failed transfers are remembered at most.
inline constexpr std::size_t kFailedMemoryCapacity = 1024;

struct ExpiredTransfer {
  std::string file_id;
  std::string file_name;
  std::string sender;

  friend bool operator==(const ExpiredTransfer&, const ExpiredTransfer&) = default;
};

class FileTransferManager {
 public:
  // A budget below the charge of one largest transfer is raised to it (with
  // a warning). The digest key is drawn from `random`; idle times and the
  // failed-transfer memory use the clock's monotonic time.
  FileTransferManager(FileTransferLimits limits, std::shared_ptr<const platform::time::Clock> clock,
                      platform::crypto::RandomSource& random = platform::crypto::system_random());

  const FileTransferLimits& limits() const { return limits_; }

  // Outgoing side: the chunks of `file` at `chunk_size` (default_chunk_size
  // when none), all carrying the file's SHA-256 in lower-case hex.
  std::expected<std::vector<FileChunk>, FileTransferError> prepare_outbound(
      std::string_view file_id, std::string_view file_name, ByteView file,
      std::optional<std::uint64_t> chunk_size) const;

  // Inbound side: judges the chunk in a fixed order of checks and stores it
  // in the (sender, file id) assembly, or refuses it.
  ChunkOutcome process_chunk(std::string_view sender, FileChunk chunk);
  bool is_complete(std::string_view sender, std::string_view file_id) const;
  // Takes back a chunk just stored that its caller could not keep: the
  // assembly forgets it, and goes when it held nothing else.
  void release_chunk(std::string_view sender, std::string_view file_id, std::uint32_t chunk_index);

  // The failed-transfer memory: keyed digests of (sender, file id) with the
  // time they were last recorded or seen, at most kFailedMemoryCapacity,
  // the earliest recorded pushed out first. was_failed refreshes a hit.
  void remember_failed(std::string_view sender, std::string_view file_id);
  bool was_failed(std::string_view sender, std::string_view file_id);

  // The file's bytes once every chunk is held and size and checksum match;
  // none (assembly untouched) while incomplete. A size or checksum mismatch
  // removes the assembly and remembers it as failed.
  std::optional<Bytes> finalize(std::string_view sender, std::string_view file_id);
  // The same checks and outcomes, the file answered as its chunks in order
  // (for a caller that can use them without joining them).
  std::optional<std::vector<Bytes>> finalize_chunks(std::string_view sender, std::string_view file_id);
  std::optional<FileTransferProgress> progress(std::string_view sender, std::string_view file_id) const;
  // Removes the assembly without remembering it as failed.
  bool cancel(std::string_view sender, std::string_view file_id);
  // The file ids of the sender's assemblies, in id order.
  std::vector<std::string> file_ids_from(std::string_view sender) const;

  // Host-facing forms that name a transfer by its id alone. They act only
  // when exactly one sender holds an assembly under the id (with several
  // the id does not say which is meant).
  std::optional<Bytes> finalize(std::string_view file_id);
  std::optional<FileTransferProgress> progress(std::string_view file_id) const;
  bool cancel(std::string_view file_id);

  // Forgets failed digests and expires assemblies idle for strictly longer
  // than `timeout`; expired assemblies are remembered as failed.
  std::vector<ExpiredTransfer> expire_stale(std::chrono::nanoseconds timeout);

  // The charge of every assembly together.
  std::uint64_t buffered_bytes() const;
  std::size_t inbound_count() const { return inbound_.size(); }
  std::size_t failed_count() const { return failed_.size(); }

 private:
  using InboundMap = std::map<TransferKey, InboundTransfer, TransferKeyLess>;

  std::uint64_t digest(std::string_view sender, std::string_view file_id) const;
  std::size_t count_from(std::string_view sender) const;
  // The only assembly under `file_id`, or end() when there are none or several.
  InboundMap::const_iterator sole_assembly(std::string_view file_id) const;
  platform::time::Instant now() const { return clock_->now_monotonic(); }

  FileTransferLimits limits_;
  std::shared_ptr<const platform::time::Clock> clock_;
  std::array<std::uint8_t, 16> digest_key_{};
  InboundMap inbound_;
  std::unordered_map<std::uint64_t, platform::time::Instant> failed_;
  std::deque<std::uint64_t> failed_order_;
};

// A file's chunks, in order, as one buffer.
Bytes join_chunks(std::vector<Bytes> parts);

}  // namespace velkor::file_transfer
