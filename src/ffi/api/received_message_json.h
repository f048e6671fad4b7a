// The JSON object receive_message hands to the host: keys in ascending
// byte order, the priority capitalised, forward information and media
// metadata (key material included) only when the message has them. Pure.
#pragma once

#include <string>

#include "core/message.h"

namespace velkor::ffi {

// A media description that cannot be written costs only its key (a WARN
// line); the object itself is written whole or an exception escapes.
std::string received_message_json(const core::Message& message);

}  // namespace velkor::ffi
