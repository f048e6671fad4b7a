// AckKeyCache: the acknowledgement keys this identity agreed on with its
// peers (mls/control/ack_proof.h), by peer address, so that a tag costs a
// hash and not an X25519 agreement. Only keys of public keys proved to be a
// peer's (the key derives to its address) are put in, so a stranger can
// neither place a key under another's address nor hold more than the bound:
// at most kMaxAckKeys peers, the one used longest ago forgotten first.
// Not thread-safe (the engine's protocol lock guards it). Memory only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/oldest_first_table.h"
#include "platform/crypto/secret_bytes.h"

namespace velkor::mls::control {

// More peers than a device talks with between two restarts; a peer past it
// costs one agreement again.
inline constexpr std::size_t kMaxAckKeys = 1024;

class AckKeyCache {
 public:
  // The key agreed with `peer`, now the one used last; null when none is kept.
  const platform::crypto::SecretBytes* find(std::string_view peer);
  // Keeps `key` for `peer` as the one used last, forgetting the one used
  // longest ago when full.
  void keep(std::string_view peer, platform::crypto::SecretBytes key);

  std::size_t size() const { return keys_.size(); }

 private:
  struct KeyedHash {
    std::size_t operator()(const std::string& peer) const;
  };
  OldestFirstTable<std::string, platform::crypto::SecretBytes, KeyedHash> keys_{kMaxAckKeys};
};

}  // namespace velkor::mls::control
