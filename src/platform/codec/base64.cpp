#include "platform/codec/base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "platform/codec/text_error.h"

namespace velkor::platform::codec {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

// Two output digits per 12 input bits: half the lookups of a digit table,
// which matters for files encoded whole into events.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable make_pairs(std::string_view alphabet) {
  PairTable table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = {alphabet[i >> 6], alphabet[i & 0x3F]};
  return table;
}

constexpr PairTable kStandardPairs = make_pairs(kStandard);
constexpr PairTable kUrlSafePairs = make_pairs(kUrlSafe);

CodecError padding_error(std::string text) { return {CodecError::Kind::InvalidPadding, std::move(text)}; }

// The refusal of the first character before the closing padding that is no
// digit; the caller knows there is one.
CodecError first_non_digit(const DecodeTable& table, std::string_view text) {
  std::size_t i = 0;
  while (text[i] != '=' && table[static_cast<unsigned char>(text[i])] >= 0) ++i;
  if (text[i] == '=') return padding_error(fmt::format("misplaced base64 padding at {}", i));
  return invalid_character("base64", text, i);
}

}  // namespace

namespace {

std::size_t encoded_length(std::size_t size, bool pad) {
  const std::size_t rest = size % 3;
  return size / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}

// Whole groups of three bytes; returns where the writing stopped. Runs of
// six bytes are read as one big-endian word and their eight digits stored
// at once while eight bytes can be read.
char* encode_groups(const PairTable& pairs, ByteView bytes, char* at) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 6) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    // Bytes i .. i + 5 are the top 48 bits now.
    std::array<char, 8> digits{};
    std::memcpy(digits.data(), pairs[word >> 52 & 0xFFF].data(), 2);
    std::memcpy(digits.data() + 2, pairs[word >> 40 & 0xFFF].data(), 2);
    std::memcpy(digits.data() + 4, pairs[word >> 28 & 0xFFF].data(), 2);
    std::memcpy(digits.data() + 6, pairs[word >> 16 & 0xFFF].data(), 2);
    std::memcpy(at, digits.data(), 8);
    at += 8;
  }
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    const auto& high = pairs[v >> 12];
    const auto& low = pairs[v & 0xFFF];
    at[0] = high[0];
    at[1] = high[1];
    at[2] = low[0];
    at[3] = low[1];
    at += 4;
  }
  return at;
}

// The last one or two bytes.
char* encode_tail(std::string_view digits, ByteView rest, bool pad, char* at) {
  std::uint32_t v = std::uint32_t{rest[0]} << 16;
  if (rest.size() == 2) v |= std::uint32_t{rest[1]} << 8;
  *at++ = digits[v >> 18 & 0x3F];
  *at++ = digits[v >> 12 & 0x3F];
  if (rest.size() == 2) *at++ = digits[v >> 6 & 0x3F];
  if (pad) *at++ = '=';
  if (pad && rest.size() == 1) *at++ = '=';
  return at;
}

}  // namespace

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet, bool pad) {
  return base64_encode_parts(std::span<const ByteView>(&bytes, 1), alphabet, pad);
}

