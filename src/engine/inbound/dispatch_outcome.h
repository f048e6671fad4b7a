// What the inbound dispatch and the content stage tell the receive core to
// do with a frame: acknowledge it, forget its id, or go on with it as
// content. Value types.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::engine {

struct DispatchOutcome {
  enum class Kind : std::uint8_t {
    NotControl,      // not consumed: ordinary content
    Handled,         // consumed; acknowledged when asked for
    Rejected,        // refused by a gate: no acknowledgement, id forgotten
    Unacknowledged,  // unusable now: no acknowledgement, id forgotten so a resend counts
    Plaintext,       // decrypted: go on with `plaintext` as the content
  };
  Kind kind = Kind::NotControl;
  std::string plaintext;  // Plaintext only
  // Handled although its seal did not open here: acknowledged without a
  // proof of receipt, and its id not held as received.
  bool unopened = false;

  static DispatchOutcome not_control() { return {}; }
  static DispatchOutcome handled() { return {.kind = Kind::Handled, .plaintext = {}}; }
  static DispatchOutcome handled_unopened() { return {.kind = Kind::Handled, .plaintext = {}, .unopened = true}; }
  static DispatchOutcome rejected() { return {.kind = Kind::Rejected, .plaintext = {}}; }
  static DispatchOutcome unacknowledged() { return {.kind = Kind::Unacknowledged, .plaintext = {}}; }
  static DispatchOutcome decrypted(std::string text) { return {.kind = Kind::Plaintext, .plaintext = std::move(text)}; }

  friend bool operator==(const DispatchOutcome&, const DispatchOutcome&) = default;
};

// The content stage's answer for a file chunk; HandledUnopened as
// DispatchOutcome::handled_unopened.
enum class ChunkOutcome : std::uint8_t { Handled, HandledUnopened, Unacknowledged, Rejected };

}  // namespace velkor::engine
