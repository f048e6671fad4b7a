/*
 * Writes an outbox entry as one JSON text and reads it back, and decides which messages get such a
 * record. Reading hands the text to the shared record reader together with a shape table; the
 * reader passes back each member's index, and the index selects the entry field to fill. The
 * message itself is read through core::MessageMember, and the resend part through ResendRecord.
 * The table's name order, the case labels and the keys written must therefore agree.
 */
#include "delivery/outbox_record.h"

#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"
#include "platform/time/rfc3339.h"

namespace velkor::delivery {

namespace json = platform::json;

namespace {

// Records written before sealed messages kept their plaintext have no
// "resend" member and load without one; those written before entries kept
// whether a link took them have no "taken_by_a_link" and load as taken, as
// one may have been.
constexpr json::RecordShape<8> kOutboxEntryShape{
    .type_name = "struct OutboxEntry",
    .names = {"message", "attempt_count", "first_sent_at", "last_sent_at", "last_transport", "relay_pushed",
              "resend", "taken_by_a_link"},
    .required_mask = 0b0001111,
    .min_elements = 6};

// A value that is not a string keeps the string reader's own error; a string that does not parse
// gets one naming the expected form.
std::expected<std::int64_t, json::JsonError> read_date_time(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto nanos = platform::time::parse_rfc3339(*text)) return *nanos;
  return std::unexpected(json::invalid_value(value, "an RFC 3339 date-time"));
}

std::expected<protocol::TransportType, json::JsonError> read_transport(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto type = protocol::transport_from_text(*text)) return *type;
  // This list only fills the error text. transport_from_text decides what is accepted, so a new
  // transport has to be added in both places.
  return std::unexpected(json::unknown_variant(*text, {"internet", "ble", "wifiDirect", "reticulum", "nostr"}));
}

// The message (member 0) goes to its own reader.
std::expected<void, json::JsonError> read_outbox_member(OutboxEntry& entry, std::size_t index,
                                                        const json::Value& value) {
  // The index is the position in kOutboxEntryShape.names, so 1 is attempt_count and 7 is
  // taken_by_a_link. Inserting or moving a name there shifts these labels.
  switch (index) {
    case 1:
      return json::assign(entry.attempt_count, json::read_u32(value));
    case 2:
      return json::assign(entry.first_sent_at, read_date_time(value));
    case 3:
      return json::assign(entry.last_sent_at, read_date_time(value));
    case 4:
      return json::assign(entry.last_transport, json::read_optional(value, read_transport));
    case 5:
      return json::assign(entry.relay_pushed, json::read_bool(value));
    case 7:
      return json::assign(entry.taken_by_a_link, json::read_bool(value));
    // Index 6, resend, is handled here.
    default:
      return json::assign(entry.resend, json::read_optional(value, ResendRecord::deserialize));
  }
}

}  // namespace

bool is_confirmation_probe(const core::Message& message) {
  // Only the start is compared: whatever follows the prefix is ignored, and content that has it
  // further in is not a probe.
  return message.content.starts_with(kConfirmProbePrefix);
}

bool outbox_entry_is_storable(const core::Message& message) {
  return message.content_type != core::ContentType::FileChunk && !is_confirmation_probe(message);
}

std::string outbox_entry_json(const OutboxEntry& entry) {
  json::Writer out;
  out.begin_object();
  entry.message.serialize("message", out);
  out.key("attempt_count").u64(entry.attempt_count);
  out.key("first_sent_at").string(platform::time::format_rfc3339(entry.first_sent_at));
  out.key("last_sent_at").string(platform::time::format_rfc3339(entry.last_sent_at));
  out.key("last_transport");
  if (entry.last_transport) {
    out.string(protocol::transport_text(*entry.last_transport));
  } else {
    out.null();
  }
  out.key("relay_pushed").boolean(entry.relay_pushed);
  // Without a resend part the key is left out, not written as null as last_transport is.
  if (entry.resend) {
    out.key("resend");
    entry.resend->serialize(out);
  }
  // Written even when false, because a record without this member loads as true.
  out.key("taken_by_a_link").boolean(entry.taken_by_a_link);
  out.end_object();
  return out.take();
}

std::expected<OutboxEntry, json::JsonError> outbox_entry_from_json(std::string_view text) {
  OutboxEntry entry;
  // Has to precede the read, so that a stored false can overwrite it.
  entry.taken_by_a_link = true;  // unless the record says otherwise
  auto read = json::read_record_text(
      text, kOutboxEntryShape,
      [&entry](std::size_t index, const json::Value& value) { return read_outbox_member(entry, index, value); },
      core::MessageMember{0, &entry.message});
  if (!read) return std::unexpected(std::move(read.error()));
  return entry;
}

}  // namespace velkor::delivery
