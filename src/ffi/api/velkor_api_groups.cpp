// The host's group methods: each takes the protocol lock, runs one group
// operation of the core and converts its result (message ids and roles to
// text) and its error (the sends through the send conversion).
#include <fmt/format.h>

#include "engine/velkor.h"
#include "ffi/api/group_details.h"
#include "ffi/api/velkor_api.h"
#include "mls/manager/group_metadata.h"

namespace velkor::ffi {

namespace {

// Applies convert to a successful result and turns a ProtocolError into the host's error without
// calling convert. The return type is worked out from what convert returns, so a lambda giving
// std::string makes this return an expected std::string. It has to be a trailing type because it
// refers to the parameters.
template <typename T, typename Convert>
auto converted(std::expected<T, protocol::ProtocolError> result, Convert convert)
    -> std::expected<decltype(convert(std::move(*result))), VelkorError> {
  if (!result) return std::unexpected(VelkorError::from_protocol_error(result.error()));
  return convert(std::move(*result));
}

// Kept apart from converted because send failures need from_send_error. The ids stay in the order
// the core returned them, and an empty list is a success with no ids.
std::expected<std::vector<std::string>, VelkorError> sent_id_texts(
    std::expected<std::vector<platform::codec::Uuid>, protocol::ProtocolError> sent) {
  if (!sent) return std::unexpected(VelkorError::from_send_error(sent.error()));
  std::vector<std::string> texts;
  texts.reserve(sent->size());
  for (const platform::codec::Uuid& id : *sent) texts.push_back(id.to_string());
  return texts;
}

}  // namespace

// The query methods below share this shape: take the lock, run one core call, and let converted
// deal with both outcomes. A method that adds a new result type needs just a new conversion
// lambda.
std::expected<GroupDetails, VelkorError> VelkorApi::create_group(std::string_view name) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return converted(with_core(*guard, [&](engine::Velkor& core) { return core.create_group(name); }),
                   [](const mls::GroupRoster& roster) { return to_group_details(roster); });
}

std::expected<std::vector<std::string>, VelkorError> VelkorApi::list_groups() {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The ids are already text, so the lambda hands them through and converted is used for its error
  // handling.
  return converted(with_core(*guard, [](engine::Velkor& core) { return core.list_groups(); }),
                   [](std::vector<std::string> ids) { return ids; });
}

// There are three outcomes to keep apart: an error, a success with no details when the core
// returns no roster, and a success with details.
std::expected<std::optional<GroupDetails>, VelkorError> VelkorApi::get_group_info(std::string_view group_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return converted(with_core(*guard, [&](engine::Velkor& core) { return core.group_info(group_id); }),
                   [](const std::optional<mls::GroupRoster>& roster) {
                     // The details are wrapped in std::optional by hand because the two branches
                     // of ?: need a common type, which GroupDetails and nullopt do not have.
                     return roster ? std::optional(to_group_details(*roster)) : std::nullopt;
                   });
}

std::expected<std::map<std::string, std::string>, VelkorError> VelkorApi::get_group_roles(std::string_view group_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return converted(with_core(*guard, [&](engine::Velkor& core) { return core.group_roles(group_id); }),
                   [](const std::map<std::string, mls::GroupRole>& roles) {
                     std::map<std::string, std::string> texts;
                     // User ids are keys in the source map and so are unique, which means that
                     // emplace drops none of them.
                     for (const auto& [user, role] : roles) texts.emplace(user, mls::group_role_name(role));
                     return texts;
                   });
}

std::expected<std::string, VelkorError> VelkorApi::get_member_role(std::string_view group_id,
                                                                   std::string_view user_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The role name is copied into a std::string, since the host's result must own its text.
  return converted(with_core(*guard, [&](engine::Velkor& core) { return core.member_role(group_id, user_id); }),
                   [](mls::GroupRole role) { return std::string(mls::group_role_name(role)); });
}

std::expected<GroupRichReadiness, VelkorError> VelkorApi::group_rich_readiness(std::string_view group_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return converted(with_core(*guard, [&](engine::Velkor& core) { return core.group_rich_readiness(group_id); }),
                   [](engine::GroupRichReadiness readiness) {
                     // What the engine calls unknown_members is shown to the host as
                     // pending_members. The readiness arrives by value, so the list can be moved
                     // out of it.
                     return GroupRichReadiness{.ready = readiness.ready,
                                               .pending_members = std::move(readiness.unknown_members)};
                   });
}

