// Log targets shared by the protocol components and the engine's roads.
// Constants only.
#pragma once

#include <string_view>

namespace velkor::protocol {

// The seven targets that follow extend this text with "::" and a suffix, so a filter matching by
// prefix covers them together.
inline constexpr std::string_view kProtocolLogTarget = "velkor::protocol";
inline constexpr std::string_view kStorageLogTarget = "velkor::protocol::storage";
inline constexpr std::string_view kSessionLogTarget = "velkor::protocol::session";
inline constexpr std::string_view kSendLogTarget = "velkor::protocol::send";
inline constexpr std::string_view kReceiveLogTarget = "velkor::protocol::receive";
inline constexpr std::string_view kSecurityLogTarget = "velkor::protocol::security";
// The suffix is message_dispatch, so filters must use the text and not the constant's name.
inline constexpr std::string_view kDispatchLogTarget = "velkor::protocol::message_dispatch";
inline constexpr std::string_view kDecryptionQueueLogTarget = "velkor::protocol::decryption_queue";
// Lies outside velkor::protocol and needs a filter rule of its own.
inline constexpr std::string_view kGroupMeshLogTarget = "velkor::group_mesh";

}  // namespace velkor::protocol
