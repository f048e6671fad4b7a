// Error type of the cryptographic primitives.
#pragma once

#include <string>

namespace velkor::platform::crypto {

struct CryptoError {
  enum class Kind {
    InvalidKeyLength,    // a key, nonce or tag of the wrong size
    InvalidKey,          // bytes that are not a valid key (bad scalar, not a point)
    InvalidSignatureFormat,
    BadSignature,        // well-formed but does not verify
    AuthenticationFailed,  // AEAD tag mismatch
    InvalidLength,       // requested output too long (HKDF) or input too large
    LowOrderPoint,       // X25519 result all zero
    Backend,             // the underlying library refused unexpectedly
  };
  Kind kind;
  std::string detail;  // never holds secret material

  std::string display() const;
  friend bool operator==(const CryptoError& a, const CryptoError& b) { return a.kind == b.kind; }
};

}  // namespace velkor::platform::crypto
