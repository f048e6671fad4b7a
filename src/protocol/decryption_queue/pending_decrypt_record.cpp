/*
 * Converts parked messages to and from their stored JSON. Both writing entry points share
 * write_record, so a record built from a queued message and one written from a
 * PendingDecryptRecord have the same form. Reading goes through the generic record reader, which
 * hands members to read_member by their position in kShape, while the message goes straight to its
 * own reader.
 */
#include "protocol/decryption_queue/pending_decrypt_record.h"

#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"

namespace velkor::protocol {

namespace json = platform::json;

namespace {

// The first four members are required; the array form may stop after them.
constexpr json::RecordShape<5> kShape{
    .type_name = "struct PendingDecryptRecord",
    .names = {"version", "peer_id", "message", "first_received_at_ms", "received_via"},
    .required_mask = 0b01111,
    .min_elements = 4};

// The outer result tells failure from success, the inner optional whether a link is known. Null is
// a success holding no link, whereas an unrecognised link name is an error and is not turned into
// "none".
std::expected<std::optional<protocol::TransportType>, json::JsonError> read_link(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto type = protocol::transport_from_text(*text)) return type;
  return std::unexpected(json::unknown_variant(*text, {"internet", "ble", "wifiDirect", "reticulum", "nostr"}));
}

// The message (member 2) goes to its own reader.
std::expected<void, json::JsonError> read_member(PendingDecryptRecord& record, std::size_t index,
                                                 const json::Value& value) {
  // The cases are positions in kShape.names, so reordering the names means renumbering them. Index
  // 2 has no case because MessageMember takes it; default stands for index 4.
  switch (index) {
    case 0:
      return json::assign(record.version, json::read_u64(value));
    case 1:
      return json::assign(record.peer_id, json::read_string(value));
    case 3:
      return json::assign(record.first_received_at_ms, json::read_i64(value));
    default:
      return json::assign(record.received_via, read_link(value));
  }
}

std::string write_record(std::uint64_t version, std::string_view peer_id, const core::Message& message,
                         std::int64_t first_received_at_ms, std::optional<protocol::TransportType> received_via) {
  json::Writer out;
  out.begin_object().key("version").u64(version).key("peer_id").string(peer_id);
  message.serialize("message", out);
  out.key("first_received_at_ms").i64(first_received_at_ms).key("received_via");
  if (received_via) {
    out.string(protocol::transport_text(*received_via));
  } else {
    // An unknown link is written as an explicit null, which read_link accepts.
    out.null();
  }
  out.end_object();
  return out.take();
}

}  // namespace

std::string PendingDecryptRecord::to_json() const {
  return write_record(version, peer_id, message, first_received_at_ms, received_via);
}

std::string pending_decrypt_record_json(std::string_view peer_id, const core::Message& message,
                                        std::int64_t first_received_at_ms,
                                        std::optional<protocol::TransportType> received_via) {
  return write_record(kPendingDecryptRecordVersion, peer_id, message, first_received_at_ms, received_via);
}

std::expected<PendingDecryptRecord, json::JsonError> PendingDecryptRecord::from_json(std::string_view text) {
  // The members start with their defaults, so received_via stays empty when the text leaves it
  // out.
  PendingDecryptRecord record;
  auto read = json::read_record_text(
      text, kShape,
      [&record](std::size_t index, const json::Value& value) { return read_member(record, index, value); },
      core::MessageMember{2, &record.message});
  if (!read) return std::unexpected(std::move(read.error()));
  return record;
}

bool pending_decrypt_restore_order(const PendingDecryptRecord& a, const PendingDecryptRecord& b) {
  // A record from 1000 comes before one from 2000 whatever their ids; the ids decide only between
  // equal times. Two records equal in both give false either way round, as a sort comparison
  // requires.
  if (a.first_received_at_ms != b.first_received_at_ms) return a.first_received_at_ms < b.first_received_at_ms;
  // The hyphenated lower-case text orders exactly as the id's bytes.
  return a.message.id < b.message.id;
}

}  // namespace velkor::protocol
