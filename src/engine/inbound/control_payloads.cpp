/*
 * Turns the JSON text of a control message into a typed struct, or into a JsonError that says why
 * it could not. Each public reader hands read_payload a shape table and a small callback;
 * read_payload parses the text, checks the outer form and lets read_record pass each member's
 * index and value to the callback. That index is the only link between a table and its callback,
 * so the order of the names and the order of the cases must change together. When a step fails,
 * the error is returned in place of the record, so a partly filled struct never leaves. The
 * readers keep no state between calls.
 */
#include "engine/inbound/control_payloads.h"

#include <array>

#include "mls/manager/json_bytes.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"

namespace velkor::engine {

namespace json = platform::json;
using json::JsonError;
using json::Value;

namespace {

// In the tables below, bit i of `required_mask` stands for `names[i]`, counted from the lowest
// bit, so the mask reads right to left against the list of names. `type_name` also goes into the
// error text when the outer value has the wrong form.
template <std::size_t N>
using Shape = json::RecordShape<N>;

constexpr Shape<3> kTypingShape{.type_name = "struct TypingIndicatorPayload",
                                .names = {"conversation_id", "is_typing", "timestamp_ms"},
                                .required_mask = 0b111,
                                .min_elements = 3};
constexpr Shape<2> kReadReceiptShape{.type_name = "struct ReadReceiptPayload",
                                     .names = {"message_ids", "timestamp_ms"},
                                     .required_mask = 0b11,
                                     .min_elements = 2};
// 0b1001 sets bits 0 and 3: "sender_name" and "timestamp_ms" must be there. Bits 1 and 2 are
// clear, so a request without "key_package" or "initial_message" is still read and leaves those
// fields empty.
constexpr Shape<4> kConnectionRequestShape{.type_name = "struct ConnectionRequestPayload",
                                           .names = {"sender_name", "key_package", "initial_message", "timestamp_ms"},
                                           .required_mask = 0b1001,
                                           .min_elements = 4};
// 0b101 requires "accepted_by_name" (bit 0) and "timestamp_ms" (bit 2) and leaves "key_package"
// (bit 1) optional.
constexpr Shape<3> kConnectionAcceptedShape{.type_name = "struct ConnectionAcceptedPayload",
                                            .names = {"accepted_by_name", "key_package", "timestamp_ms"},
                                            .required_mask = 0b101,
                                            .min_elements = 3};
constexpr Shape<2> kPresenceShape{.type_name = "struct PresencePayload",
                                  .names = {"status", "timestamp_ms"},
                                  .required_mask = 0b11,
                                  .min_elements = 2};
// 0b10 requires only "reason": an error that concerns no particular group can leave out
// "group_id".
constexpr Shape<2> kGroupErrorShape{.type_name = "struct GroupErrorPayload",
                                    .names = {"group_id", "reason"},
                                    .required_mask = 0b10,
                                    .min_elements = 2};
constexpr Shape<1> kUserGroupsShape{
    .type_name = "struct UserGroupsPayload", .names = {"groups"}, .required_mask = 0b1, .min_elements = 1};
constexpr Shape<3> kGroupSummaryShape{.type_name = "struct UserGroupSummaryPayload",
                                      .names = {"group_id", "name", "created_at"},
                                      .required_mask = 0b111,
                                      .min_elements = 3};

// Parses the text and reads one record from it; `object_only` refuses the
// positional array form.
template <typename Record, std::size_t N, typename ReadField>
std::expected<Record, JsonError> read_payload(std::string_view text, const Shape<N>& shape, bool object_only,
                                              ReadField read_field) {
  // The Value stays in this local until the record has been read, because the callback receives
  // references to its members.
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  // This must come before read_record, which takes the array form too. With `object_only` set, a
  // typing notice written as ["c1", true, 5] ends here with an invalid-type error, while a
  // presence payload in array form goes on.
  if (object_only && !value->is_object()) return std::unexpected(json::invalid_type(*value, shape.type_name));
  // Members start from the defaults in the struct. An optional member missing from the JSON never
  // reaches the callback and so keeps its empty default.
  Record record;
  // The wrapper adds the record under construction to what read_record passes, so the callbacks of
  // the public readers need no captures.
  auto read = json::read_record(*value, shape, [&](std::size_t index, const Value& member) {
    return read_field(record, index, member);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return record;
}

// Reads an array of strings, all or nothing: one element that is not a string fails the whole
// list. An empty array gives an empty list, and duplicates are kept in their order.
std::expected<std::vector<std::string>, JsonError> read_string_list(const Value& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<std::string> items;
  items.reserve(value.as_array().size());
  for (const Value& item : value.as_array()) {
    auto text = json::read_string(item);
    if (!text) return std::unexpected(std::move(text.error()));
    items.push_back(std::move(*text));
  }
  return items;
}

// A JSON null becomes an empty optional; another value goes to the byte-array reader. An absent
// member does not come through here at all, yet ends the same way through the field's default.
std::expected<std::optional<Bytes>, JsonError> read_optional_bytes(const Value& value) {
  return json::read_optional(value, [](const Value& v) { return mls::read_byte_array(v); });
}

std::expected<std::optional<std::string>, JsonError> read_optional_string(const Value& value) {
  return json::read_optional(value, [](const Value& v) { return json::read_string(v); });
}

// Reads one element of the "groups" list. It makes no object check of its own, so an element may
// be an object or a positional array whatever the form of the outer value.
std::expected<protocol::GroupSummary, JsonError> read_group_summary(const Value& value) {
  protocol::GroupSummary summary;
  auto read = json::read_record(value, kGroupSummaryShape, [&summary](std::size_t index, const Value& member) {
    switch (index) {
      case 0:
        return json::assign(summary.group_id, json::read_string(member));
      case 1:
        return json::assign(summary.name, json::read_string(member));
      // With three names in the shape, the only index left here is 2. A fourth name would land in
      // this branch too and overwrite `created_at`, so it needs a case of its own.
      default:
        return json::assign(summary.created_at, json::read_string(member));
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return summary;
}

// Joins a fixed lead-in, which brings its own colon and space, to the reader's message.
std::string prefixed(std::string_view prefix, const JsonError& error) {
  std::string text(prefix);
  text += error.display();
  return text;
}

}  // namespace

std::expected<TypingIndicatorPayload, JsonError> read_typing_indicator_payload(std::string_view text) {
  return read_payload<TypingIndicatorPayload>(
      text, kTypingShape, true, [](TypingIndicatorPayload& p, std::size_t index, const Value& v) {
        switch (index) {
          case 0:
            return json::assign(p.conversation_id, json::read_string(v));
          case 1:
            return json::assign(p.is_typing, json::read_bool(v));
          default:
            return json::assign(p.timestamp_ms, json::read_i64(v));
        }
      });
}

std::expected<ReadReceiptPayload, JsonError> read_read_receipt_payload(std::string_view text) {
  return read_payload<ReadReceiptPayload>(text, kReadReceiptShape, true,
                                          [](ReadReceiptPayload& p, std::size_t index, const Value& v) {
                                            // Goes through read_string_list, so one bad id refuses
                                            // the whole receipt; the ids before it are not
                                            // reported as read.
                                            if (index == 0) return json::assign(p.message_ids, read_string_list(v));
                                            return json::assign(p.timestamp_ms, json::read_i64(v));
                                          });
}

std::expected<ConnectionRequestPayload, JsonError> read_connection_request_payload(std::string_view text) {
  return read_payload<ConnectionRequestPayload>(
      text, kConnectionRequestShape, true, [](ConnectionRequestPayload& p, std::size_t index, const Value& v) {
        switch (index) {
          case 0:
            return json::assign(p.sender_name, json::read_string(v));
          case 1:
            return json::assign(p.key_package, read_optional_bytes(v));
          case 2:
            return json::assign(p.initial_message, read_optional_string(v));
          default:
            return json::assign(p.timestamp_ms, json::read_i64(v));
        }
      });
}

std::expected<ConnectionAcceptedPayload, JsonError> read_connection_accepted_payload(std::string_view text) {
  return read_payload<ConnectionAcceptedPayload>(
      text, kConnectionAcceptedShape, true, [](ConnectionAcceptedPayload& p, std::size_t index, const Value& v) {
        switch (index) {
          case 0:
            return json::assign(p.accepted_by_name, json::read_string(v));
          case 1:
            return json::assign(p.key_package, read_optional_bytes(v));
          default:
            return json::assign(p.timestamp_ms, json::read_i64(v));
        }
      });
}

std::expected<PresencePayload, JsonError> read_presence_payload(std::string_view text) {
  return read_payload<PresencePayload>(text, kPresenceShape, false,
                                       [](PresencePayload& p, std::size_t index, const Value& v) {
                                         // "status" is a required member, so the struct's default
                                         // of Online never stands in for a status the peer left
                                         // out.
                                         if (index == 0) return json::assign(p.status, protocol::read_presence_status(v));
                                         return json::assign(p.timestamp_ms, json::read_i64(v));
                                       });
}

std::expected<GroupErrorPayload, JsonError> read_group_error_payload(std::string_view text) {
  return read_payload<GroupErrorPayload>(text, kGroupErrorShape, false,
                                         [](GroupErrorPayload& p, std::size_t index, const Value& v) {
                                           if (index == 0) return json::assign(p.group_id, read_optional_string(v));
                                           return json::assign(p.reason, json::read_string(v));
                                         });
}

std::expected<UserGroupsPayload, JsonError> read_user_groups_payload(std::string_view text) {
  return read_payload<UserGroupsPayload>(
      text, kUserGroupsShape, false, [](UserGroupsPayload& p, std::size_t, const Value& v) -> std::expected<void, JsonError> {
        if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
        for (const Value& item : v.as_array()) {
          auto summary = read_group_summary(item);
          if (!summary) return std::unexpected(std::move(summary.error()));
          // Summaries are appended straight to the record. If a later element fails, read_payload
          // drops the record with those already added, so the caller sees either the full list or
          // an error.
          p.groups.push_back(std::move(*summary));
        }
        return {};
      });
}

std::string media_metadata_json_error(const JsonError& error) { return prefixed("invalid media metadata JSON: ", error); }
std::string rich_extras_json_error(const JsonError& error) { return prefixed("invalid rich extras JSON: ", error); }
std::string data_purpose_json_error(const JsonError& error) { return prefixed("invalid data purpose JSON: ", error); }

}  // namespace velkor::engine
