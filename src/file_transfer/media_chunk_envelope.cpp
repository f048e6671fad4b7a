/*
 * Converts a media chunk between its fields and the plaintext that gets encrypted, and frames the
 * encrypted message with a three-byte header. On writing, a flags byte announces which sections
 * follow, then come the sections in fixed order and the binary chunk. On reading, a cursor
 * consumes the sections in that same order and leaves the rest to the chunk reader. The envelope
 * version is chosen from the sections, so a caller works it out before framing. Receivers test for
 * the header with is_media_envelope before calling read_media_envelope, which does not check the
 * two magic bytes itself.
 */
#include "file_transfer/media_chunk_envelope.h"

#include <fmt/format.h>

#include "platform/text/utf8_fault.h"
#include "platform/codec/byte_io.h"

namespace velkor::file_transfer {

using protocol::DataPurpose;

namespace {

constexpr std::uint8_t kMagic0 = 0x4D;
constexpr std::uint8_t kMagic1 = 0x4C;
// The four section flags combined (1 + 2 + 4 + 8), so a larger value has a bit set that no section
// owns. A new flag must be added here too, or the reader refuses it.
constexpr std::uint8_t kKnownFlags = 0x0F;

std::expected<void, std::string> append_json_section(platform::codec::ByteWriter& out, std::string_view json,
                                                     std::string_view what, std::string_view suffix) {
  // Checked before the length is narrowed to 32 bits. The limit itself is allowed: 262144 bytes
  // pass, 262145 fail.
  if (json.size() > kMaxMediaSectionLength) {
    return std::unexpected(fmt::format("{} length {} exceeds maximum {}{}", what, json.size(), kMaxMediaSectionLength,
                                       suffix));
  }
  out.u32_le(static_cast<std::uint32_t>(json.size())).text(json);
  return {};
}

// Reads one section body from the cursor; the texts name the section.
class SectionCursor {
 public:
  explicit SectionCursor(ByteView input) : rest_(input) {}

  // Moves past the length before judging it, and applies the limit before looking for the body, so
  // an oversized length is reported as such even when the input is also cut short.
  std::expected<ByteView, std::string> long_section(std::string_view what) {
    if (rest_.size() < 4) return std::unexpected(fmt::format("unexpected end of data reading {} length", what));
    // Least significant byte first: 00 04 00 00 reads as 1024. Each byte is widened to unsigned
    // before shifting, since a plain byte promotes to signed int and a high one shifted by 24
    // would not fit it.
    const std::uint32_t length = static_cast<std::uint32_t>(rest_[0]) | static_cast<std::uint32_t>(rest_[1]) << 8 |
                                 static_cast<std::uint32_t>(rest_[2]) << 16 |
                                 static_cast<std::uint32_t>(rest_[3]) << 24;
    rest_ = rest_.subspan(4);
    if (length > kMaxMediaSectionLength) {
      return std::unexpected(fmt::format("{} length {} exceeds maximum {}", what, length, kMaxMediaSectionLength));
    }
    return take(length, what);
  }

  // One length byte cannot exceed 255, the content type limit, so no separate check is needed.
  std::expected<ByteView, std::string> short_section(std::string_view what) {
    if (rest_.empty()) return std::unexpected(fmt::format("unexpected end of data reading {} length", what));
    const std::uint8_t length = rest_[0];
    rest_ = rest_.subspan(1);
    return take(length, what);
  }

  ByteView rest() const { return rest_; }

 private:
  // Returns a view into the input without copying, so the input must outlive it. A length of 0
  // gives an empty section, not an error.
  std::expected<ByteView, std::string> take(std::size_t length, std::string_view what) {
    if (rest_.size() < length) return std::unexpected(fmt::format("unexpected end of data reading {}", what));
    ByteView section = rest_.first(length);
    rest_ = rest_.subspan(length);
    return section;
  }

