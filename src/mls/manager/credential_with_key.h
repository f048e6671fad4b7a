// The identity's MLS credential with its signature key. Value type.
#pragma once

#include <cstdint>

#include "platform/base/bytes.h"
#include "platform/mls/leaf_node.h"

namespace velkor::mls {

inline constexpr std::uint16_t kBasicCredentialType = 1;

// A basic credential whose identity is the user id's UTF-8, with the
// identity public key as its signature key.
struct CredentialWithKey {
  std::uint16_t credential_type = kBasicCredentialType;
  Bytes identity;
  Bytes signature_key;

  platform::mls::Credential credential() const { return platform::mls::BasicCredential{identity}; }
};

}  // namespace velkor::mls
