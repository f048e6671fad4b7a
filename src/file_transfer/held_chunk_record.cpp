/*
 * Builds the storage keys and the byte form of held chunks, and reads both back. Chunk keys and
 * ended marks start with the same transfer digest, so everything stored for one transfer can be
 * grouped by the text before the dot. Writer and reader must agree on field order, because the
 * record carries lengths but no field names. The media chunk plaintext comes last and takes up the
 * rest of the record.
 */
#include "file_transfer/held_chunk_record.h"

#include <fmt/format.h>

#include "platform/codec/byte_io.h"
#include "platform/codec/hex.h"
#include "platform/crypto/hash.h"

namespace velkor::file_transfer {

namespace {

constexpr std::uint8_t kHeldChunkVersion = 1;
constexpr std::string_view kEndedSuffix = "ended";

// The length prefix keeps pairs apart that join to the same text: ("ab", "c") and ("a", "bc")
// would both hash "abc" without it. The hash takes no key, so the same pair gives the same name
// after a restart.
std::string transfer_digest(std::string_view sender, std::string_view file_id) {
  platform::codec::ByteWriter input;
  input.u64_le(sender.size()).text(sender).text(file_id);
  return platform::codec::hex_encode(platform::crypto::sha256(input.view()));
}

std::expected<std::string, std::string> read_text(platform::codec::ByteReader& in, std::string_view what) {
  auto length = in.u32_le();
  if (!length) return std::unexpected(fmt::format("unexpected end of data reading {} length", what));
  auto bytes = in.bytes(*length);
  if (!bytes) return std::unexpected(fmt::format("unexpected end of data reading {}", what));
  return std::string(as_text(*bytes));
}

}  // namespace

std::string held_chunk_key(std::string_view sender, std::string_view file_id, std::uint32_t chunk_index) {
  return fmt::format("{}.{}", transfer_digest(sender, file_id), chunk_index);
}

std::string ended_transfer_key(std::string_view sender, std::string_view file_id) {
  return fmt::format("{}.{}", transfer_digest(sender, file_id), kEndedSuffix);
}

// Hex has no dot, so the first dot ends the digest. A chunk key has a decimal index there and
// cannot equal the suffix.
bool is_ended_transfer_key(std::string_view key) {
  const std::size_t dot = key.find('.');
  return dot != std::string_view::npos && key.substr(dot + 1) == kEndedSuffix;
}

// A key without a dot is returned whole, since find then gives npos. The view points into the
// caller's key and must not outlive it.
std::string_view held_transfer_of(std::string_view key) { return key.substr(0, key.find('.')); }

std::expected<Bytes, std::string> write_held_chunk(const HeldChunk& held) {
  // Done first, so an oversized section fails before any of the record is built.
  auto plaintext = write_media_chunk_plaintext(held.sections, held.chunk);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  platform::codec::ByteWriter out;
  out.u8(kHeldChunkVersion);
  out.u32_le(static_cast<std::uint32_t>(held.sender.size())).text(held.sender);
  out.u32_le(static_cast<std::uint32_t>(held.app_id.size())).text(held.app_id);
  // The plaintext has no length of its own: the reader hands it whatever remains. A field added
  // after it would be read as part of the chunk.
  out.u64_le(static_cast<std::uint64_t>(held.timestamp)).bytes(*plaintext);
  return out.take();
}

std::expected<HeldChunk, std::string> read_held_chunk(ByteView record) {
  platform::codec::ByteReader in(record);
  auto version = in.u8();
  if (!version) return std::unexpected("empty held chunk record");
  if (*version != kHeldChunkVersion) return std::unexpected(fmt::format("unsupported held chunk version {}", *version));
  HeldChunk held;
  auto sender = read_text(in, "sender");
  if (!sender) return std::unexpected(std::move(sender.error()));
  held.sender = std::move(*sender);
  auto app_id = read_text(in, "app_id");
  if (!app_id) return std::unexpected(std::move(app_id.error()));
  held.app_id = std::move(*app_id);
  auto timestamp = in.u64_le();
  if (!timestamp) return std::unexpected("unexpected end of data reading timestamp");
  // Undoes the writer's cast, so a negative timestamp comes back unchanged.
  held.timestamp = static_cast<std::int64_t>(*timestamp);
  auto plaintext = read_media_chunk_plaintext(in.remaining());
  // Only the text is passed on; whether the sections or the chunk failed is dropped here.
  if (!plaintext) return std::unexpected(std::move(plaintext.error().text));
  held.sections = std::move(plaintext->sections);
  held.chunk = std::move(plaintext->chunk);
  return held;
}

}  // namespace velkor::file_transfer
