/*
 * Turns an identifier into a salted hash, either as a new string or by overwriting the caller's.
 */
#include "protocol/pseudonymize.h"

#include "platform/codec/hex.h"
#include "platform/crypto/hash.h"

namespace velkor::protocol {

std::string pseudonymize_id(const InstallSalt& salt, std::string_view id) {
  platform::crypto::Sha256 hash;
  hash.update(salt).update(as_bytes(id));
  auto digest = hash.finish();
  return platform::codec::hex_encode(ByteView(digest).first(16));
}

void pseudonymize_in_place(std::string& id, const PseudonymSettings& settings) {
  // A second call would hash the pseudonym again, giving a different value.
  if (settings.enabled) id = pseudonymize_id(settings.salt, id);
}

}  // namespace velkor::protocol
