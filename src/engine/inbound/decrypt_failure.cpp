/*
 * Reduces an MLS error to a small category number, maps that number to the event's failure code,
 * and decides which session errors point to a lasting split between the two ends. The numbers tie
 * the two switches together, so renumbering one means changing the other.
 */
#include "engine/inbound/decrypt_failure.h"

#include "mls/manager/group_store.h"

namespace velkor::engine {

std::uint8_t classify_decrypt_failure(const mls::MlsError& error) {
  using Kind = mls::MlsError::Kind;
  switch (error.kind) {
    case Kind::GroupNotFound:
    case Kind::SessionNotFound:
      return 0;
    case Kind::NotInitialized:
      return 1;
    case Kind::Decryption:
    case Kind::Deserialization:
    case Kind::InvalidMessage:
      return 2;
    case Kind::VerificationFailed:
    case Kind::InvalidPublicKey:
      return 3;
    case Kind::Storage:
    case Kind::CryptoGeneration:
    case Kind::Encryption:
    case Kind::SessionDesync:
    case Kind::MlsLib:
    case Kind::Signing:
      return 4;
    // Kinds not named above end here, Serialization among them, and decrypt_failure_code turns 5
    // into Unknown.
    default:
      return 5;
  }
}

bool calls_for_rekey(const mls::MlsError& error, std::string_view group_id) {
  // The session-id test keeps group messages out: a failure in a group must not re-key a
  // one-to-one session.
  return error.kind == mls::MlsError::Kind::Decryption && (error.ratchet_out_of_reach || error.sender_rewound) &&
         mls::is_session_group_id(group_id);
}

bool sealed_in_another_session(const mls::MlsError& error, std::string_view group_id) {
  return error.kind == mls::MlsError::Kind::Decryption && error.sealed_elsewhere && mls::is_session_group_id(group_id);
}

protocol::DecryptionFailureCode decrypt_failure_code(std::uint8_t category) {
  using Code = protocol::DecryptionFailureCode;
  switch (category) {
    case 1:
      return Code::NotInitialized;
    case 2:
      return Code::InvalidCiphertext;
    case 3:
      return Code::IdentityMismatch;
    case 4:
      return Code::CryptoFailure;
    default:
      return Code::Unknown;
  }
}

}  // namespace velkor::engine
