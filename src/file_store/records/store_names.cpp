/*
 * Derives the names of store files. Entry names are digests of their parts, keyed or plain, so the
 * same parts lead to the same file again, while temporaries get random names so that writers do
 * not collide.
 */
#include "file_store/records/store_names.h"

#include <array>

#include "platform/codec/byte_io.h"
#include "platform/codec/hex.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"
#include "platform/text/utf8.h"

namespace velkor::file_store {

Bytes keyed_name_input(std::initializer_list<std::string_view> parts) {
  platform::codec::ByteWriter input;
  std::size_t index = 0;
  for (std::string_view part : parts) {
    // The last part needs no length, as it runs to the end. {"ab", "c"} starts with length 2 and
    // {"a", "bc"} with length 1, so their inputs differ although the joined text is the same.
    if (++index < parts.size()) input.u64_be(part.size());
    input.text(part);
  }
  return input.take();
}

std::string keyed_name(ByteView names_key, std::string_view prefix, std::initializer_list<std::string_view> parts) {
  const auto mac = platform::crypto::hmac_sha256(names_key, keyed_name_input(parts));
  return std::string(prefix) + platform::codec::hex_encode(mac);
}

std::string state_name_digest(std::initializer_list<std::string_view> parts) {
  static constexpr std::uint8_t kSeparator[1] = {0};
  platform::crypto::Sha256 hash;
  // Without the separator, {"ab", "c"} and {"a", "bc"} would hash alike.
  for (std::string_view part : parts) hash.update(as_bytes(part)).update(kSeparator);
  return platform::codec::hex_encode(hash.finish());
}

std::string temporary_name() {
  std::array<std::uint8_t, 12> random{};
  platform::crypto::random_bytes(random);
  return std::string(kTemporaryPrefix) + platform::codec::hex_encode(random);
}

bool name_has_prefix(std::string_view name, std::string_view prefix) {
  return name.size() >= 2 && name.starts_with(prefix) && platform::text::is_valid_utf8(name);
}

}  // namespace velkor::file_store
