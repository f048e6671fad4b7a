// The contents of the connection handshake's two payload-carrying
// messages: the reserved prefix followed by a compact JSON object whose
// members are written in a fixed order, optional ones left out when
// absent. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"

namespace velkor::delivery {

// The longest first text a connection request may carry, in bytes.
inline constexpr std::size_t kMaxInitialMessageBytes = 4096;

// "__CONN_REQ__" {"sender_name","timestamp_ms","key_package","initial_message"};
// the key package is an array of byte values.
std::string connection_request_content(std::string_view sender_name, std::int64_t timestamp_ms,
                                       std::optional<ByteView> key_package,
                                       std::optional<std::string_view> initial_message);

// "__CONN_ACC__" {"accepted_by_name","timestamp_ms","key_package"}.
std::string connection_accepted_content(std::string_view accepted_by_name, std::int64_t timestamp_ms,
                                        std::optional<ByteView> key_package);

}  // namespace velkor::delivery
