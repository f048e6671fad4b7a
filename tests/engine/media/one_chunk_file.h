// A whole one-chunk file, so an admitted frame completes a transfer.
#pragma once

#include "file_transfer/file_chunk.h"
#include "platform/codec/hex.h"
#include "platform/crypto/hash.h"

namespace velkor::engine::testing {

// Builds a three-byte file carried whole in chunk 0 of 1; size and hex SHA-256 checksum are both
// computed from the same bytes, so the chunk stays consistent with itself if the data is edited.
inline file_transfer::FileChunk one_chunk_file() {
  const Bytes data{9, 8, 7};
  return file_transfer::FileChunk{.file_id = "f",
                                  .file_name = "n.bin",
                                  .file_size = data.size(),
                                  .total_chunks = 1,
                                  .chunk_index = 0,
                                  .chunk_data = data,
                                  .file_checksum = platform::codec::hex_encode(platform::crypto::sha256(data))};
}

}  // namespace velkor::engine::testing
