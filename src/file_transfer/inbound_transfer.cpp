#include "file_transfer/inbound_transfer.h"

#include "file_transfer/file_transfer_limits.h"
#include "platform/base/arith.h"

namespace velkor::file_transfer {

std::uint64_t InboundTransfer::charge() const {
  return saturating_add(saturating_mul<std::uint64_t>(chunks.size(), kChunkCharge), received_bytes);
}

bool InboundTransfer::holds_every_chunk() const {
  // Keys are distinct and sorted: with total_chunks of them and the largest
  // at total_chunks - 1, none of 0 .. total_chunks - 1 can be missing.
  return total_chunks > 0 && chunks.size() == total_chunks && chunks.rbegin()->first == total_chunks - 1;
}

FileTransferProgress InboundTransfer::progress(std::string_view file_id) const {
  const auto held = static_cast<std::uint32_t>(chunks.size());
  return FileTransferProgress{.file_id = std::string(file_id),
                              .file_name = file_name,
                              .file_size = file_size,
                              .received_chunks = held,
                              .total_chunks = total_chunks,
                              .percentage = progress_percentage(held, total_chunks)};
}

}  // namespace velkor::file_transfer
