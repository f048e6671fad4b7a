// The content hash that names attachment bytes: lower-case hexadecimal
// SHA-256, 64 characters. Pure function.
#pragma once

#include <string>

#include "platform/base/bytes.h"

namespace velkor::datastore {

std::string attachment_hash(ByteView data);

}  // namespace velkor::datastore
