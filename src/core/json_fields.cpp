/*
 * Reads single JSON values into checked core types. Each reader first requires a string through
 * read_string and passes its error on; the text then goes to a parser or check. A rejected text
 * becomes a JsonError, except for content types, where unknown names are accepted.
 */
#include "core/json_fields.h"

#include "core/path_component.h"
#include "platform/json/reader.h"

namespace velkor::core {

namespace json = platform::json;

std::expected<platform::codec::Uuid, json::JsonError> read_uuid(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto uuid = platform::codec::Uuid::parse(*text);
  // The parser's own failure is dropped; the caller gets an error built from the JSON value and
  // the expected form.
  if (!uuid) return std::unexpected(json::invalid_value(value, "a UUID string"));
  return *uuid;
}

std::expected<std::string, json::JsonError> read_user_id(const json::Value& value) {
  auto text = json::read_string(value);
  // The result type matches read_string's here, so its error can be returned without rewrapping.
  if (!text) return text;
  if (auto checked = check_user_id(*text); !checked)
    return std::unexpected(json::custom_error(checked.error().display()));
  return text;
}

std::expected<std::string, json::JsonError> read_app_id(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return text;
  if (auto checked = check_app_id(*text); !checked)
    return std::unexpected(json::custom_error(checked.error().display()));
  return text;
}

std::expected<MessagePriority, json::JsonError> read_priority_name(const json::Value& value) {
  auto name = json::read_string(value);
  if (!name) return std::unexpected(std::move(name.error()));
  if (auto priority = priority_from_name(*name)) return *priority;
  return std::unexpected(json::invalid_value(value, "a message priority"));
}

std::expected<ContentType, json::JsonError> read_content_type_name(const json::Value& value) {
  auto name = json::read_string(value);
  if (!name) return std::unexpected(std::move(name.error()));
  // An unknown name such as "sticker" gives File, so only read_string can make this fail.
  return content_type_from_name(*name);
}

}  // namespace velkor::core
