// The text and integer codecs peers' bytes pass through: base64 (both
// alphabets, every padding mode), hex, bech32m, LEB128 and UUID text. The
// first byte picks the codec; what decodes must encode back to its input
// wherever the codec is canonical.
#include <algorithm>
#include <cctype>

#include "fuzz_support.h"
#include "platform/codec/base64.h"
#include "platform/codec/bech32m.h"
#include "platform/codec/hex.h"
#include "platform/codec/leb128.h"
#include "platform/codec/uuid.h"

using namespace velkor;
using namespace velkor::platform::codec;

namespace {

void base64_case(std::uint8_t selector, std::string_view text) {
  const auto alphabet = (selector & 1) != 0 ? Base64Alphabet::UrlSafe : Base64Alphabet::Standard;
  const Base64Padding paddings[] = {Base64Padding::Required, Base64Padding::Refused, Base64Padding::Optional};
  // Selector byte 35 reaches this function as 35 / 5 = 7: the low bit gives UrlSafe, and (7 >> 1)
  // % 3 = 0 gives Required.
  const auto padding = paddings[(selector >> 1) % 3];
  const auto decoded = base64_decode(text, {alphabet, padding, false});
  if (!decoded) return;
  // The encoder must be told whether to pad. Under Optional only the text shows which form the
  // peer used; when its length needs no padding, both forms are the same.
  const bool padded = padding == Base64Padding::Required ||
                      (padding == Base64Padding::Optional && text.find('=') != std::string_view::npos);
  fuzz::require(base64_encode(*decoded, alphabet, padded) == text, "canonical base64 re-encodes to its text");
}

void hex_case(std::string_view text) {
  const auto decoded = hex_decode(text);
  if (!decoded) return;
  std::string lower(text);
  // Hex digits may arrive in either case, so the text is lowered before comparing. Taking unsigned
  // char matters: std::tolower is undefined for negative values other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  fuzz::require(hex_encode(*decoded) == lower, "hex re-encodes to its text in lower case");
}

void bech32m_case(std::string_view text) {
  const auto decoded = bech32m_decode(text, 1023);
  if (!decoded) return;
  // Encoding gets the same limit of 1023 as decoding, so a text that was short enough to decode is
  // not refused for its length here.
  const auto again = bech32m_encode(decoded->hrp, decoded->data, 1023);
  fuzz::require(again.has_value(), "decoded bech32m encodes");
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  fuzz::require(*again == lower, "bech32m re-encodes to its text in lower case");
  (void)convert_bits(decoded->data, 5, 8, false);
}

void leb128_case(ByteView bytes) {
  // Reading moves the view forward, so each reader gets its own copy and starts at the first byte.
  ByteView a = bytes;
  if (auto v = read_uleb128_u64(a)) {
    Bytes out;
    write_uleb128(out, *v);
    fuzz::require(out.size() == uleb128_size(*v), "uleb128 size matches its encoding");
    ByteView back = out;
    // Values are compared, not input bytes, because LEB128 can spell one number at several
    // lengths, such as 80 00 for 0. The empty view shows that the reader used up exactly what was
    // written.
    fuzz::require(read_uleb128_u64(back) == *v && back.empty(), "uleb128 round trip");
  }
  ByteView b = bytes;
  (void)read_uleb128_u32(b);
  ByteView c = bytes;
  if (auto v = read_sleb128_i64(c)) {
    Bytes out;
    write_sleb128(out, *v);
    ByteView back = out;
    fuzz::require(read_sleb128_i64(back) == *v && back.empty(), "sleb128 round trip");
  }
}

void uuid_case(std::string_view text) {
  const auto parsed = Uuid::parse(text);
  if (!parsed) return;
  // Compares parsed values, so the check does not depend on which spelling to_string picks.
  fuzz::require(Uuid::parse(parsed->to_string()) == *parsed, "uuid text round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Must come first: data[0] needs a byte, and size - 1 would wrap around at zero.
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const ByteView rest = fuzz::input_bytes(data + 1, size - 1);
  const std::string_view text = fuzz::input_text(data + 1, size - 1);
  switch (selector % 5) {
    case 0: base64_case(selector / 5, text); break;
    case 1: hex_case(text); break;
    case 2: bech32m_case(text); break;
    case 3: leb128_case(rest); break;
    default: uuid_case(text); break;
  }
  return 0;
}
