/*
 * Chains two platform calls: each byte of the 32-byte SHA-256 digest becomes two hex digits.
 */
#include "datastore/attachment_hash.h"

#include "platform/codec/hex.h"
#include "platform/crypto/hash.h"

namespace velkor::datastore {

std::string attachment_hash(ByteView data) { return platform::codec::hex_encode(platform::crypto::sha256(data)); }

}  // namespace velkor::datastore
