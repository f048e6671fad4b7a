#include "protocol/decryption_queue/pending_decrypt_record.h"

#include <array>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace velkor::protocol {

namespace json = platform::json;

namespace {

constexpr std::array<std::string_view, 5> kMembers = {"version", "peer_id", "message", "first_received_at_ms",
                                                      "received_via"};
constexpr std::size_t kRequiredMembers = 4;

std::expected<std::optional<transport::TransportType>, json::JsonError> read_link(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto type = transport::transport_from_text(*text)) return type;
  return std::unexpected(json::unknown_variant(*text, {"internet", "ble", "wifiDirect", "reticulum", "nostr"}));
}

template <typename T>
std::expected<void, json::JsonError> store(T& field, std::expected<T, json::JsonError> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  field = std::move(*read);
  return {};
}

std::expected<void, json::JsonError> read_member(PendingDecryptRecord& record, std::size_t index,
                                                 const json::Value& value) {
  switch (index) {
    case 0:
      return store(record.version, json::read_u64(value));
    case 1:
      return store(record.peer_id, json::read_string(value));
    case 2:
      return store(record.message, core::Message::deserialize(value));
    case 3:
      return store(record.first_received_at_ms, json::read_i64(value));
    default:
      return store(record.received_via, read_link(value));
  }
}

std::string write_record(std::uint64_t version, std::string_view peer_id, const core::Message& message,
                         std::int64_t first_received_at_ms, std::optional<transport::TransportType> received_via) {
  json::Writer out;
  out.begin_object().key("version").u64(version).key("peer_id").string(peer_id);
  message.serialize("message", out);
  out.key("first_received_at_ms").i64(first_received_at_ms).key("received_via");
  if (received_via) {
    out.string(transport::transport_text(*received_via));
  } else {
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
                                        std::optional<transport::TransportType> received_via) {
  return write_record(kPendingDecryptRecordVersion, peer_id, message, first_received_at_ms, received_via);
}

std::expected<PendingDecryptRecord, json::JsonError> PendingDecryptRecord::from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  PendingDecryptRecord record;
  if (parsed->is_array()) {
    auto reader = json::ArrayReader::open(*parsed, kRequiredMembers, kMembers.size(), "struct PendingDecryptRecord");
    if (!reader) return std::unexpected(std::move(reader.error()));
    for (std::size_t i = 0; i < reader->size(); ++i) {
      if (auto read = read_member(record, i, *reader->get(i)); !read) return std::unexpected(std::move(read.error()));
    }
    return record;
  }
  auto reader = json::ObjectReader::open(*parsed, {kMembers[0], kMembers[1], kMembers[2], kMembers[3], kMembers[4]},
                                         "struct PendingDecryptRecord");
  if (!reader) return std::unexpected(std::move(reader.error()));
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    const json::Value* value = reader->get(kMembers[i]);
    if (value == nullptr) {
      if (i < kRequiredMembers) return std::unexpected(json::missing_field(kMembers[i]));
      continue;
    }
    if (auto read = read_member(record, i, *value); !read) return std::unexpected(std::move(read.error()));
  }
  return record;
}

bool pending_decrypt_restore_order(const PendingDecryptRecord& a, const PendingDecryptRecord& b) {
  if (a.first_received_at_ms != b.first_received_at_ms) return a.first_received_at_ms < b.first_received_at_ms;
  // The hyphenated lower-case text orders exactly as the id's bytes.
  return a.message.id < b.message.id;
}

}  // namespace velkor::protocol
