/*
 * Writes and reads the JSON that carries one MLS ciphertext with its group, epoch and optional
 * reply, forward and id data. The ciphertext passes through as text; its base64 is not decoded
 * here. The reader's switch follows the order of the names in kMessageShape, so a new field needs
 * its place in both.
 */
#include "group_mesh/message_payload.h"

#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"

namespace velkor::group_mesh {

namespace json = platform::json;

namespace {

// The mask covers indexes 0 to 2, so an object with only group_id, ciphertext and epoch parses and
// leaves the three optional fields unset.
constexpr json::RecordShape<6> kMessageShape{
    .type_name = "struct GroupMlsMessagePayload",
    .names = {"group_id", "ciphertext", "epoch", "reply_to", "forward_info", "message_id"},
    .required_mask = 0b111,
    .min_elements = 3};

}  // namespace

std::string GroupMlsMessagePayload::serialize() const {
  json::Writer out;
  out.begin_object();
  out.key("group_id").string(group_id);
  out.key("ciphertext").string(ciphertext);
  out.key("epoch").u64(epoch);
  if (reply_to) out.key("reply_to").string(*reply_to);
  if (forward_info) {
    out.key("forward_info");
    // The forward info writes itself into the same writer as the value of the key just written, so
    // nothing may come between the two calls.
    forward_info->serialize(out);
  }
  if (message_id) out.key("message_id").string(*message_id);
  out.end_object();
  return out.take();
}

std::expected<GroupMlsMessagePayload, json::JsonError> GroupMlsMessagePayload::parse(std::string_view text) {
  GroupMlsMessagePayload payload;
  auto read = json::read_record_text(
      text, kMessageShape, [&](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
        switch (index) {
          case 0:
            return json::assign(payload.group_id, json::read_string(member));
          case 1:
            return json::assign(payload.ciphertext, json::read_string(member));
          case 2:
            return json::assign(payload.epoch, json::read_u64(member));
          case 3:
            return json::assign(payload.reply_to, json::read_optional(member, json::read_string));
          case 4:
            return json::assign(payload.forward_info, json::read_optional(member, core::ForwardInfo::deserialize));
          default:
            return json::assign(payload.message_id, json::read_optional(member, json::read_string));
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return payload;
}

}  // namespace velkor::group_mesh
