// The two records of a space: its index of documents ("data_spaces") and a
// document's removal record with its removal floor ("data_doc_meta"), with
// their compact JSON forms. Value types; the codecs are pure.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "platform/json/json_error.h"

namespace velkor::datastore {

// {"docs":[...]}: names ascending bytewise.
struct SpaceRecord {
  std::set<std::string> docs;

  std::string to_json() const;
  // Other members skipped, a missing "docs" is the empty set.
  static std::expected<SpaceRecord, platform::json::JsonError> from_json(std::string_view text);
  friend bool operator==(const SpaceRecord&, const SpaceRecord&) = default;
};

// {"gone":…,"alive":…}: the floor is the standard padded base64 of an
// encoded version. Alive means removed, then created again here.
struct DocMeta {
  std::string gone;
  bool alive = false;

  std::string to_json() const;
  // "gone" required; a missing "alive" reads as false.
  static std::expected<DocMeta, platform::json::JsonError> from_json(std::string_view text);
  friend bool operator==(const DocMeta&, const DocMeta&) = default;
};

}  // namespace velkor::datastore
