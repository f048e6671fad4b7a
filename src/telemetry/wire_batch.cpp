/*
 * Cuts a list of events into a batch, writes it as compact JSON and reads that JSON back.
 * cut_batch fills a Batch from the context, serializes it once with to_json and queues the
 * finished text, so later changes to the context do not reach batches already cut. Reading runs
 * the other way: read_batch parses the text and Batch::deserialize hands each member to a typed
 * reader, with RawEvent::deserialize doing the same per event. The first error ends the read and
 * is returned in place of a batch.
 */
#include "telemetry/wire_batch.h"

#include <array>
#include <limits>

#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "telemetry/log_target.h"

namespace velkor::telemetry {

namespace json = platform::json;
using platform::codec::Uuid;

namespace {

// Indexed by the numeric value of TelemetryOs, so the order must match the enum: os_wire_name
// looks up by value and read_os casts the position back. The list in the unknown-variant error of
// read_os has to be kept in step by hand.
constexpr std::array<std::string_view, 6> kOsNames = {"ios", "android", "linux", "macos", "windows", "other"};

// Separates two failures: a value that read_string rejects keeps that error, while a string that
// does not parse is reported as an invalid UUID.
std::expected<Uuid, json::JsonError> read_uuid(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto id = Uuid::parse(*text);
  if (!id) return std::unexpected(json::invalid_value(value, "a UUID"));
  return *id;
}

// The match is exact and case-sensitive. "linux" is found at position 2 and becomes
// TelemetryOs::Linux; "Linux" is an unknown variant and does not fall back to Other.
std::expected<TelemetryOs, json::JsonError> read_os(const json::Value& value) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "variant identifier"));
  for (std::size_t i = 0; i < kOsNames.size(); ++i) {
    if (value.as_string() == kOsNames[i]) return static_cast<TelemetryOs>(i);
  }
  return std::unexpected(
      json::unknown_variant(value.as_string(), {"ios", "android", "linux", "macos", "windows", "other"}));
}

}  // namespace

std::string_view os_wire_name(TelemetryOs os) {
  const auto index = static_cast<std::size_t>(os);
  // A value cast from outside the enum gets "other" and does not index past the table.
  return index < kOsNames.size() ? kOsNames[index] : "other";
}

bool RawEvent::write_json(std::string& out) const {
  json::Writer writer;
  writer.begin_object().key("type").string(type).key("ts_ms").i64(ts_ms).key("data").raw(data.to_json()).end_object();
  out += writer.text();
  return true;
}

