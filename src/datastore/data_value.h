// DataValue: the value a host stores in a map entry or a list element, and
// its JSON form at the host boundary (an object tagged by "kind"). Value
// type; the JSON functions are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/bytes.h"
#include "platform/json/json_error.h"

namespace velkor::platform::json {
class Value;
}

namespace velkor::datastore {

// Names attachment bytes by their content hash; the bytes travel apart.
struct AttachmentDescriptor {
  std::string hash;
  std::uint64_t size = 0;
  std::optional<std::string> name;
  std::optional<std::string> mime;
  friend bool operator==(const AttachmentDescriptor&, const AttachmentDescriptor&) = default;
};

struct DataValue {
  using Variant = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, AttachmentDescriptor>;
  Variant v;

  static DataValue null() { return {}; }
  static DataValue boolean(bool b) { return {Variant(std::in_place_index<1>, b)}; }
  static DataValue integer(std::int64_t i) { return {Variant(std::in_place_index<2>, i)}; }
  static DataValue float64(double d) { return {Variant(std::in_place_index<3>, d)}; }
  static DataValue text(std::string s) { return {Variant(std::in_place_index<4>, std::move(s))}; }
  static DataValue bytes(Bytes b) { return {Variant(std::in_place_index<5>, std::move(b))}; }
  static DataValue attachment(AttachmentDescriptor a) { return {Variant(std::in_place_index<6>, std::move(a))}; }

  // One object holding "kind" once, at any position; the variant's members
  // as the kind requires; other members ignored.
  static std::expected<DataValue, platform::json::JsonError> deserialize(const platform::json::Value& value);
  // A whole text: one value with only JSON white space around it.
  static std::expected<DataValue, platform::json::JsonError> deserialize_json(std::string_view text);
  // Compact, "kind" first; a NaN or infinite float as null.
  std::string serialize_json() const;

  friend bool operator==(const DataValue&, const DataValue&) = default;
};

}  // namespace velkor::datastore
