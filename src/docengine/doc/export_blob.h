// The export blob: a 22-byte header (magic, checksum, encode mode) in front of
// a snapshot or updates body. Pure functions of their bytes; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "docengine/common/sorv_error.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

enum class EncodeMode : std::uint16_t {
  OutdatedRle = 1,
  OutdatedSnapshot = 2,
  FastSnapshot = 3,
  FastUpdates = 4,
  Auto = 255,
};

std::string_view encode_mode_name(EncodeMode mode);

inline constexpr std::size_t kBlobHeaderLen = 22;

// Views into the parsed blob; the caller keeps the bytes alive.
struct ParsedBlobHeader {
  ByteView checksum;       // bytes 4..20
  ByteView checksum_body;  // bytes 20..end
  EncodeMode mode = EncodeMode::FastUpdates;
  ByteView body;  // bytes 22..end
};

using BlobBodyWriter = std::function<std::expected<void, SorvError>(Bytes&)>;

// Header, then the body the writer appends, then the xxHash32 checksum.
std::expected<Bytes, SorvError> write_export_blob(std::uint8_t mode, std::size_t capacity,
                                                  const BlobBodyWriter& write_body);
std::expected<ParsedBlobHeader, SorvError> parse_export_header(ByteView blob, bool check_checksum);
std::expected<void, SorvError> check_blob_checksum(const ParsedBlobHeader& header);

}  // namespace velkor::docengine
