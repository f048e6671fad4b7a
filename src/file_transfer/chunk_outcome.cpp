/*
 * Turns chunk counts into a percentage and refusals into their fixed code strings and their fault
 * class.
 */
#include "file_transfer/chunk_outcome.h"

#include "platform/base/arith.h"

namespace velkor::file_transfer {

// 2 of 3 chunks give 66.67 and so 66, never rounded up. The zero check comes first because the
// division has no usable result for a total of 0.
std::uint8_t progress_percentage(std::uint32_t received_chunks, std::uint32_t total_chunks) {
  if (total_chunks == 0) return 0;
  const float ratio = static_cast<float>(received_chunks) / static_cast<float>(total_chunks);
  return saturating_cast<std::uint8_t>(ratio * 100.0F);
}

std::string_view reason_code(ChunkRejection rejection) {
  switch (rejection) {
    case ChunkRejection::InvalidChunk:
      return "invalid_chunk";
    case ChunkRejection::MetadataMismatch:
      return "metadata_mismatch";
    case ChunkRejection::SenderMismatch:
      return "sender_mismatch";
    case ChunkRejection::TooManyTransfers:
      return "too_many_transfers";
    case ChunkRejection::SenderQuotaExceeded:
      return "sender_quota_exceeded";
    case ChunkRejection::BufferBudgetExhausted:
      return "buffer_budget_exhausted";
    case ChunkRejection::PreviouslyFailed:
      return "previously_failed";
  }
  // A value outside the enumerators is reported as an invalid chunk.
  return "invalid_chunk";
}

// A new enumerator counts as a refusal of the current state unless it is added here.
bool is_invalid_argument(ChunkRejection rejection) {
  return rejection == ChunkRejection::InvalidChunk || rejection == ChunkRejection::MetadataMismatch ||
         rejection == ChunkRejection::SenderMismatch;
}

}  // namespace velkor::file_transfer
