// The checks every send road applies to what a caller hands in: user and
// app ids by the identifier rules, content by its size. Pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/vocabulary.h"
#include "platform/codec/uuid.h"
#include "protocol/protocol_error.h"

namespace velkor::engine {

// The largest content a direct message may carry; larger payloads go
// through media sends.
inline constexpr std::size_t kMaxContentBytes = 262'144;

// "Invalid recipient user ID: {core error}", whatever role the id plays.
std::expected<std::string_view, ProtocolError> validate_user_id(std::string_view user_id);
// An absent app id passes as absent; "Invalid app_id: {core error}".
std::expected<std::optional<std::string_view>, ProtocolError> validate_app_id(std::optional<std::string_view> app_id);
// "Message content too large: {} bytes (max {}); use send_media for large payloads".
std::expected<void, ProtocolError> validate_content_size(std::size_t length);
// An absent reply target passes as absent; "Invalid reply_to_msg: {core error}".
std::expected<std::optional<platform::codec::Uuid>, ProtocolError> parse_reply_target(
    const std::optional<std::string>& reply_to);

}  // namespace velkor::engine
