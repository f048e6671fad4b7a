/*
 * Writes and reads the persisted list of received messages as JSON. Reading goes from the outer
 * object through the entry list to each entry, and the first error ends it and is passed up
 * unchanged, so a caller gets a whole record or none. Only the JSON shape is checked here; whether
 * an id or hash text is usable is decided when Deduplicator::import_seen takes the entries.
 */
#include "reliability/dedup_seen_record.h"

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace velkor::reliability {

namespace json = platform::json;

namespace {

std::expected<SeenId, json::JsonError> read_seen_id(const json::Value& value) {
  auto object = json::ObjectReader::open(value, {"id", "sender_hash", "seen_at_ms"}, "struct SeenId");
  if (!object) return std::unexpected(std::move(object.error()));
  SeenId seen;
  // Values are judged before absences, as a scanning reader would.
  if (const json::Value* id = object->get("id")) {
    auto text = json::read_string(*id);
    if (!text) return std::unexpected(std::move(text.error()));
    seen.id = std::move(*text);
  }
  // Absence is allowed and leaves sender_hash empty, but a member that is present must read as a
  // string.
  if (const json::Value* sender = object->get("sender_hash")) {
    auto text = json::read_string(*sender);
    if (!text) return std::unexpected(std::move(text.error()));
    seen.sender_hash = std::move(*text);
  }
  if (const json::Value* at = object->get("seen_at_ms")) {
    auto millis = json::read_i64(*at);
    if (!millis) return std::unexpected(std::move(millis.error()));
    seen.seen_at_ms = *millis;
  }
  // Checked last, so an entry with an unreadable seen_at_ms and no id reports the bad value, not
  // the missing id.
  for (std::string_view name : {"id", "seen_at_ms"}) {
    if (auto member = object->required(name); !member) return std::unexpected(std::move(member.error()));
  }
  return seen;
}

std::expected<std::vector<SeenId>, json::JsonError> read_entries(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<SeenId> entries;
  entries.reserve(value.as_array().size());
  for (const json::Value& item : value.as_array()) {
    // One bad entry fails the whole list; nothing is skipped.
    auto seen = read_seen_id(item);
    if (!seen) return std::unexpected(std::move(seen.error()));
    entries.push_back(std::move(*seen));
  }
  return entries;
}

}  // namespace

std::string DedupSeenRecord::to_json() const {
  json::Writer out;
  out.begin_object().key("version").u64(version).key("entries").begin_array();
  for (const SeenId& seen : entries) {
    out.begin_object().key("id").string(seen.id);
    // Left out when there is none, so that reading the text back gives an empty sender_hash again.
    if (seen.sender_hash) out.key("sender_hash").string(*seen.sender_hash);
    out.key("seen_at_ms").i64(seen.seen_at_ms).end_object();
  }
  out.end_array().end_object();
  return out.take();
}

std::expected<DedupSeenRecord, json::JsonError> DedupSeenRecord::from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto object = json::ObjectReader::open(*parsed, {"version", "entries"}, "struct DedupSeenRecord");
  if (!object) return std::unexpected(std::move(object.error()));
  DedupSeenRecord record;
  // Version 7 is read without complaint, while 256 does not fit in a byte and is an error.
  if (const json::Value* version = object->get("version")) {
    auto read = json::read_u8(*version);
    if (!read) return std::unexpected(std::move(read.error()));
    record.version = *read;
  }
  if (const json::Value* entries = object->get("entries")) {
    auto read = read_entries(*entries);
    if (!read) return std::unexpected(std::move(read.error()));
    record.entries = std::move(*read);
  }
  // The record starts with version 1 and no entries, so without this check an empty object would
  // pass as a valid empty record.
  for (std::string_view name : {"version", "entries"}) {
    if (auto member = object->required(name); !member) return std::unexpected(std::move(member.error()));
  }
  return record;
}

}  // namespace velkor::reliability
