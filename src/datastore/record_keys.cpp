// Key forms of the data categories.
#include "datastore/record_keys.h"

#include <optional>

#include <fmt/format.h>

namespace velkor::datastore {
namespace {

// Reads digit by digit, each one shifting the value four bits: "1a" gives 1, then 16 + 10 = 26.
// Any other character refuses the whole text.
std::optional<std::uint64_t> read_hex(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    std::uint64_t digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint64_t>(c - 'A' + 10);
    else return std::nullopt;
    // Checked before the shift, which would otherwise push the top bits out. Leading zeros do no
    // harm, so the limit is on the value, not on the number of digits.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

}  // namespace

std::string doc_key(std::string_view space, std::string_view doc) { return fmt::format("{}/{}", space, doc); }

std::string delta_prefix(std::string_view space, std::string_view doc) { return fmt::format("{}/{}/", space, doc); }

std::string delta_key(std::string_view space, std::string_view doc, std::uint64_t seq) {
  // Sixteen digits hold any 64-bit number, so the text order of the keys matches their numeric
  // order.
  return fmt::format("{}/{}/{:016x}", space, doc, seq);
}

std::vector<std::uint64_t> delta_seqs_of(std::span<const std::string> keys, std::string_view space,
                                         std::string_view doc) {
  const std::string prefix = delta_prefix(space, doc);
  std::vector<std::uint64_t> seqs;
  for (const std::string& key : keys) {
    // The size test drops a key that is just the prefix, with no number after it.
    if (key.size() <= prefix.size() || !key.starts_with(prefix)) continue;
    if (auto seq = read_hex(std::string_view(key).substr(prefix.size()))) seqs.push_back(*seq);
  }
  return seqs;
}

}  // namespace velkor::datastore
