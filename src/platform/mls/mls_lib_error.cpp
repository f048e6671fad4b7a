/*
 * Each helper pairs one error kind with a fixed text prefix and the caller's detail, leaving
 * `cause` empty. Errors compare equal by kind alone, so the detail never affects a comparison.
 */
#include "platform/mls/mls_lib_error.h"

namespace velkor::platform::mls {

MlsLibError malformed(std::string detail) {
  return MlsLibError{MlsLibError::Kind::Malformed, "malformed MLS data: " + detail};
}

MlsLibError invalid_input(std::string detail) {
  return MlsLibError{MlsLibError::Kind::InvalidInput, "invalid MLS input: " + detail};
}

MlsLibError protocol_violation(std::string detail) {
  return MlsLibError{MlsLibError::Kind::ProtocolViolation, "MLS protocol violation: " + detail};
}

MlsLibError unsupported(std::string detail) {
  return MlsLibError{MlsLibError::Kind::Unsupported, "unsupported MLS feature: " + detail};
}

}  // namespace velkor::platform::mls