  ByteView rest_;
};

std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace

std::expected<Bytes, std::string> write_media_chunk_plaintext(const MediaChunkSections& sections,
                                                              const FileChunk& chunk) {
  // The flags are settled before anything is written because they lead the output. Metadata and a
  // purpose alone give 0x01 + 0x08 = 0x09. Each test here needs its matching block below, in the
  // order the reader expects.
  std::uint8_t flags = 0;
  if (sections.metadata) flags |= kMediaFlagMetadata;
  if (sections.content_type) flags |= kMediaFlagContentType;
  if (sections.extras) flags |= kMediaFlagExtras;
  if (sections.purpose) flags |= kMediaFlagPurpose;
  platform::codec::ByteWriter out;
  out.u8(flags);
  if (sections.metadata) {
    auto written =
        append_json_section(out, sections.metadata->to_json_text(), "media metadata", " (thumbnail too large?)");
    if (!written) return std::unexpected(std::move(written.error()));
  }
  if (sections.content_type) {
    const std::string_view name = core::content_type_name(*sections.content_type);
    // The name's length goes into a single byte, so a longer one would be cut by the cast and
    // shift everything after it.
    if (name.size() > kMaxMediaContentTypeLength) {
      return std::unexpected(fmt::format("content type string length {} exceeds maximum {}", name.size(),
                                         kMaxMediaContentTypeLength));
    }
    out.u8(static_cast<std::uint8_t>(name.size())).text(name);
  }
  if (sections.extras) {
    auto written = append_json_section(out, sections.extras->to_json(), "rich extras", "");
    if (!written) return std::unexpected(std::move(written.error()));
  }
  if (sections.purpose) {
    auto written = append_json_section(out, sections.purpose->to_json(), "data purpose", "");
    if (!written) return std::unexpected(std::move(written.error()));
  }
  // The sections go in as the bytes that precede the chunk, so both share one buffer.
  return write_binary_file_chunk(chunk, out.take());
}

std::expected<MediaChunkPlaintext, MediaPlaintextError> read_media_chunk_plaintext(ByteView plaintext) {
  // Tags a failure as belonging to the sections, so callers can tell it from a fault in the chunk
  // itself.
  const auto section_error = [](std::string text) {
    return std::unexpected(MediaPlaintextError{MediaPlaintextError::Part::Sections, std::move(text)});
  };
  if (plaintext.empty()) return section_error("empty media chunk plaintext");
  const std::uint8_t flags = plaintext[0];
  // An unknown flag has to be fatal: its section could not be skipped without knowing its layout,
  // and the chunk would be read from the wrong place. 0x0f passes, 0x10 does not.
  if (flags > kKnownFlags) return section_error(fmt::format("unknown media chunk flags 0x{:02x}", flags));
  SectionCursor cursor(plaintext.subspan(1));
  MediaChunkPlaintext read;
  if (flags & kMediaFlagMetadata) {
    auto section = cursor.long_section("metadata");
    if (!section) return section_error(std::move(section.error()));
    auto metadata = core::MediaMetadata::from_json_text(as_text(*section));
    if (!metadata) return section_error(metadata.error().display());
    read.sections.metadata = std::move(*metadata);
  }
  if (flags & kMediaFlagContentType) {
    auto section = cursor.short_section("content type");
    if (!section) return section_error(std::move(section.error()));
    // Checked before the name lookup, so malformed bytes give an error rather than being looked up
    // as a name.
    if (auto fault = platform::text::find_utf8_fault(*section)) {
      return section_error("invalid content type UTF-8: " + fault->description());
    }
    read.sections.content_type = core::content_type_from_name(as_text(*section));
  }
  if (flags & kMediaFlagExtras) {
    auto section = cursor.long_section("rich extras");
    if (!section) return section_error(std::move(section.error()));
    auto extras = core::MediaRichExtras::from_json(as_text(*section));
    if (!extras) return section_error(extras.error().display());
    read.sections.extras = std::move(*extras);
  }
  if (flags & kMediaFlagPurpose) {
    auto section = cursor.long_section("data purpose");
    if (!section) return section_error(std::move(section.error()));
    auto purpose = DataPurpose::from_json(as_text(*section));
    if (!purpose) return section_error(purpose.error().display());
    read.sections.purpose = std::move(*purpose);
  }
  // Whatever the sections left over is the chunk, so this must come after every flagged section
  // has been consumed.
  auto chunk = read_binary_file_chunk(cursor.rest());
  if (!chunk) return std::unexpected(MediaPlaintextError{MediaPlaintextError::Part::Chunk, chunk.error().display()});
  read.chunk = std::move(*chunk);
  return read;
}

// The newest section present decides: a purpose gives 3 whether or not there are extras, and
// metadata or a content type alone stays at 1.
std::uint8_t media_envelope_version(const MediaChunkSections& sections) {
  if (sections.purpose) return 3;
  if (sections.extras) return 2;
  return 1;
}

Bytes write_media_envelope(std::uint8_t version, const sealed::EncryptedMessage& message) {
  return message.encode_binary(Bytes{kMagic0, kMagic1, version});
}

std::expected<MediaEnvelope, std::string> read_media_envelope(ByteView bytes) {
  // Input too short to hold a version byte counts as version 0 and is refused below, which also
  // keeps subspan(3) within bounds.
  const std::uint8_t version = bytes.size() > 2 ? bytes[2] : 0;
  if (version < 1 || version > 3) return std::unexpected(fmt::format("unsupported media envelope version {}", version));
  auto message = sealed::EncryptedMessage::decode_binary(bytes.subspan(3));
  if (!message) return std::unexpected(message.error().display());
  return MediaEnvelope{.version = version, .message = std::move(*message)};
}

// Looks at the magic only, not the version, so an envelope of an unsupported version is still
// recognised and gets its error from read_media_envelope. The size test guarantees that a version
// byte is there.
bool is_media_envelope(ByteView binary_content) {
  return binary_content.size() > 2 && binary_content[0] == kMagic0 && binary_content[1] == kMagic1;
}

}  // namespace velkor::file_transfer
