// One inbound assembly: the chunks of a file received so far from one
// sender, and the key that names it. Value types; not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "file_transfer/chunk_outcome.h"
#include "platform/base/bytes.h"
#include "platform/time/clock.h"

namespace velkor::file_transfer {

// Assemblies are kept per (sender, file id), so one peer can neither take
// over nor poison a transfer id another peer is using.
struct TransferKey {
  std::string sender;
  std::string file_id;
};

struct TransferKeyView {
  std::string_view sender;
  std::string_view file_id;
};

struct TransferKeyLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::pair<std::string_view, std::string_view>(a.sender, a.file_id) <
           std::pair<std::string_view, std::string_view>(b.sender, b.file_id);
  }
};

struct InboundTransfer {
  std::string file_name;      // from the chunk that created the assembly
  std::string file_checksum;  // from the creating chunk
  platform::time::Instant last_activity;
  std::map<std::uint32_t, Bytes> chunks;  // by chunk index, one entry per index
  std::uint64_t file_size = 0;
  std::uint64_t received_bytes = 0;  // sum of the held chunks' lengths
  std::uint32_t total_chunks = 0;

  // Bytes charged against the buffered-bytes budget.
  std::uint64_t charge() const;
  // Every index from 0 to total_chunks - 1 is held (false when total is 0).
  bool holds_every_chunk() const;
  FileTransferProgress progress(std::string_view file_id) const;
};

}  // namespace velkor::file_transfer
