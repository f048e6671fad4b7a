// Shared helpers of the file-transfer tests: chunk makers, a manager on a
// manual clock, and large read-only views that cost no memory.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "file_transfer/file_chunk.h"
#include "file_transfer/file_transfer_manager.h"
#include "platform/time/clock.h"

namespace velkor::file_transfer::testing {

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A chunk whose fields are given explicitly; the checksum is a fixed text
// unless a test sets it.
inline FileChunk chunk(std::string file_id, std::uint64_t file_size, std::uint32_t total_chunks,
                       std::uint32_t chunk_index, Bytes data, std::string checksum = std::string(64, 'a')) {
  return FileChunk{.file_id = std::move(file_id),
                   .file_name = "photo.jpg",
                   .file_size = file_size,
                   .total_chunks = total_chunks,
                   .chunk_index = chunk_index,
                   .chunk_data = std::move(data),
                   .file_checksum = std::move(checksum)};
}

// The first one-byte chunk of a two-byte file: the cheapest way to open an
// assembly that stays incomplete.
inline FileChunk tiny(std::string file_id) { return chunk(std::move(file_id), 2, 2, 0, Bytes{1}); }

struct ManagerFixture {
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  FileTransferManager manager;

  explicit ManagerFixture(FileTransferLimits limits = kEngineFileTransferLimits) : manager(limits, clock) {}
};

// `size` readable bytes backed by untouched anonymous pages, so a view of
// 128 MiB costs nothing as long as nobody reads it. The first page is
// writable for headers.
class SparseBuffer {
 public:
  explicit SparseBuffer(std::size_t size) : size_(size) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  ~SparseBuffer() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  SparseBuffer(const SparseBuffer&) = delete;
  SparseBuffer& operator=(const SparseBuffer&) = delete;

  bool ok() const { return data_ != nullptr; }
  std::uint8_t* data() { return data_; }
  ByteView view() const { return {data_, size_}; }

 private:
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
};

}  // namespace velkor::file_transfer::testing
