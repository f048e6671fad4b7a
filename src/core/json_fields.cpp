#include "core/json_fields.h"

#include "core/path_component.h"
#include "platform/json/reader.h"

namespace velkor::core {

namespace json = platform::json;

std::expected<platform::codec::Uuid, json::JsonError> read_uuid(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto uuid = platform::codec::Uuid::parse(*text);
  if (!uuid) return std::unexpected(json::invalid_value(value, "a UUID string"));
  return *uuid;
}

std::expected<std::string, json::JsonError> read_user_id(const json::Value& value) {
  auto text = json::read_string(value);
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

json::JsonError record_length_error(std::size_t found, std::size_t min, std::size_t max) {
  std::string expected = min == max ? "an array of " + std::to_string(max) + " elements"
                                    : "an array of " + std::to_string(min) + " to " + std::to_string(max) + " elements";
  return json::invalid_length(found, expected);
}

json::JsonError record_type_error(const json::Value& value, std::string_view type_name) {
  return json::invalid_type(value, type_name);
}

}  // namespace velkor::core
