/*
 * Turns a human-readable part and 5-bit values into checksummed text and back, and regroups bits
 * between widths. Both directions share one checksum path: the lower-cased prefix is expanded, the
 * data values follow, and polymod runs over the whole sequence. The encoder appends six zeros and
 * derives the checksum from the result; the decoder includes the received checksum and expects the
 * constant. Bad input comes back as a CodecError, while a group size outside 1 to 8 in
 * convert_bits throws InternalFault.
 */
#include "platform/codec/bech32m.h"

#include <fmt/format.h>

#include "platform/base/internal_fault.h"
#include "platform/codec/text_error.h"

namespace velkor::platform::codec {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint32_t kBech32mConst = 0x2bc830a3;
constexpr std::size_t kChecksumLength = 6;

// A character's value is its position in the charset: 'q' is 0, 'l' is 31, and 'b' is absent, so
// -1. Upper-case letters are absent too, so the caller lowers them first.
int charset_value(char c) {
  std::size_t at = kCharset.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// A 30-bit checksum register: each step shifts in one 5-bit value, and the five bits pushed out at
// the top choose which generators are XORed back. Starting from 1 lets leading zeros count: a
// single 0 gives 32, not 0.
std::uint32_t polymod(std::span<const std::uint8_t> values, std::uint32_t chk = 1) {
  constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  for (std::uint8_t v : values) {
    std::uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i) {
      if (top >> i & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// The hrp expanded for the checksum: high bits, a zero, low bits.
std::vector<std::uint8_t> expand_hrp(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  // The 64 spare places let callers append the data and checksum values, usually without another
  // allocation.
  out.reserve(hrp.size() * 2 + 1 + 64);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

// Printable ASCII without the space. Bytes above 127 fail whether char is signed (negative) or
// unsigned (over 126).
bool is_hrp_char(char c) { return c >= 33 && c <= 126; }

char to_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::expected<std::string, CodecError> bech32m_encode(std::string_view hrp, std::span<const std::uint8_t> data5,
                                                      std::size_t max_length) {
  if (hrp.empty()) return std::unexpected(CodecError{CodecError::Kind::InvalidFormat, "empty bech32m human-readable part"});
  for (std::size_t i = 0; i < hrp.size(); ++i) {
    if (!is_hrp_char(hrp[i])) return std::unexpected(invalid_character("bech32m human-readable part", hrp, i));
  }
  // Checked before anything is built, because each value later indexes the 32-character charset
  // directly.
  for (std::size_t i = 0; i < data5.size(); ++i) {
    if (data5[i] > 31) {
      return std::unexpected(CodecError{CodecError::Kind::InvalidFormat,
                                        fmt::format("bech32m data value {} at {} exceeds 31", data5[i], i)});
    }
  }
  const std::size_t length = hrp.size() + 1 + data5.size() + kChecksumLength;
  if (length > max_length) {
    return std::unexpected(CodecError{CodecError::Kind::InvalidLength,
                                      fmt::format("bech32m text would be {} characters, maximum {}", length, max_length)});
  }

  std::string out;
  out.reserve(length);
  for (char c : hrp) out.push_back(to_lower_ascii(c));
  // The checksum covers the lowered prefix, as in the decoder, so a prefix given in upper or mixed
  // case still yields text that verifies.
  std::vector<std::uint8_t> values = expand_hrp(out);
  values.insert(values.end(), data5.begin(), data5.end());
  // Six zeros hold the checksum's place, so that putting the computed digits there brings polymod
  // to the constant the decoder tests for.
  values.insert(values.end(), kChecksumLength, 0);
  const std::uint32_t mod = polymod(values) ^ kBech32mConst;

  out.push_back('1');
  for (std::uint8_t v : data5) out.push_back(kCharset[v]);
  // Takes the 30 bits as six digits from the top, with shifts 25, 20, 15, 10, 5 and 0.
  for (std::size_t i = 0; i < kChecksumLength; ++i) out.push_back(kCharset[mod >> (5 * (5 - i)) & 31]);
  return out;
}

std::expected<Bech32Decoded, CodecError> bech32m_decode(std::string_view text, std::size_t max_length) {
  if (text.size() > max_length) {
    return std::unexpected(CodecError{CodecError::Kind::InvalidLength,
                                      fmt::format("bech32m text is {} characters, maximum {}", text.size(), max_length)});
  }
  bool lower = false;
  bool upper = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!is_hrp_char(c)) return std::unexpected(invalid_character("bech32m", text, i));
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  // Case is judged over the whole text, prefix and checksum included; digits and punctuation count
  // as neither.
  if (lower && upper) return std::unexpected(CodecError{CodecError::Kind::NonCanonical, "mixed-case bech32m text"});

  // The last '1' separates: the prefix may contain '1' but the charset does not. In "a1b1"
  // followed by data, the prefix is "a1b".
  const std::size_t separator = text.rfind('1');
  if (separator == std::string_view::npos) {
    return std::unexpected(CodecError{CodecError::Kind::InvalidFormat, "bech32m separator '1' missing"});
  }
  if (separator == 0) {
    return std::unexpected(CodecError{CodecError::Kind::InvalidFormat, "empty bech32m human-readable part"});
  }
  const std::size_t data_length = text.size() - separator - 1;
  // Exactly six characters pass: they are all checksum and leave the data empty.
  if (data_length < kChecksumLength) {
    return std::unexpected(CodecError{CodecError::Kind::InvalidLength,
                                      fmt::format("bech32m data part is {} characters, checksum needs 6", data_length)});
  }

  Bech32Decoded decoded;
  decoded.hrp.reserve(separator);
  for (std::size_t i = 0; i < separator; ++i) decoded.hrp.push_back(to_lower_ascii(text[i]));
  std::vector<std::uint8_t> values = expand_hrp(decoded.hrp);
  // Marks where the data starts in `values`: twice the prefix length plus one, so 3 for a
  // one-character prefix.
  const std::size_t hrp_values = values.size();
  for (std::size_t i = separator + 1; i < text.size(); ++i) {
    int v = charset_value(to_lower_ascii(text[i]));
    if (v < 0) return std::unexpected(invalid_character("bech32m data", text, i));
    values.push_back(static_cast<std::uint8_t>(v));
  }
  if (polymod(values) != kBech32mConst) {
    return std::unexpected(CodecError{CodecError::Kind::InvalidChecksum, "invalid bech32m checksum"});
  }
  decoded.data.assign(values.begin() + static_cast<std::ptrdiff_t>(hrp_values), values.end() - kChecksumLength);
  return decoded;
}

std::expected<std::vector<std::uint8_t>, CodecError> convert_bits(std::span<const std::uint8_t> data, int from_bits,
                                                                  int to_bits, bool pad) {
  fault_unless(from_bits >= 1 && from_bits <= 8 && to_bits >= 1 && to_bits <= 8, "convert_bits: group size out of range");
  const std::uint32_t max_out = (1u << to_bits) - 1;
  std::uint32_t acc = 0;
  int bits = 0;
  std::vector<std::uint8_t> out;
  out.reserve(data.size() * static_cast<std::size_t>(from_bits) / static_cast<std::size_t>(to_bits) + 1);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Stray high bits would run into the group before it in the accumulator. With 8-bit input this
    // never triggers.
    if (data[i] >> from_bits != 0) {
      return std::unexpected(CodecError{CodecError::Kind::InvalidFormat,
                                        fmt::format("value {} at {} exceeds {} bits", data[i], i, from_bits)});
    }
    // Sixteen bits are enough: at most 7 wait from earlier rounds and at most 8 arrive. Bits
    // already emitted stay above the waiting ones until masked off.
    acc = (acc << from_bits | data[i]) & 0xFFFF;
    bits += from_bits;
    while (bits >= to_bits) {
      bits -= to_bits;
      out.push_back(static_cast<std::uint8_t>(acc >> bits & max_out));
    }
  }
  if (pad) {
    // Fills the last group with zeros on the right: 0xFF regrouped 8 to 5 gives 31, then the three
    // bits left become 28.
    if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc << (to_bits - bits) & max_out));
  } else if (bits >= from_bits) {
    // A leftover this long means a whole input group added nothing. From 5 to 8, three groups
    // leave 7 bits and are refused; two leave 2, which must be zero.
    return std::unexpected(CodecError{CodecError::Kind::InvalidPadding,
                                      fmt::format("{} padding bits left over, fewer than {} allowed", bits, from_bits)});
  } else if ((acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(CodecError{CodecError::Kind::NonCanonical, "non-zero padding bits"});
  }
  return out;
}

Bytes five_bit_groups_to_bytes(std::span<const std::uint8_t> data5) {
  Bytes out;
  out.reserve(data5.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t v : data5) {
    acc = (acc << 5 | (v & 31u)) & 0xFFFF;
    bits += 5;
    // One test is enough, since at most 7 waiting bits plus 5 new ones make 12. The values 31 and
    // 28 give 0xFF and two dropped bits.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace velkor::platform::codec
