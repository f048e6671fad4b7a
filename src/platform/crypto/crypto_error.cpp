/*
 * Turns a CryptoError into readable text: a fixed phrase for its kind, then a colon and the detail
 * when there is one.
 */
#include "platform/crypto/crypto_error.h"

namespace velkor::platform::crypto {

namespace {

const char* kind_text(CryptoError::Kind kind) {
  switch (kind) {
    case CryptoError::Kind::InvalidKeyLength:
      return "Invalid key length";
    case CryptoError::Kind::InvalidKey:
      return "Invalid key";
    case CryptoError::Kind::InvalidSignatureFormat:
      return "Invalid signature format";
    case CryptoError::Kind::BadSignature:
      return "Signature verification failed";
    case CryptoError::Kind::AuthenticationFailed:
      return "Authentication failed";
    case CryptoError::Kind::InvalidLength:
      return "Invalid length";
    case CryptoError::Kind::LowOrderPoint:
      return "Low-order point";
    case CryptoError::Kind::Backend:
      return "Cryptographic backend failure";
  }
  // Reached only for a value outside the enumerators above. With no default case in the switch,
  // compilers can warn when a new kind lacks its text.
  return "Cryptographic error";
}

}  // namespace

std::string CryptoError::display() const {
  std::string text = kind_text(kind);
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return text;
}

}  // namespace velkor::platform::crypto
