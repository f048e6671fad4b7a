#include "file_transfer/outbound_transfer.h"

namespace velkor::file_transfer {

OutboundTransfer::OutboundTransfer(std::vector<FileChunk> chunks, std::uint64_t window)
    : chunks_(std::move(chunks)), window_(window) {}

std::vector<FileChunk> OutboundTransfer::next_chunks() {
  std::vector<FileChunk> out;
  while (in_flight_.size() < window_ && next_ < chunks_.size()) {
    FileChunk& chunk = chunks_[next_];
    in_flight_.insert(chunk.chunk_index);
    out.push_back(FileChunk{.file_id = chunk.file_id,
                            .file_name = chunk.file_name,
                            .file_size = chunk.file_size,
                            .total_chunks = chunk.total_chunks,
                            .chunk_index = chunk.chunk_index,
                            .chunk_data = std::move(chunk.chunk_data),
                            .file_checksum = chunk.file_checksum});
    ++next_;
  }
  return out;
}

void OutboundTransfer::acknowledge(std::uint32_t chunk_index) {
  in_flight_.erase(chunk_index);
  acknowledged_.insert(chunk_index);
}

}  // namespace velkor::file_transfer
