// Reading helpers of the JSON forms of the records built on the core:
// UUID texts and checked ids. The record loop itself is the platform's.
// Pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/content_type.h"
#include "core/message_priority.h"
#include "platform/codec/uuid.h"
#include "platform/json/json_error.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/value.h"

namespace velkor::core {

using platform::json::assign;
using platform::json::read_optional;
using platform::json::read_record;
using platform::json::record_from_text;
using platform::json::RecordShape;

// A JSON string in one of the four UUID text forms.
std::expected<platform::codec::Uuid, platform::json::JsonError> read_uuid(const platform::json::Value& value);

// A JSON string that passes check_user_id; the failure is a custom error
// carrying the CoreError's text ("Invalid user ID: ...").
std::expected<std::string, platform::json::JsonError> read_user_id(const platform::json::Value& value);

// Same with check_app_id ("Invalid app ID: ...").
std::expected<std::string, platform::json::JsonError> read_app_id(const platform::json::Value& value);

// A JSON string that priority_from_name reads.
std::expected<MessagePriority, platform::json::JsonError> read_priority_name(const platform::json::Value& value);

// A JSON string, read leniently as content_type_from_name does.
std::expected<ContentType, platform::json::JsonError> read_content_type_name(const platform::json::Value& value);

}  // namespace velkor::core
