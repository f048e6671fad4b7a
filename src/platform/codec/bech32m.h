// Bech32m (BIP-350) over 5-bit groups, plus 8↔5-bit regrouping.
// Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/codec/codec_error.h"

namespace velkor::platform::codec {

struct Bech32Decoded {
  std::string hrp;                   // lower case
  std::vector<std::uint8_t> data;    // 5-bit values, checksum removed
};

// Encodes 5-bit values; the result is lower case. Fails on an invalid hrp
// or a value above 31, or when the result would exceed `max_length`.
std::expected<std::string, CodecError> bech32m_encode(std::string_view hrp, std::span<const std::uint8_t> data5,
                                                      std::size_t max_length = 90);
// Accepts all-lower or all-upper text (mixed case refused) up to `max_length`.
std::expected<Bech32Decoded, CodecError> bech32m_decode(std::string_view text, std::size_t max_length = 90);

// Regroups bits (8 → 5 with padding, 5 → 8 without: leftover bits must be
// zero and fewer than `from_bits`).
std::expected<std::vector<std::uint8_t>, CodecError> convert_bits(std::span<const std::uint8_t> data, int from_bits,
                                                                  int to_bits, bool pad);

// 5-bit groups to bytes, most significant bits first, dropping a last
// incomplete byte whatever its bits hold; only the low 5 bits of each value
// count. For callers that check canonical form by re-encoding and comparing.
Bytes five_bit_groups_to_bytes(std::span<const std::uint8_t> data5);

}  // namespace velkor::platform::codec
