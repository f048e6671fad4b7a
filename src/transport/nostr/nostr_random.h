// Drawing from a random source with its failure as a value: the Nostr link
// reports a failed OS random source as an error instead of a fault. Stateless.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/crypto/random.h"

namespace velkor::transport::nostr {

// Fills `out`; on failure gives the source's message.
std::expected<void, std::string> draw_random(platform::crypto::RandomSource& random, std::span<std::uint8_t> out);

}  // namespace velkor::transport::nostr
