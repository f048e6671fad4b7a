// Error type of the MLS (RFC 9420) implementation: a kind and a text that
// never carries secret material, plus, for storage failures, the storage
// implementation's own error carried through unchanged. Plain value type.
#pragma once

#include <any>
#include <string>
#include <utility>

namespace velkor::platform::mls {

struct MlsLibError {
  enum class Kind {
    Malformed,          // bytes that do not decode as the expected structure
    InvalidInput,       // a value the operation cannot use (wrong size, wrong type, out of range)
    Crypto,             // a primitive refused its inputs (bad key, low-order point)
    DecryptionFailed,   // AEAD or HPKE authentication failed
    ForeignSenderData,  // a PrivateMessage's sender data does not open: not sealed in this group's epoch
    InvalidSignature,
    InvalidMac,          // membership tag or confirmation tag mismatch
    GenerationTooOld,    // key outside the out-of-order window
    GenerationUsed,      // key already used: the message is a replay
    GenerationReused,    // key already used by another message: the sender's state went back
    GenerationTooFar,    // key beyond the maximum forward distance
    Exhausted,           // a ratchet or sequence counter would overflow
    ProtocolViolation,   // a tree, leaf, proposal list or commit that breaks a rule of the protocol
    Unsupported,         // a valid feature this implementation refuses (external commits, ReInit, ...)
    WrongEpoch,          // a message for an epoch other than the group's
    EpochTooOld,         // a message for an epoch whose secrets are gone
    InvalidState,        // the group cannot do this now (inactive, own commit pending, proposals queued)
    NotFound,            // a key package, PSK or proposal the operation needs is not available
    LifetimeExpired,     // a leaf's lifetime ended before the given time
    LifetimeNotStarted,  // a leaf's lifetime starts after the given time
    Storage,             // the storage provider failed; `cause` holds its own error
    NonMemberSender,     // a PublicMessage framed by a sender outside the tree; the text names the sender's kind
  };
  MlsLibError(Kind kind_in, std::string message_in, std::any cause_in = {})
      : kind(kind_in), message(std::move(message_in)), cause(std::move(cause_in)) {}

  Kind kind;
  std::string message;
  // Storage: the provider's error object, handed back to the caller as it was.
  std::any cause;

  const std::string& display() const { return message; }
  friend bool operator==(const MlsLibError& a, const MlsLibError& b) { return a.kind == b.kind; }
};

MlsLibError malformed(std::string detail);
MlsLibError invalid_input(std::string detail);
MlsLibError protocol_violation(std::string detail);
MlsLibError unsupported(std::string detail);

}  // namespace velkor::platform::mls
