// Pseudonymous identifiers for the telemetry copies of events: a salted,
// truncated SHA-256 that is stable per install and says nothing about the
// real id. Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::protocol {

using InstallSalt = std::array<std::uint8_t, 16>;

// Lower-case hex of the first 16 bytes of SHA-256(salt || id): 32 characters.
std::string pseudonymize_id(const InstallSalt& salt, std::string_view id);

struct PseudonymSettings {
  bool enabled = false;
  InstallSalt salt{};
};

// Replaces `id` by its pseudonym when the settings enable it; otherwise
// leaves it unchanged.
void pseudonymize_in_place(std::string& id, const PseudonymSettings& settings);

}  // namespace velkor::protocol
