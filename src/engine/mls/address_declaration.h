// The signed proof the Reticulum gateway asks for before it binds a
// connection to this device's address.
#pragma once

#include <string>

#include "platform/base/bytes.h"

namespace velkor::engine {

inline constexpr std::size_t kGatewayChallengeBytes = 32;

struct AddressDeclaration {
  std::string address;
  Bytes public_key;  // the identity's Ed25519 public key
  Bytes signature;   // over the gateway proof payload of the address and challenge
  friend bool operator==(const AddressDeclaration&, const AddressDeclaration&) = default;
};

}  // namespace velkor::engine
