/*
 * Turns a key package payload into JSON text and back, and decides whether two payloads say the
 * same thing apart from their times. Writer and reader share the member names, and the reader also
 * depends on their order in the record shape, which it uses to pick the field for each member. The
 * functions keep no state, and a failed read returns an error in place of a partly filled payload.
 */
#include "engine/mls/key_package_payload.h"

#include "mls/manager/json_bytes.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"

namespace velkor::engine {

namespace json = platform::json;

namespace {

// The position of a name is the index passed to the reader's switch, so a name moved or inserted
// here needs the same change there. The mask 0b11 makes the first two names required.
constexpr json::RecordShape<11> kKeyPackagePayloadShape{
    .type_name = "struct KeyPackagePayload",
    .names = {"user_id", "key_package_data", "remaining_lifetime_ms", "timestamp_ms", "session_reset", "wire_versions",
              "env_versions", "rich_versions", "data_versions", "ctrl_versions", "nostr_pubkey"},
    .required_mask = 0b11,
    .min_elements = 2};

}  // namespace

bool same_package_and_advert(const KeyPackagePayload& a, const KeyPackagePayload& b) {
  // A copy of b takes over both times from a, then the default comparison covers everything else,
  // including fields added later. Payloads stamped 1000 and 2000 but otherwise alike are equal.
  KeyPackagePayload timeless = b;
  timeless.remaining_lifetime_ms = a.remaining_lifetime_ms;
  timeless.timestamp_ms = a.timestamp_ms;
  return a == timeless;
}

std::string write_key_package_payload(const KeyPackagePayload& payload) {
  json::Writer out;
  out.begin_object();
  out.key("user_id").string(payload.user_id);
  out.key("key_package_data");
  mls::write_byte_array(out, payload.key_package_data);
  out.key("remaining_lifetime_ms").u64(payload.remaining_lifetime_ms);
  out.key("timestamp_ms").u64(payload.timestamp_ms);
  out.key("session_reset").boolean(payload.session_reset);
  const std::pair<std::string_view, const Bytes*> lists[] = {{"wire_versions", &payload.wire_versions},
                                                             {"env_versions", &payload.env_versions},
                                                             {"rich_versions", &payload.rich_versions},
                                                             {"data_versions", &payload.data_versions},
                                                             {"ctrl_versions", &payload.ctrl_versions}};
  for (const auto& [name, list] : lists) {
    out.key(name);
    mls::write_byte_array(out, *list);
  }
  // An absent key leaves the member out, and the reader then keeps its empty optional.
  if (payload.nostr_pubkey) out.key("nostr_pubkey").string(*payload.nostr_pubkey);
  out.end_object();
  return out.take();
}

std::expected<KeyPackagePayload, json::JsonError> read_key_package_payload(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(json::invalid_type(*value, kKeyPackagePayloadShape.type_name));
  KeyPackagePayload payload;
  // In the order of names 5 to 9 of the shape, because the default case finds its list by
  // position.
  Bytes* const lists[] = {&payload.wire_versions, &payload.env_versions, &payload.rich_versions, &payload.data_versions,
                          &payload.ctrl_versions};
  auto read = json::read_record(
      *value, kKeyPackagePayloadShape,
      [&](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
        switch (index) {
          case 0:
            return json::assign(payload.user_id, json::read_string(member));
          case 1:
            return json::assign(payload.key_package_data, mls::read_byte_array(member));
          case 2:
            return json::assign(payload.remaining_lifetime_ms, json::read_u64(member));
          case 3:
            return json::assign(payload.timestamp_ms, json::read_u64(member));
          case 4:
            return json::assign(payload.session_reset, json::read_bool(member));
          case 10:
            return json::assign(payload.nostr_pubkey,
                                json::read_optional(member, [](const json::Value& v) { return json::read_string(v); }));
          default:
            // Indexes 5 to 9 arrive here: 5 gives lists[0], wire_versions, and 9 gives lists[4],
            // ctrl_versions.
            return json::assign(*lists[index - 5], mls::read_byte_array(member));
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return payload;
}

}  // namespace velkor::engine
