// Construction of every message the engine originates and the identifier
// and size checks of the send roads.
#include <fmt/format.h>

#include "core/path_component.h"
#include "engine/outbound/identifier_checks.h"
#include "engine/velkor.h"
#include "platform/base/arith.h"

namespace velkor::engine {

// Returns the view it was given, not a copy, so the caller's string must outlive the result.
std::expected<std::string_view, ProtocolError> validate_user_id(std::string_view user_id) {
  auto checked = core::check_user_id(user_id);
  if (!checked) {
    return std::unexpected(
        ProtocolError::invalid_argument(fmt::format("Invalid recipient user ID: {}", checked.error().display())));
  }
  return user_id;
}

std::expected<std::optional<std::string_view>, ProtocolError> validate_app_id(std::optional<std::string_view> app_id) {
  // Absence is a valid answer here; build_message later puts the configured app id in its place.
  if (!app_id) return std::nullopt;
  auto checked = core::check_app_id(*app_id);
  if (!checked) {
    return std::unexpected(ProtocolError::invalid_argument(fmt::format("Invalid app_id: {}", checked.error().display())));
  }
  return app_id;
}

std::expected<void, ProtocolError> validate_content_size(std::size_t length) {
  // The limit itself is allowed: 262,144 bytes pass and 262,145 are refused.
  if (length <= kMaxContentBytes) return {};
  return std::unexpected(ProtocolError::invalid_argument(fmt::format(
      "Message content too large: {} bytes (max {}); use send_media for large payloads", length, kMaxContentBytes)));
}

// The common end of the three builders below. Its own id checks run before the Lamport clock
// moves, so a message they refuse uses up no clock value.
std::expected<core::Message, ProtocolError> Velkor::build_message(std::string_view recipient, std::string content,
                                                                  core::MessagePriority priority,
                                                                  std::optional<platform::codec::Uuid> reply_to,
                                                                  std::optional<std::string> app_id) {
  if (auto sender = core::check_user_id(local_user_id_); !sender) {
    return std::unexpected(ProtocolError::core(std::move(sender.error())));
  }
  if (auto checked = core::check_user_id(recipient); !checked) {
    return std::unexpected(ProtocolError::core(std::move(checked.error())));
  }
  // The configured app id is checked when it is about to be used. One handed in by the caller is
  // not checked at this step, so send roads run validate_app_id on foreign input beforehand.
  if (!app_id) {
    if (auto configured = core::check_app_id(config_.app_id); !configured) {
      return std::unexpected(ProtocolError::core(std::move(configured.error())));
    }
    app_id = config_.app_id;
  }
  // Saturates instead of wrapping: at the largest value the clock stays there, whereas a wrap to 0
  // would order new messages before all older ones. Normally 41 becomes 42, and 42 is what the
  // message carries.
  lamport_clock_ = saturating_add<std::uint64_t>(lamport_clock_, 1);
  // Offered for storage before the message is built. If building then fails, the value is skipped
  // and not given out again.
  maybe_persist_lamport_clock(lamport_clock_);
  auto builder = core::Message::builder(local_user_id_, std::string(recipient), std::move(*app_id));
  builder.content(std::move(content))
      .priority(priority)
      .ttl(config_.initial_ttl)
      .lamport_clock(lamport_clock_)
      .reply_to_msg(reply_to);
  return core::Message::build(std::move(builder), *clock_, message_ids_random());
}

std::expected<core::Message, ProtocolError> Velkor::build_outbound_message(
    std::string_view recipient, std::string content, core::MessagePriority priority,
    std::optional<platform::codec::Uuid> reply_to, std::optional<std::string> app_id) {
  return build_message(recipient, std::move(content), priority, reply_to, std::move(app_id));
}

std::expected<core::Message, ProtocolError> Velkor::build_message_with_app(
    std::string_view recipient, std::string content, core::MessagePriority priority,
    std::optional<platform::codec::Uuid> reply_to, std::optional<std::string> app_id) {
  return build_message(recipient, std::move(content), priority, reply_to, std::move(app_id));
}

std::expected<core::Message, ProtocolError> Velkor::build_control_message(
    std::string_view recipient, std::string content, std::optional<core::MessagePriority> priority,
    std::optional<platform::codec::Uuid> reply_to, std::optional<std::string> app_id) {
  // A missing priority becomes Medium, the same level at which acknowledgement waits are
  // registered.
  return build_message(recipient, std::move(content), priority.value_or(core::MessagePriority::Medium), reply_to,
                       std::move(app_id));
}

}  // namespace velkor::engine
