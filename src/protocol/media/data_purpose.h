// DataPurpose: the mark that makes a transfer over the media path a
// document-layer transfer (a carried snapshot or attachment bytes) rather
// than a file for the host. Value type, pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json/json_error.h"
#include "platform/json/value.h"

namespace velkor::protocol {

struct DataPurpose {
  enum class Kind : std::uint8_t { Snapshot, Attachment };
  Kind kind = Kind::Snapshot;
  // The document name of a snapshot, the content hash of an attachment.
  std::string subject;

  static DataPurpose snapshot(std::string doc) { return {Kind::Snapshot, std::move(doc)}; }
  static DataPurpose attachment(std::string hash) { return {Kind::Attachment, std::move(hash)}; }

  // {"p":"snapshot","doc":…} or {"p":"attachment","hash":…}
  std::string to_json() const;
  // "p" and its companion member are required, other members are skipped,
  // a repeated member fails.
  static std::expected<DataPurpose, platform::json::JsonError> from_json(std::string_view text);
  static std::expected<DataPurpose, platform::json::JsonError> from_value(const platform::json::Value& value);

  friend bool operator==(const DataPurpose&, const DataPurpose&) = default;
};

}  // namespace velkor::protocol
