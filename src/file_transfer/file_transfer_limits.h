// The five fixed limits of the file-transfer manager and the values derived
// from them (chunk-count cap, charge of a largest transfer), plus the chunk
// size and window of each media link. Plain values; pure functions.
#pragma once

#include <cstdint>

namespace velkor::file_transfer {

struct FileTransferLimits {
  std::uint64_t default_chunk_size = 0;        // when a caller gives none
  std::uint64_t max_file_size = 0;             // largest file in either direction, bytes
  std::uint64_t max_inbound_transfers = 0;     // assemblies held at once, all senders
  std::uint64_t max_inbound_per_sender = 0;    // assemblies held at once for one sender
  std::uint64_t max_total_buffered_bytes = 0;  // budget charged by all assemblies together

  friend bool operator==(const FileTransferLimits&, const FileTransferLimits&) = default;
};

// The constants the engine builds its manager with; no host setting reaches them.
inline constexpr FileTransferLimits kEngineFileTransferLimits{
    .default_chunk_size = 32768,
    .max_file_size = 104857600,
    .max_inbound_transfers = 32,
    .max_inbound_per_sender = 16,
    .max_total_buffered_bytes = 134217728,
};

// What an assembly is charged per held chunk on top of the chunk's bytes.
inline constexpr std::uint64_t kChunkCharge = 64;

// Most chunks a file may be cut into: M / 1024 + 1 from 1 MiB on, else 1024.
// Senders refuse to cut finer; receivers refuse a larger total_chunks.
constexpr std::uint64_t max_total_chunks(std::uint64_t max_file_size) {
  return max_file_size >= 1048576 ? max_file_size / 1024 + 1 : 1024;
}

// Budget charge of the largest possible transfer: M + min(M, cap) * 64,
// saturating.
std::uint64_t max_transfer_charge(std::uint64_t max_file_size);

// The links a media transfer is sent over, with their chunk size and the
// number of chunks kept in flight.
enum class MediaLink { Internet, WifiDirect, Ble, Reticulum, Nostr };

struct MediaLinkParams {
  std::uint64_t chunk_size;
  std::uint64_t window;
};

constexpr MediaLinkParams media_link_params(MediaLink link) {
  switch (link) {
    case MediaLink::Internet:
      return {262144, 8};
    case MediaLink::WifiDirect:
      return {32768, 4};
    case MediaLink::Ble:
    case MediaLink::Reticulum:
      return {4096, 2};
    case MediaLink::Nostr:
      return {262144, 8};
  }
  return {4096, 2};
}

}  // namespace velkor::file_transfer
