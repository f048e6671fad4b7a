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
  // REQUIRES: `chunks` in index order, as prepared (entry i is chunk i).
  OutboundTransfer(std::vector<FileChunk> chunks, std::uint64_t window);

  // The indexes of the chunks to send now: from `next` on, while fewer
  // than `window` indexes are in flight. Each chunk is handed out once (the
  // position never goes back); its bytes stay in the list, so a resend can
  // seal it again, until the peer acknowledges it.
  std::vector<std::uint32_t> next_chunks();

  // The peer acknowledged the chunk with this index: it leaves the in-flight
  // set, joins the acknowledged one, and its bytes are released (the list
  // keeps its description).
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
