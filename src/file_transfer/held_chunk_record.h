// The record a receiver stores for each chunk before acknowledging it, so a
// restart loses no chunk its sender counts as delivered: who sent it, what
// chunk 0's message said, and the chunk in its sealed plaintext form (the
// sections of chunk 0 and the binary chunk). Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "file_transfer/media_chunk_envelope.h"
#include "platform/base/bytes.h"

namespace velkor::file_transfer {

// The protocol-state category of these records (sealed).
inline constexpr std::string_view kHeldChunkCategory = "inbound_chunks";

struct HeldChunk {
  std::string sender;
  std::string app_id;          // of the chunk's message
  std::int64_t timestamp = 0;  // of the chunk's message, Unix milliseconds
  MediaChunkSections sections;
  FileChunk chunk;

  friend bool operator==(const HeldChunk&, const HeldChunk&) = default;
};

// One key per (sender, file id, chunk index): the SHA-256 of the sender
// and file id in hex, a dot and the index, so any file id makes a short,
// plain key.
std::string held_chunk_key(std::string_view sender, std::string_view file_id, std::uint32_t chunk_index);
// The mark of a transfer that ended while records of its chunks could not
// be deleted: the same hex, a dot and "ended". A start takes what it finds
// beside the mark for leftovers to delete, not a transfer to resume.
std::string ended_transfer_key(std::string_view sender, std::string_view file_id);
bool is_ended_transfer_key(std::string_view key);
// The part of a chunk key or mark that names its transfer (up to the dot).
std::string_view held_transfer_of(std::string_view key);

// A version byte, the sender, app id and timestamp, then the plaintext
// form; fails where the plaintext writer does (an oversized section).
std::expected<Bytes, std::string> write_held_chunk(const HeldChunk& held);
std::expected<HeldChunk, std::string> read_held_chunk(ByteView record);

}  // namespace velkor::file_transfer
