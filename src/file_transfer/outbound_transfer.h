// One outgoing transfer: the prepared chunks handed out a window at a time
// while acknowledgements free room. Not thread-safe (the engine's protocol
// lock serialises its users).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "file_transfer/file_chunk.h"

namespace velkor::file_transfer {

class OutboundTransfer {
 public:
  OutboundTransfer(std::vector<FileChunk> chunks, std::uint64_t window);

  // The chunks to send now: from `next` on, while fewer than `window`
  // indexes are in flight. Each chunk is handed out once (the position
  // never goes back), so its bytes are moved out rather than copied; the
  // list keeps every entry's description.
  std::vector<FileChunk> next_chunks();

  // The peer acknowledged the chunk with this index: it leaves the in-flight
  // set and joins the acknowledged one.
  void acknowledge(std::uint32_t chunk_index);

  const std::vector<FileChunk>& chunks() const { return chunks_; }
  const std::set<std::uint32_t>& in_flight() const { return in_flight_; }
  const std::set<std::uint32_t>& acknowledged() const { return acknowledged_; }
  std::uint64_t next() const { return next_; }
  std::uint64_t window() const { return window_; }

 private:
  std::vector<FileChunk> chunks_;
  std::set<std::uint32_t> in_flight_;
  std::set<std::uint32_t> acknowledged_;
  std::uint64_t next_ = 0;
  std::uint64_t window_;
};

}  // namespace velkor::file_transfer
