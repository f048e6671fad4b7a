#include "transport/nostr/nostr_random.h"

#include "platform/base/internal_fault.h"

namespace velkor::transport::nostr {

std::expected<void, std::string> draw_random(platform::crypto::RandomSource& random, std::span<std::uint8_t> out) {
  // The platform source raises a fault when the OS generator cannot be read;
  // here that is an ordinary error of the one operation that needed bytes.
  try {
    random.fill(out);
  } catch (const InternalFault& fault) {
    return std::unexpected(std::string(fault.what()));
  }
  return {};
}

}  // namespace velkor::transport::nostr
