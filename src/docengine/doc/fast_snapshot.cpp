/*
 * Joins the three sections of a fast snapshot into one body and splits them again. The stored
 * order is op log, state, shallow root, which differs from the member order of the parts. The
 * writer narrows each length to 32 bits without a test, so the fit check has to pass before it is
 * called. The parser accepts only a body that its three sections use up exactly.
 */
#include "docengine/doc/fast_snapshot.h"

#include <fmt/format.h>

namespace velkor::docengine {

namespace {

constexpr std::uint64_t kMaxSectionLen = 0xFFFFFFFFull;

void write_u32_le(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t read_u32_le(ByteView bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

void write_section(Bytes& out, ByteView section) {
  write_u32_le(out, static_cast<std::uint32_t>(section.size()));
  out.insert(out.end(), section.begin(), section.end());
}

}  // namespace

bool fast_snapshot_parts_fit(const FastSnapshotParts& parts) {
  const std::uint64_t state_len = parts.state_section ? parts.state_section->len() : 1;
  return parts.oplog_section.len() <= kMaxSectionLen && state_len <= kMaxSectionLen &&
         parts.shallow_root_section.len() <= kMaxSectionLen;
}

void write_fast_snapshot_body(const FastSnapshotParts& parts, Bytes& out) {
  write_section(out, parts.oplog_section.bytes());
  if (parts.state_section) {
    write_section(out, parts.state_section->bytes());
  } else {
    // A missing state still takes a section, so that the parser can count on three: 01 00 00 00
    // 45.
    const std::uint8_t marker = kNoStateMarker;
    write_section(out, ByteView(&marker, 1));
  }
  write_section(out, parts.shallow_root_section.bytes());
}

std::expected<FastSnapshotParts, SorvError> parse_fast_snapshot_body(EncodeMode mode, ByteView body) {
  if (mode == EncodeMode::OutdatedSnapshot) {
    return std::unexpected(SorvError(SorvError::Kind::ImportUnsupportedEncodingMode));
  }
  if (mode != EncodeMode::FastSnapshot) {
    return std::unexpected(
        SorvError::decode_error(fmt::format("Invalid snapshot encoding mode: {}", encode_mode_name(mode))));
  }
  const BytesSlice all = BytesSlice::copy_from(body);
  constexpr const char* kLengthTexts[] = {
      "decode_snapshot: invalid oplog bytes length",
      "decode_snapshot: invalid state bytes length",
      "decode_snapshot: invalid shallow root bytes length",
  };
  BytesSlice sections[3];
  std::uint32_t offset = 0;
  for (int i = 0; i < 3; ++i) {
    // offset never exceeds the total length, so subtracting cannot wrap, whereas offset + len
    // could pass 32 bits on a forged length.
    if (all.len() - offset < 4) {
      return std::unexpected(SorvError::decode_error("decode_snapshot: unexpected end of snapshot bytes"));
    }
    const std::uint32_t len = read_u32_le(all.bytes().subspan(offset, 4));
    offset += 4;
    if (all.len() - offset < len) return std::unexpected(SorvError::decode_error(kLengthTexts[i]));
    sections[i] = all.slice(offset, offset + len);
    offset += len;
  }
  if (offset != all.len()) {
    return std::unexpected(SorvError::decode_error("decode_snapshot: trailing bytes after snapshot"));
  }
  // The struct holds the shallow root before the state, hence the order 0, 2, 1.
  FastSnapshotParts parts{sections[0], sections[2], sections[1]};
  // Only the single marker byte means no state. A section of length 0 stays present and empty.
  if (sections[1].len() == 1 && sections[1].bytes()[0] == kNoStateMarker) parts.state_section.reset();
  return parts;
}

}  // namespace velkor::docengine
