// Owned copies of byte views and secrets, for comparing against vectors.
// Header-only test helper.
#pragma once

#include <string_view>

#include "platform/base/bytes.h"
#include "platform/crypto/secret_bytes.h"

namespace velkor::test_support {

inline Bytes bytes_of(ByteView view) { return Bytes(view.begin(), view.end()); }
inline Bytes bytes_of(const platform::crypto::SecretBytes& secret) { return bytes_of(secret.view()); }
inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace velkor::test_support