std::expected<RawEvent, json::JsonError> RawEvent::deserialize(const json::Value& value) {
  static constexpr json::RecordShape<3> kShape{"struct RawEvent", {"type", "ts_ms", "data"}, 0b111, 3};
  RawEvent event;
  // The index is the member's position in kShape, so the case numbers and the name list must
  // change together.
  auto read = json::read_record(value, kShape, [&event](std::size_t index, const json::Value& member) {
    switch (index) {
      case 0:
        return json::assign(event.type, json::read_string(member));
      case 1:
        return json::assign(event.ts_ms, json::read_i64(member));
      default:
        // The data member is kept as it came, whatever its JSON type; its contents are not checked
        // here.
        event.data = member;
        return std::expected<void, json::JsonError>{};
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return event;
}

std::string Batch::to_json() const {
  json::Writer writer;
  writer.begin_object();
  writer.key("batch_id").string(batch_id.to_string());
  writer.key("session_id").string(session_id.to_string());
  if (device_id) writer.key("device_id").string(*device_id);
  writer.key("wire_version").u64(wire_version);
  writer.key("app_version").string(app_version);
  writer.key("os").string(os_wire_name(os));
  writer.key("os_major").u64(os_major);
  writer.key("sdk_version").string(sdk_version);
  writer.key("events").begin_array();
  for (const RawEvent& event : events) {
    std::string text;
    // The event goes through its own string first, so one that reports false is skipped without
    // leaving a partial element in the array.
    if (event.write_json(text)) writer.raw(text);
  }
  writer.end_array().end_object();
  return writer.take();
}

std::expected<Batch, json::JsonError> Batch::deserialize(const json::Value& value) {
  // The mask has one bit per name, lowest first. Its clear bit is bit 2, device_id, the one member
  // that to_json leaves out when absent.
  static constexpr json::RecordShape<9> kShape{
      "struct Batch",
      {"batch_id", "session_id", "device_id", "wire_version", "app_version", "os", "os_major", "sdk_version",
       "events"},
      0b1'1111'1011,
      9};
  Batch batch;
  auto read = json::read_record(value, kShape, [&batch](std::size_t index, const json::Value& member) {
    switch (index) {
      case 0:
        return json::assign(batch.batch_id, read_uuid(member));
      case 1:
        return json::assign(batch.session_id, read_uuid(member));
      case 2:
        return json::assign(batch.device_id,
                            json::read_optional(member, [](const json::Value& v) { return json::read_string(v); }));
      case 3:
        return json::assign(batch.wire_version, json::read_u8(member));
      case 4:
        return json::assign(batch.app_version, json::read_string(member));
      case 5:
        return json::assign(batch.os, read_os(member));
      case 6:
        return json::assign(batch.os_major, json::read_u16(member));
      case 7:
        return json::assign(batch.sdk_version, json::read_string(member));
      default: {
        if (!member.is_array()) return std::expected<void, json::JsonError>(
            std::unexpected(json::invalid_type(member, "a sequence")));
        // A single malformed event fails the whole batch; the events read before it are discarded
        // with the local batch.
        for (const json::Value& item : member.as_array()) {
          auto event = RawEvent::deserialize(item);
          if (!event) return std::expected<void, json::JsonError>(std::unexpected(std::move(event.error())));
          batch.events.push_back(std::move(*event));
        }
        return std::expected<void, json::JsonError>{};
      }
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return batch;
}

std::expected<Batch, json::JsonError> read_batch(std::string_view text) { return json::record_from_text<Batch>(text); }

void cut_batch(const CutContext& context, std::vector<RawEvent>& events, const Uuid& session_id,
               std::vector<QueuedBatch>& out) {
  if (events.empty()) return;
  // wire_version and sdk_version are not set below and keep the defaults of the struct.
  Batch batch;
  batch.batch_id =
      context.random != nullptr ? Uuid::v4(*context.random) : Uuid::v4();
  batch.session_id = session_id;
  batch.device_id = context.device_id;
  batch.app_version = context.app_version;
  batch.os = context.os;
  batch.os_major = context.os_major;
  batch.events = std::move(events);
  // A moved-from vector is valid but its contents are unspecified, so the clear is what guarantees
  // the caller an empty list.
  events.clear();
  if (context.debug_wire) {
    // Reads batch.events, as the caller's list has been emptied by now.
    for (const RawEvent& event : batch.events) {
      platform::log::debug(kPipeLogTarget, "telemetry wire event",
                           {platform::log::field("batch_id", batch.batch_id.to_string()),
                            platform::log::field("session_id", session_id.to_string()),
                            platform::log::field("event_type", event.type),
                            platform::log::field("ts_ms", std::to_string(event.ts_ms)),
                            platform::log::field("data", event.data.to_json())});
    }
  }
  const std::size_t count = batch.events.size();
  // seq stays none because TelemetryStore::append requires it. A negative clock is stored as 0,
  // since the cast to unsigned would turn it into a huge time, and the event count saturates at
  // the 32-bit maximum instead of wrapping.
  out.push_back(QueuedBatch{.seq = std::nullopt,
                            .body = batch.to_json(),
                            .batch_id = batch.batch_id,
                            .cut_at_ms = context.now_ms > 0 ? static_cast<std::uint64_t>(context.now_ms) : 0,
                            .record_count = static_cast<std::uint32_t>(
                                std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()))});
}

}  // namespace velkor::telemetry
