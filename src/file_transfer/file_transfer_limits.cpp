/*
 * Works out the largest buffered-bytes charge one transfer can reach, saturating rather than
 * wrapping.
 */
#include "file_transfer/file_transfer_limits.h"

#include <algorithm>

#include "platform/base/arith.h"

namespace velkor::file_transfer {

std::uint64_t max_transfer_charge(std::uint64_t max_file_size) {
  // A 100-byte limit counts 100 chunks, not 1024: a chunk carries at least one byte.
  const std::uint64_t chunks = std::min(max_file_size, max_total_chunks(max_file_size));
  return saturating_add(max_file_size, saturating_mul(chunks, kChunkCharge));
}

}  // namespace velkor::file_transfer
