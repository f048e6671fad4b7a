// What offering a received chunk to the manager gives: the transfer's
// progress when the chunk is stored, or one of seven refusal codes.
// Value types; pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::file_transfer {

struct FileTransferProgress {
  std::string file_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint32_t received_chunks = 0;
  std::uint32_t total_chunks = 0;
  std::uint8_t percentage = 0;  // received / total * 100 in single precision, truncated; 0 when total is 0

  friend bool operator==(const FileTransferProgress&, const FileTransferProgress&) = default;
};

std::uint8_t progress_percentage(std::uint32_t received_chunks, std::uint32_t total_chunks);

enum class ChunkRejection {
  InvalidChunk,           // malformed or inconsistent chunk
  MetadataMismatch,       // count, size or checksum differ from the assembly's
  SenderMismatch,         // kept for the boundary's code table; assemblies are per sender, so never produced
  TooManyTransfers,       // all-senders cap reached (remembered as failed)
  SenderQuotaExceeded,    // this sender's cap reached (remembered as failed)
  BufferBudgetExhausted,  // buffered-bytes budget exceeded (remembered as failed)
  PreviouslyFailed,       // the transfer is in the failed-transfer memory
};

// "invalid_chunk", "metadata_mismatch", "sender_mismatch",
// "too_many_transfers", "sender_quota_exceeded", "buffer_budget_exhausted",
// "previously_failed".
std::string_view reason_code(ChunkRejection rejection);

// The first three codes are the caller's fault (an invalid argument at the
// host boundary); the other four are refusals of the current state.
bool is_invalid_argument(ChunkRejection rejection);

// Accepted (the value) or Rejected (the error); a refusal is an outcome,
// not a failure of the call.
using ChunkOutcome = std::expected<FileTransferProgress, ChunkRejection>;

}  // namespace velkor::file_transfer
