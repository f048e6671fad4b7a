// Log targets shared by the protocol components and the engine's roads.
// Constants only.
#pragma once

#include <string_view>

namespace velkor::protocol {

inline constexpr std::string_view kProtocolLogTarget = "velkor::protocol";
inline constexpr std::string_view kStorageLogTarget = "velkor::protocol::storage";
inline constexpr std::string_view kDecryptionQueueLogTarget = "velkor::protocol::decryption_queue";
inline constexpr std::string_view kMessageDispatchLogTarget = "velkor::protocol::message_dispatch";

}  // namespace velkor::protocol