// Any value the core returns on success is dropped here; the host learns only whether the
// invitation failed. Removing, leaving and renaming follow the same pattern.
std::expected<void, VelkorError> VelkorApi::invite_to_group(std::string_view group_id, std::string_view user_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto invited = with_core(*guard, [&](engine::Velkor& core) { return core.invite_to_group(group_id, user_id); });
  if (!invited) return std::unexpected(VelkorError::from_protocol_error(invited.error()));
  return {};
}

std::expected<void, VelkorError> VelkorApi::remove_from_group(std::string_view group_id, std::string_view user_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto removed = with_core(*guard, [&](engine::Velkor& core) { return core.remove_group_members(group_id, user_id); });
  if (!removed) return std::unexpected(VelkorError::from_protocol_error(removed.error()));
  return {};
}

std::expected<void, VelkorError> VelkorApi::leave_group(std::string_view group_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto left = with_core(*guard, [&](engine::Velkor& core) { return core.leave_group(group_id); });
  // Leaving reports its failure through the send conversion, unlike inviting, removing and
  // renaming. Switching it to from_protocol_error would change which errors the host sees.
  if (!left) return std::unexpected(VelkorError::from_send_error(left.error()));
  return {};
}

std::expected<void, VelkorError> VelkorApi::rename_group(std::string_view group_id, std::string_view new_name) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto renamed = with_core(*guard, [&](engine::Velkor& core) { return core.rename_group(group_id, new_name); });
  if (!renamed) return std::unexpected(VelkorError::from_protocol_error(renamed.error()));
  return {};
}

std::expected<void, VelkorError> VelkorApi::set_member_role(std::string_view group_id, std::string_view user_id,
                                                            std::string_view role_text) {
  // The role text is parsed before the lock is taken, so a wrong one is refused without waiting
  // for the protocol or touching the group. The message repeats the text given and lists the
  // accepted words.
  auto role = mls::parse_group_role(role_text);
  if (!role) {
    return std::unexpected(VelkorError(VelkorError::Kind::InvalidArgument,
                                       fmt::format("Invalid role '{}', must be 'admin' or 'member'", role_text)));
  }
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Reading *role is valid here because the empty case has already returned.
  auto changed = with_core(*guard, [&](engine::Velkor& core) { return core.set_member_role(group_id, user_id, *role); });
  if (!changed) return std::unexpected(VelkorError::from_protocol_error(changed.error()));
  return {};
}

// Returns a list because one group send can produce several message ids. An empty priority or
// reply id is passed on as empty, leaving the choice to the core.
std::expected<std::vector<std::string>, VelkorError> VelkorApi::send_group_message(
    std::string_view group_id, std::string content, std::optional<core::MessagePriority> priority,
    std::optional<std::string> reply_to_msg) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return sent_id_texts(with_core(*guard, [&](engine::Velkor& core) {
    // The content and reply id are moved out of the method's own parameters through the reference
    // capture, so the lambda must not run twice.
    return core.send_group_message(group_id, std::move(content), priority, std::move(reply_to_msg));
  }));
}

std::expected<std::vector<std::string>, VelkorError> VelkorApi::forward_message_to_group(
    std::string_view original_json, std::string_view group_id, std::optional<core::MessagePriority> priority) {
  // The original is parsed before locking, so malformed JSON costs no time under the lock. It is
  // reported as an invalid configuration, with the parser's own text appended.
  auto original = core::Message::deserialize(original_json);
  if (!original) {
    return std::unexpected(
        VelkorError::invalid_config("Failed to parse original message JSON: " + original.error().display()));
  }
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return sent_id_texts(with_core(*guard, [&](engine::Velkor& core) {
    // The parsed message stays owned by this method, which outlives the call. Failures from here
    // on are send errors and take the other conversion.
    return core.forward_message_to_group_core(*original, group_id, priority);
  }));
}

}  // namespace velkor::ffi
