// Security warnings: the warning record handed to the event sink, and the
// state that raises some codes only once per peer (the codes and their
// texts are protocol/event_codes.h). Not thread-safe: the engine's protocol
// lock guards a SecurityWarnings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "protocol/event_codes.h"

namespace velkor::sealed {

using protocol::SecurityWarningCode;

// Codes 0, 1, 2, 3, 14 and 17.
bool is_once_per_peer(SecurityWarningCode code);

inline constexpr std::string_view kPlaintextSendDetail =
    "Outbound message sent as plaintext: encryption is disabled or MLS is not initialized, and require_encryption is "
    "false";

// The payload of the "protocol.security.warning" event.
struct SecurityWarning {
  std::string peer_id;
  SecurityWarningCode code = SecurityWarningCode::SenderAddressMismatch;
  std::string detail;
  friend bool operator==(const SecurityWarning&, const SecurityWarning&) = default;
};

// Raises the event; it must not fail for the caller.
using SecurityWarningSink = std::function<void(SecurityWarning)>;

// Raises the warning every time.
void emit_security_warning(const SecurityWarningSink& sink, std::string_view peer_id, SecurityWarningCode code,
                           std::string_view detail);

// A set of peer ids that holds at most `capacity` of them: a new id that
// arrives when it is full empties it first, so earlier ids count as new again.
class BoundedPeerSet {
 public:
  explicit BoundedPeerSet(std::size_t capacity) : capacity_(capacity) {}
  // True when the id was not in the set.
  bool insert(std::string_view peer_id);
  bool contains(std::string_view peer_id) const { return peers_.contains(std::string(peer_id)); }
  std::size_t size() const { return peers_.size(); }

 private:
  std::size_t capacity_;
  std::unordered_set<std::string> peers_;
};

// The engine's once-per-peer warning map and plaintext-warned set, both
// empty at construction and never persisted.
class SecurityWarnings {
 public:
  static constexpr std::size_t kMaxOncePerPeer = 1000;
  // The plaintext-warned set follows the same rule as the other per-peer
  // warning sets, so a stream of new recipients cannot grow it without end.
  static constexpr std::size_t kMaxPlaintextWarned = 1000;

  // For a once-per-peer code, raises the warning only the first time for this
  // peer id (taken exactly as given) and code; other codes are always raised.
  void emit_security_warning_once(const SecurityWarningSink& sink, std::string_view peer_id, SecurityWarningCode code,
                                  std::string_view detail);

  // The first plaintext send to a recipient logs and raises "PLAINTEXT_SEND";
  // later ones do nothing.
  void warn_plaintext_send(const SecurityWarningSink& sink, std::string_view recipient);

  std::size_t once_per_peer_size() const { return once_.size(); }
  std::size_t plaintext_warned_size() const { return plaintext_warned_.size(); }

 private:
  std::unordered_map<std::string, std::uint8_t> once_;  // peer id -> one bit per once-per-peer code
  BoundedPeerSet plaintext_warned_{kMaxPlaintextWarned};
};

}  // namespace velkor::sealed
