// Byte fields of the MLS manager's own records: JSON arrays of integers
// 0 to 255, plainly or into wiping storage for private keys. Pure functions.
#pragma once

#include <expected>

#include "platform/base/bytes.h"
#include "platform/crypto/secret_bytes.h"
#include "platform/json/json_error.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace velkor::mls {

void write_byte_array(platform::json::Writer& out, ByteView bytes);
std::expected<Bytes, platform::json::JsonError> read_byte_array(const platform::json::Value& value);
std::expected<platform::crypto::SecretBytes, platform::json::JsonError> read_secret_byte_array(
    const platform::json::Value& value);

}  // namespace velkor::mls
