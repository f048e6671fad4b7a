/*
 * Decodes base64 text after a length check and reports either kind of failure as message text.
 */
#include "group_mesh/bounded_base64.h"

#include <fmt/format.h>

#include "platform/codec/base64.h"

namespace velkor::group_mesh {

std::expected<Bytes, std::string> decode_base64_bounded(std::string_view text) {
  // Exactly 1,048,576 characters still pass, which decode to at most 786,432 bytes.
  if (text.size() > kMaxEncodedFieldBytes) {
    return std::unexpected(
        fmt::format("payload too large: {} encoded bytes exceeds {} limit", text.size(), kMaxEncodedFieldBytes));
  }
  auto decoded = platform::codec::base64_decode(text);
  if (!decoded) return std::unexpected(decoded.error().display());
  return std::move(*decoded);
}

}  // namespace velkor::group_mesh
