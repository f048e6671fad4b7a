/*
 * Keeps one secret per peer and orders peers by use, so a successful lookup counts as a use just
 * as a store does.
 */
#include "mls/control/ack_key_cache.h"

#include <utility>

#include "platform/crypto/hash.h"

namespace velkor::mls::control {

std::size_t AckKeyCache::KeyedHash::operator()(const std::string& peer) const {
  return platform::crypto::process_keyed_hash(as_bytes(peer));
}

const platform::crypto::SecretBytes* AckKeyCache::find(std::string_view peer) {
  const std::string key(peer);
  if (!keys_.make_newest(key)) return nullptr;
  return keys_.find(key);
}

void AckKeyCache::keep(std::string_view peer, platform::crypto::SecretBytes key) {
  std::string name(peer);
  // Replacing in place comes before the full check, so renewing a known peer's key in a full table
  // forgets nobody.
  if (platform::crypto::SecretBytes* kept = keys_.find(name)) {
    *kept = std::move(key);
    keys_.make_newest(name);
    return;
  }
  if (keys_.full()) keys_.pop_oldest();
  keys_.insert_newest(std::move(name), std::move(key));
}

}  // namespace velkor::mls::control
