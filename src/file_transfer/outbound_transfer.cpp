#include "file_transfer/outbound_transfer.h"

namespace velkor::file_transfer {

OutboundTransfer::OutboundTransfer(std::vector<FileChunk> chunks, std::uint64_t window)
    : chunks_(std::move(chunks)), window_(window) {}

std::vector<FileChunk> OutboundTransfer::next_chunks() {
  std::vector<FileChunk> out;
  while (in_flight_.size() < window_ && next_ < chunks_.size()) {
    const FileChunk& chunk = chunks_[next_];
    in_flight_.insert(chunk.chunk_index);
    out.push_back(chunk);
    ++next_;
  }
  return out;
}

void OutboundTransfer::acknowledge(std::uint32_t chunk_index) {
  in_flight_.erase(chunk_index);
  acknowledged_.insert(chunk_index);
}

}  // namespace velkor::file_transfer
