// Error type of the MLS (RFC 9420) implementation: a kind and a text that
// never carries secret material. Plain value type.
#pragma once

#include <string>

namespace velkor::platform::mls {

struct MlsLibError {
  enum class Kind {
    Malformed,         // bytes that do not decode as the expected structure
    InvalidInput,      // a value the operation cannot use (wrong size, wrong type, out of range)
    Crypto,            // a primitive refused its inputs (bad key, low-order point)
    DecryptionFailed,  // AEAD or HPKE authentication failed
    InvalidSignature,
    InvalidMac,        // membership tag or confirmation tag mismatch
    GenerationTooOld,  // key outside the out-of-order window, or already used
    GenerationTooFar,  // key beyond the maximum forward distance
    Exhausted,         // a ratchet or sequence counter would overflow
  };
  Kind kind;
  std::string message;

  const std::string& display() const { return message; }
  friend bool operator==(const MlsLibError& a, const MlsLibError& b) { return a.kind == b.kind; }
};

MlsLibError malformed(std::string detail);
MlsLibError invalid_input(std::string detail);

}  // namespace velkor::platform::mls
