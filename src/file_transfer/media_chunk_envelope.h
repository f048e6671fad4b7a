// The sealed form of a media chunk: the plaintext that is encrypted (a
// flags byte, the description sections of chunk 0 and the binary chunk)
// and the "ML" envelope around the encrypted message. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/content_type.h"
#include "core/media_metadata.h"
#include "core/media_rich_extras.h"
#include "file_transfer/file_chunk.h"
#include "platform/base/bytes.h"
#include "protocol/media/data_purpose.h"
#include "sealed/envelope.h"

namespace velkor::file_transfer {

inline constexpr std::uint8_t kMediaFlagMetadata = 0x01;
inline constexpr std::uint8_t kMediaFlagContentType = 0x02;
inline constexpr std::uint8_t kMediaFlagExtras = 0x04;
inline constexpr std::uint8_t kMediaFlagPurpose = 0x08;
// Longest JSON section and longest content type name.
inline constexpr std::uint64_t kMaxMediaSectionLength = 262144;
inline constexpr std::uint64_t kMaxMediaContentTypeLength = 255;

// What chunk 0 says about its file; every other chunk carries none of it.
struct MediaChunkSections {
  std::optional<core::MediaMetadata> metadata;
  std::optional<core::ContentType> content_type;
  std::optional<core::MediaRichExtras> extras;
  std::optional<protocol::DataPurpose> purpose;

  friend bool operator==(const MediaChunkSections&, const MediaChunkSections&) = default;
};

// flags, the present sections (little-endian lengths) and the binary chunk.
// Errors are the texts the send path reports ("media metadata length {}
// exceeds maximum {} (thumbnail too large?)", ...).
std::expected<Bytes, std::string> write_media_chunk_plaintext(const MediaChunkSections& sections,
                                                              const FileChunk& chunk);

struct MediaChunkPlaintext {
  MediaChunkSections sections;
  FileChunk chunk;
};

struct MediaPlaintextError {
  // A description section failed, or the chunk after them.
  enum class Part { Sections, Chunk };
  Part part;
  std::string text;
};

std::expected<MediaChunkPlaintext, MediaPlaintextError> read_media_chunk_plaintext(ByteView plaintext);

// 3 with a data purpose, else 2 with extras, else 1.
std::uint8_t media_envelope_version(const MediaChunkSections& sections);

// "ML", the version and the binary encrypted message.
Bytes write_media_envelope(std::uint8_t version, const sealed::EncryptedMessage& message);

struct MediaEnvelope {
  std::uint8_t version = 1;
  sealed::EncryptedMessage message;
};

// REQUIRES: `bytes` is longer than 2 bytes and starts with "ML".
// "unsupported media envelope version 4", or the encrypted message
// decoder's text.
std::expected<MediaEnvelope, std::string> read_media_envelope(ByteView bytes);

// Whether a chunk message's binary content is a sealed envelope.
bool is_media_envelope(ByteView binary_content);

}  // namespace velkor::file_transfer
