/*
 * Frames a snapshot or updates body for export and takes such a frame apart on import. Writing
 * zeroes the checksum field, lets the caller's writer append to the same buffer, and fills in the
 * checksum last, because it covers the mode bytes and the body. Parsing tests length, magic and
 * mode in that order before it hands out views, and verifies the checksum only on request, with
 * the same check that can be run later on a parsed header.
 */
#include "docengine/doc/export_blob.h"

#include <algorithm>
#include <array>

#include "docengine/kv_store/block.h"
#include "platform/crypto/hash.h"

namespace velkor::docengine {
namespace {

constexpr std::array<std::uint8_t, 4> kBlobMagic{'s', 'o', 'r', 'v'};

std::uint32_t blob_xxhash(ByteView covered) { return platform::crypto::xxhash32(covered, kTableChecksumSeed); }

}  // namespace

std::string_view encode_mode_name(EncodeMode mode) {
  switch (mode) {
    case EncodeMode::OutdatedRle:
      return "OutdatedRle";
    case EncodeMode::OutdatedSnapshot:
      return "OutdatedSnapshot";
    case EncodeMode::FastSnapshot:
      return "FastSnapshot";
    case EncodeMode::FastUpdates:
      return "FastUpdates";
    case EncodeMode::Auto:
      return "Auto";
  }
  return "Auto";
}

std::expected<Bytes, SorvError> write_export_blob(std::uint8_t mode, std::size_t capacity,
                                                  const BlobBodyWriter& write_body) {
  Bytes out;
  out.reserve(std::max<std::size_t>(capacity, 4));
  out.insert(out.end(), kBlobMagic.begin(), kBlobMagic.end());
  // Leaves the 16 checksum bytes 4..20 zero. The hash fills only the last four, so 4..16 stay zero
  // in the finished blob.
  out.resize(20, 0);
  // The mode is a big-endian u16 at bytes 20 and 21. It comes in as one byte, so the high byte is
  // 0: FastUpdates (4) is stored as 00 04.
  out.push_back(0);
  out.push_back(mode);
  // The writer must only append: the fixed offsets 16 and 20 used below assume that the header
  // still sits at the front.
  if (auto written = write_body(out); !written) return std::unexpected(written.error());
  const std::uint32_t sum = blob_xxhash(ByteView(out).subspan(20));
  // Little-endian, as check_blob_checksum reads it: 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) out[16 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  return out;
}

std::expected<ParsedBlobHeader, SorvError> parse_export_header(ByteView blob, bool check_checksum) {
  if (blob.size() < kBlobHeaderLen) return std::unexpected(SorvError::decode_error("Invalid import data"));
  if (!std::equal(kBlobMagic.begin(), kBlobMagic.end(), blob.begin())) {
    return std::unexpected(SorvError::decode_error("Invalid magic bytes"));
  }
  const std::uint16_t mode = static_cast<std::uint16_t>((blob[20] << 8) | blob[21]);
  // Tested ahead of the range check, which would otherwise report 255 as a future encoding.
  if (mode == 255) return std::unexpected(SorvError::decode_error("Invalid import mode `Auto` in encoded blob"));
  if (mode < 1 || mode > 4) return std::unexpected(SorvError::incompatible_future_encoding(mode));
  // Only 1 to 4 get this far, and each is an enumerator.
  ParsedBlobHeader header{blob.subspan(4, 16), blob.subspan(20), static_cast<EncodeMode>(mode), blob.subspan(22)};
  if (check_checksum) {
    if (auto ok = check_blob_checksum(header); !ok) return std::unexpected(ok.error());
  }
  return header;
}

std::expected<void, SorvError> check_blob_checksum(const ParsedBlobHeader& header) {
  switch (header.mode) {
    case EncodeMode::FastSnapshot:
    case EncodeMode::FastUpdates: {
      const ByteView stored = header.checksum.subspan(12, 4);
      const std::uint32_t expected = static_cast<std::uint32_t>(stored[0]) | (static_cast<std::uint32_t>(stored[1]) << 8) |
                                     (static_cast<std::uint32_t>(stored[2]) << 16) |
                                     (static_cast<std::uint32_t>(stored[3]) << 24);
      if (blob_xxhash(header.checksum_body) != expected) {
        return std::unexpected(SorvError(SorvError::Kind::DecodeChecksumMismatchError));
      }
      return {};
    }
    case EncodeMode::OutdatedRle:
    case EncodeMode::OutdatedSnapshot: {
      const auto digest = platform::crypto::md5(header.checksum_body);
      // The older modes compare all 16 bytes; this form of std::equal also fails when the lengths
      // differ.
      if (!std::equal(digest.begin(), digest.end(), header.checksum.begin(), header.checksum.end())) {
        return std::unexpected(SorvError(SorvError::Kind::DecodeChecksumMismatchError));
      }
      return {};
    }
    case EncodeMode::Auto:
      break;
  }
  return std::unexpected(SorvError::decode_error("Invalid import mode `Auto` in encoded blob"));
}

}  // namespace velkor::docengine