std::string base64_encode_parts(std::span<const ByteView> parts, Base64Alphabet alphabet, bool pad) {
  std::string_view digits = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
  const PairTable& pairs = alphabet == Base64Alphabet::Standard ? kStandardPairs : kUrlSafePairs;
  std::size_t total = 0;
  for (ByteView part : parts) total += part.size();
  const std::size_t length = encoded_length(total, pad);
  std::string out;
  // Written in place without clearing first: encoded files run to many
  // megabytes. The length is returned as computed: GCC 12's library hands
  // the callback the capacity rather than the requested size.
  out.resize_and_overwrite(length, [&](char* at, std::size_t /*capacity*/) {
    // Up to two bytes left over from one part wait for the next.
    std::array<std::uint8_t, 3> carry{};
    std::size_t carried = 0;
    for (ByteView part : parts) {
      if (carried != 0) {
        const std::size_t taken = std::min(3 - carried, part.size());
        std::copy_n(part.begin(), taken, carry.begin() + static_cast<std::ptrdiff_t>(carried));
        carried += taken;
        part = part.subspan(taken);
        if (carried < 3) continue;
        at = encode_groups(pairs, carry, at);
        carried = 0;
      }
      const std::size_t whole = part.size() / 3 * 3;
      at = encode_groups(pairs, part.first(whole), at);
      carried = part.size() - whole;
      std::copy_n(part.begin() + static_cast<std::ptrdiff_t>(whole), carried, carry.begin());
    }
    if (carried != 0) encode_tail(digits, ByteView(carry).first(carried), pad, at);
    return length;
  });
  return out;
}

std::expected<Bytes, CodecError> base64_decode(std::string_view text, Base64Options options) {
  const DecodeTable& table = options.alphabet == Base64Alphabet::Standard ? kStandardTable : kUrlSafeTable;

  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::size_t body = text.size() - pad;
  const std::size_t rem = body % 4;
  const std::size_t whole = body - rem;

  // Decoded in one pass that also notes whether every character was a
  // digit (a non-digit's -1 makes `invalid` negative); the bytes are only
  // handed out once every check below has passed.
  std::int32_t invalid = 0;
  const auto digit = [&](std::size_t i) {
    const std::int32_t value = table[static_cast<unsigned char>(text[i])];
    invalid |= value;
    return static_cast<std::uint32_t>(value);
  };
  Bytes out(whole / 4 * 3 + (rem < 2 ? 0 : rem - 1));
  std::uint8_t* at = out.data();
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint32_t v = digit(i) << 18 | digit(i + 1) << 12 | digit(i + 2) << 6 | digit(i + 3);
    at[0] = static_cast<std::uint8_t>(v >> 16);
    at[1] = static_cast<std::uint8_t>(v >> 8);
    at[2] = static_cast<std::uint8_t>(v);
    at += 3;
  }
  std::uint32_t last = 0;  // the digits after the whole groups, from the top
  for (std::size_t i = whole; i < body; ++i) last |= digit(i) << (18 - 6 * (i - whole));
  if (invalid < 0) return std::unexpected(first_non_digit(table, text));

  if (pad > 2) return std::unexpected(padding_error(fmt::format("too much base64 padding at {}", body)));
  if (rem == 1) {
    return std::unexpected(
        CodecError{CodecError::Kind::InvalidLength, fmt::format("invalid base64 length {}", text.size())});
  }
  if (pad > 0) {
    if (options.padding == Base64Padding::Refused) {
      return std::unexpected(padding_error(fmt::format("unexpected base64 padding at {}", body)));
    }
    // Only the exact completion of the last group counts: 2 after two
    // characters, 1 after three.
    if (rem == 0 || rem + pad != 4) {
      return std::unexpected(padding_error(fmt::format("invalid base64 padding at {}", body)));
    }
  } else if (rem != 0 && options.padding == Base64Padding::Required) {
    return std::unexpected(padding_error(fmt::format("missing base64 padding after {} characters", body)));
  }

  if (rem != 0) {
    *at++ = static_cast<std::uint8_t>(last >> 16);
    if (rem == 3) *at = static_cast<std::uint8_t>(last >> 8);
    // The bits of the last digit that make no whole byte: four after two
    // digits, two after three.
    const std::uint32_t trailing = rem == 2 ? last >> 12 & 0xF : last >> 6 & 0x3;
    if (!options.allow_nonzero_trailing_bits && trailing != 0) {
      return std::unexpected(CodecError{CodecError::Kind::NonCanonical,
                                        fmt::format("non-zero trailing bits in base64 at {}", body - 1)});
    }
  }
  return out;
}

}  // namespace velkor::platform::codec
