/*
 * Hands out chunk indexes in list order as the window allows and frees each chunk's bytes on
 * acknowledgement.
 */
#include "file_transfer/outbound_transfer.h"

namespace velkor::file_transfer {

OutboundTransfer::OutboundTransfer(std::vector<FileChunk> chunks, std::uint64_t window)
    : chunks_(std::move(chunks)), window_(window) {}

std::vector<std::uint32_t> OutboundTransfer::next_chunks() {
  std::vector<std::uint32_t> out;
  while (in_flight_.size() < window_ && next_ < chunks_.size()) {
    const std::uint32_t index = chunks_[next_].chunk_index;
    in_flight_.insert(index);
    out.push_back(index);
    ++next_;
  }
  return out;
}

void OutboundTransfer::acknowledge(std::uint32_t chunk_index) {
  in_flight_.erase(chunk_index);
  acknowledged_.insert(chunk_index);
  // Only the bytes go; the entry stays, so the positions of the other chunks still match their
  // indexes.
  if (chunk_index < chunks_.size()) chunks_[chunk_index].chunk_data = Bytes();
}

}  // namespace velkor::file_transfer
