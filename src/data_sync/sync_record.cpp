/*
 * Converts a space's SyncRecord to JSON text and back. Both directions are pure, and the encoder
 * leaves out empty members, which the decoder reads back as empty, so a record survives the round
 * trip.
 */
#include "data_sync/sync_record.h"

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace velkor::data_sync {

namespace json = platform::json;

std::string encode_sync_record(const SyncRecord& record) {
  json::Writer out;
  out.reserve(128);
  out.begin_object();
  if (record.in_flight) out.key("in_flight").string(*record.in_flight);
  if (!record.quarantined.empty()) {
    out.key("quarantined").begin_array();
    for (const std::string& fingerprint : record.quarantined) out.string(fingerprint);
    out.end_array();
  }
  out.end_object();
  return out.take();
}

SyncRecord decode_sync_record(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return {};
  SyncRecord record;
  // A null member is treated like a missing one and does not spoil the record.
  if (const json::Value* in_flight = parsed->find("in_flight"); in_flight != nullptr && !in_flight->is_null()) {
    auto fingerprint = json::read_string(*in_flight);
    if (!fingerprint) return {};
    record.in_flight = std::move(*fingerprint);
  }
  if (const json::Value* quarantined = parsed->find("quarantined"); quarantined != nullptr && !quarantined->is_null()) {
    if (!quarantined->is_array()) return {};
    for (const json::Value& item : quarantined->as_array()) {
      auto fingerprint = json::read_string(item);
      // One bad item drops everything read so far, in_flight included:
      // {"in_flight":"a","quarantined":[1]} decodes to an empty record, never to a half-filled
      // one.
      if (!fingerprint) return {};
      record.quarantined.push_back(std::move(*fingerprint));
    }
  }
  return record;
}

}  // namespace velkor::data_sync
