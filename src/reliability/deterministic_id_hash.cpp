/*
 * Joins the texts into one byte stream and hashes that, so equal lists hash alike.
 */
#include "reliability/deterministic_id_hash.h"

#include <array>

#include "platform/base/bytes.h"
#include "platform/crypto/hash.h"

namespace velkor::reliability {

std::uint64_t deterministic_id_hash(std::initializer_list<std::string_view> texts) {
  Bytes stream;
  for (std::string_view text : texts) {
    stream.insert(stream.end(), text.begin(), text.end());
    // Valid UTF-8 has no 0xFF byte, so {"ab", "c"} and {"a", "bc"} give different streams.
    stream.push_back(0xFF);
  }
  constexpr std::array<std::uint8_t, 16> kZeroKey{};
  return platform::crypto::siphash13(kZeroKey, stream);
}

}  // namespace velkor::reliability
