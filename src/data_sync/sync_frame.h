// Sync frames: the text devices exchange to replicate documents. A frame is
// "__DATA_V1__" followed by one compact JSON object that opens with the
// format version "v" and the kind "k" of its body. Which space a frame
// belongs to is not written in it: the path that carried it tells. Value
// types and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velkor::data_sync {

// The only format version written and accepted.
inline constexpr std::uint64_t kDataSyncVersion = 1;

// Document name → text, in ascending byte order of the name.
using TextMap = std::map<std::string, std::string>;

// A version offer: "docs" name → version, "gone" name → removal floor (both
// standard base64), and the sender's interest patterns when it declared any.
struct VersionsBody {
  bool reply = false;
  bool partial = false;
  TextMap docs;
  TextMap gone;
  std::optional<std::vector<std::string>> want;
  friend bool operator==(const VersionsBody&, const VersionsBody&) = default;
};
// An engine update export of the document, base64.
struct DeltaBody {
  std::string doc;
  std::string blob;
  friend bool operator==(const DeltaBody&, const DeltaBody&) = default;
};
// An engine snapshot export of the document, base64.
struct SnapshotBody {
  std::string doc;
  std::string blob;
  friend bool operator==(const SnapshotBody&, const SnapshotBody&) = default;
};
struct NeedSnapshotBody {
  std::string doc;
  friend bool operator==(const NeedSnapshotBody&, const NeedSnapshotBody&) = default;
};
// A request for attachment bytes, addressed to one group member when "to" is set.
struct NeedBlobBody {
  std::string hash;
  std::optional<std::string> to;
  friend bool operator==(const NeedBlobBody&, const NeedBlobBody&) = default;
};
struct BlobGoneBody {
  std::string hash;
  friend bool operator==(const BlobGoneBody&, const BlobGoneBody&) = default;
};
// Piece `i` of `n` of an attachment, base64.
struct ChunkBody {
  std::string hash;
  std::uint32_t i = 0;
  std::uint32_t n = 0;
  std::string blob;
  friend bool operator==(const ChunkBody&, const ChunkBody&) = default;
};

using SyncBody =
    std::variant<VersionsBody, DeltaBody, SnapshotBody, NeedSnapshotBody, NeedBlobBody, BlobGoneBody, ChunkBody>;

// "vv", "delta", "snap", "need_snap", "need_blob", "blob_gone" or "chunk".
std::string_view sync_kind(const SyncBody& body);

// The whole frame text, prefix included. Map entries come out in byte
// order of their names; "gone" only when it has entries, "want" and "to"
// only when present.
std::string encode_sync_frame(const SyncBody& body);

// Why a frame body could not be read, in the order the checks run.
struct FrameReadError {
  enum class Kind : std::uint8_t { Malformed, UnsupportedVersion, UnreadableBody };
  Kind kind = Kind::Malformed;
  std::string error;
  // UnsupportedVersion: "v" when it held a non-negative integer.
  std::optional<std::uint64_t> version;
};

// Reads the text after the prefix: one JSON value (128 levels at most,
// only white space after it), "v" equal to 1, then the body. Members are
// found by name and the last of a repeated name wins; unknown members are
// skipped.
std::expected<SyncBody, FrameReadError> read_sync_frame(std::string_view body_text);

}  // namespace velkor::data_sync
