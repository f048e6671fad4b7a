// JSON forms of the space index and the removal record.
#include "datastore/space_records.h"

#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"

namespace velkor::datastore {

using platform::json::JsonError;
using platform::json::ObjectReader;

// Walking the std::set gives the names in ascending order without repeats, so equal records yield
// the same text: docs holding b and a become {"docs":["a","b"]}, and an empty set becomes
// {"docs":[]}.
std::string SpaceRecord::to_json() const {
  platform::json::Writer out;
  out.begin_object().key("docs").begin_array();
  for (const std::string& doc : docs) out.string(doc);
  out.end_array().end_object();
  return out.take();
}

std::expected<SpaceRecord, JsonError> SpaceRecord::from_json(std::string_view text) {
  auto value = platform::json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  auto members = ObjectReader::open(*value, {"docs"}, "struct SpaceRecord");
  if (!members) return std::unexpected(std::move(members.error()));
  SpaceRecord record;
  const platform::json::Value* docs = members->get("docs");
  // Absent and malformed are kept apart: without the member the record stays empty, while a member
  // that is not an array fails the whole decode.
  if (docs == nullptr) return record;
  if (!docs->is_array()) return std::unexpected(platform::json::invalid_type(*docs, "a sequence"));
  for (const platform::json::Value& item : docs->as_array()) {
    auto name = platform::json::read_string(item);
    if (!name) return std::unexpected(std::move(name.error()));
    // The set absorbs a repeated name and sorts the rest, so neither duplicates nor odd order in
    // the text is an error.
    record.docs.insert(std::move(*name));
  }
  return record;
}

std::string DocMeta::to_json() const {
  platform::json::Writer out;
  out.begin_object().key("gone").string(gone).key("alive").boolean(alive).end_object();
  return out.take();
}

std::expected<DocMeta, JsonError> DocMeta::from_json(std::string_view text) {
  auto value = platform::json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  auto members = ObjectReader::open(*value, {"gone", "alive"}, "struct DocMeta");
  if (!members) return std::unexpected(std::move(members.error()));
  DocMeta meta;
  // Only the JSON type of the floor is checked here; its base64 is not decoded at this point.
  if (auto read = platform::json::read_required(*members, "gone", meta.gone, platform::json::read_string); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // The default false stands only when the member is missing; one that is present has to read as a
  // boolean, or the record is rejected.
  if (const platform::json::Value* alive = members->get("alive")) {
    if (auto read = platform::json::assign(meta.alive, platform::json::read_bool(*alive)); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  return meta;
}

}  // namespace velkor::datastore
