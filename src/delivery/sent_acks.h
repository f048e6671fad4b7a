// SentAcks: the id, time stamp and proof the delivery acknowledgement of
// each received message went out with, so that the acknowledgement of a
// resend of that message is the very frame sent before (same id, same bytes): a
// lossy link then adds up what each copy of it delivers, as it does for
// resends of the message itself, instead of needing one copy whole. At most
// kMaxSentAcks messages, by the id text they acknowledge; the one
// remembered first is forgotten first, so a peer that sends many messages
// only makes later acknowledgements new frames again. Engine-free; not
// internally locked (the engine's protocol lock guards it). Memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/oldest_first_table.h"
#include "platform/codec/uuid.h"
#include "protocol/transport_type.h"

namespace velkor::delivery {

// More than the messages a busy device receives within the retry schedule
// of their senders (some twenty minutes).
inline constexpr std::size_t kMaxSentAcks = 1024;

// Everything an acknowledgement frame is built from besides the engine's
// own settings: two frames built from equal ones are equal.
struct AckedFrom {
  std::string recipient;  // the acknowledged message's sender
  std::string ack_for;    // the acknowledged message's id text
  std::uint32_t hop_count = 0;
  protocol::TransportType inbound = protocol::TransportType::Internet;
  friend bool operator==(const AckedFrom&, const AckedFrom&) = default;
};

struct AckIdentity {
  platform::codec::Uuid id;
  std::int64_t timestamp = 0;  // wall-clock Unix milliseconds
  // Its proof of receipt as its metadata carried it; empty for none.
  std::string proof;
  std::string proof_key;
};

class SentAcks {
 public:
  // What the acknowledgement built from `from` went out as; none when none
  // was, or one for the same message was built from other inputs since.
  std::optional<AckIdentity> find(const AckedFrom& from) const;
  // Remembers `identity` for `from`, in place of what was remembered for
  // the same message; forgets the first remembered when full.
  void remember(AckedFrom from, AckIdentity identity);

  std::size_t size() const { return sent_.size(); }

 private:
  // What it was built from besides the id text it is kept under.
  struct Sent {
    std::string recipient;
    std::uint32_t hop_count = 0;
    protocol::TransportType inbound = protocol::TransportType::Internet;
    AckIdentity identity;
  };
  // Places a peer's message id in the index under this process's own key.
  struct KeyedHash {
    std::size_t operator()(const std::string& id) const;
  };
  // By ack_for, the first remembered first.
  OldestFirstTable<std::string, Sent, KeyedHash> sent_{kMaxSentAcks};
};

}  // namespace velkor::delivery
