// The per-group settings of the MLS implementation: the wire formats a
// group sends and accepts, padding, sender-ratchet tolerances, how many
// past resumption PSKs it keeps and whether GroupInfo carries the ratchet
// tree. Stored with the group. Plain value type.
#pragma once

#include <cstdint>

#include "platform/mls/secret_tree.h"

namespace velkor::platform::mls {

enum class WireFormatPolicy : std::uint8_t {
  // Handshake and application messages only as PrivateMessage; a
  // PublicMessage is refused.
  CiphertextOnly,
  // Handshake messages sent as PublicMessage, both forms accepted.
  Mixed,
};

struct JoinConfig {
  WireFormatPolicy wire_format_policy = WireFormatPolicy::CiphertextOnly;
  std::uint32_t padding = 0;  // zero bytes added to each PrivateMessage
  SenderRatchetConfiguration sender_ratchet{32, 1000};
  // Resumption PSKs of past epochs kept for PSK proposals; the current
  // epoch's is always available.
  std::uint32_t past_resumption_psks = 0;
  // GroupInfo (and so Welcome) carries the ratchet_tree extension, and a
  // join without an outside tree takes it from there.
  bool ratchet_tree_extension = true;

  friend bool operator==(const JoinConfig&, const JoinConfig&) = default;
};

}  // namespace velkor::platform::mls
