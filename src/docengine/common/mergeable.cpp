/*
 * Encodes a child container's parent and key into its name, and decodes such names again. A name
 * is the prefix, a base parent ("@peer:counter" or "$root"), then one ">key" per nesting level;
 * escaping keeps a '>' inside a root name or key apart from the separators. Splitting a name
 * validates it first and then relies on that check when it dereferences parse results. Markers
 * work separately: their checksum is recomputed from parent, key and type to decide whether a
 * value belongs to that place.
 */
#include "docengine/common/mergeable.h"

#include <algorithm>

#include "platform/base/internal_fault.h"
#include "platform/codec/leb128.h"
#include "platform/crypto/hash.h"

namespace velkor::docengine {
namespace {

// The first four bytes of an eight-byte marker; the child type's wire code follows at index 4 and
// the checksum at 5 to 7.
constexpr std::array<std::uint8_t, 4> kMarkerMagic = {0x00, 0x53, 0x4D, 0x01};
// Starts the checksum input, so a change here makes markers written earlier fail the check.
constexpr std::string_view kMarkerDomain = "sorv.mergeable.marker.v1";
// A magnitude of 2147483648 is accepted only after a minus sign; other counters end at 2147483647,
// as in a signed 32-bit integer.
constexpr std::uint64_t kCounterLimit = 1ull << 31;

bool is_base36_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// Base-36 digits without a leading zero (unless the single digit "0"),
// whose value is at most `max`.
std::optional<std::uint64_t> parse_base36(std::string_view digits, std::uint64_t max) {
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_base36_digit(c)) return std::nullopt;
    const std::uint64_t digit =
        c <= '9' ? static_cast<std::uint64_t>(c - '0') : static_cast<std::uint64_t>(c - 'a' + 10);
    // Tested before multiplying, so the value cannot wrap. With max 100, "2s" passes because (100
    // - 28) / 36 is 2, and gives 100; "2t" fails because (100 - 29) / 36 is 1. `max` must be at
    // least 35, or the subtraction could wrap.
    if (value > (max - digit) / 36) return std::nullopt;
    value = value * 36 + digit;
  }
  return value;
}

// Position of the first '>' not preceded by an escaping backslash.
std::optional<std::size_t> first_unescaped_gt(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Skips the escaped character, so pairs are read from the left: in `\\>` the two backslashes
      // form a pair and the '>' is a separator.
      ++i;
    } else if (text[i] == '>') {
      return i;
    }
  }
  return std::nullopt;
}

// Scans forward although the last match is wanted: seen from the end, a backslash before '>' could
// be an escape or the second half of an escaped backslash.
std::optional<std::size_t> last_unescaped_gt(std::string_view text) {
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '>') {
      last = i;
    }
  }
  return last;
}

// "@peer:counter" → (peer, counter).
std::optional<ID> parse_normal_parent(std::string_view base) {
  const std::size_t colon = base.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The callers have seen '@' at index 0, so the colon is at index 1 or later and the length
  // cannot wrap.
  auto peer = parse_base36(base.substr(1, colon - 1), UINT64_MAX);
  if (!peer) return std::nullopt;
  std::string_view counter = base.substr(colon + 1);
  if (!counter.empty() && counter[0] == '-') {
    auto magnitude = parse_base36(counter.substr(1), kCounterLimit);
    // Zero is spelled "0" only, so "-0" is refused and a counter has a single spelling.
    if (!magnitude || *magnitude == 0) return std::nullopt;
    return ID{*peer, static_cast<Counter>(-static_cast<std::int64_t>(*magnitude))};
  }
  auto value = parse_base36(counter, kCounterLimit - 1);
  if (!value) return std::nullopt;
  return ID{*peer, static_cast<Counter>(*value)};
}

// Stricter than the check for keys: `\s` and `\0` are refused, so a root parent's name can hold no
// '/' or NUL even in escaped form.
bool root_name_part_is_valid(std::string_view name) {
  if (name.empty() || name.starts_with(kMergeablePrefix)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '\0' || c == '/') return false;
    if (c == '\\') {
      if (i + 1 >= name.size() || (name[i + 1] != '>' && name[i + 1] != '\\')) return false;
      ++i;
    }
  }
  return true;
}

// Receives everything after the first separator, so a raw '>' passes as the boundary between
// nested keys. Empty keys are valid.
bool keys_part_is_valid(std::string_view keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const char c = keys[i];
    if (c == '\0' || c == '/') return false;
    if (c == '\\') {
      if (i + 1 >= keys.size()) return false;
      const char next = keys[i + 1];
      if (next != '>' && next != '\\' && next != 's' && next != '0') return false;
      ++i;
    }
  }
  return true;
}

}  // namespace

void push_base36(std::string& out, std::uint64_t value) {
  // The largest 64-bit value needs 13 base-36 digits. They are produced lowest first and appended
  // in reverse: 71 yields 'z', then '1', and is written "1z".
  char digits[13];
  std::size_t n = 0;
  do {
    const auto d = static_cast<char>(value % 36);
    digits[n++] = d < 10 ? static_cast<char>('0' + d) : static_cast<char>('a' + d - 10);
    value /= 36;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

void escape_mergeable_key(std::string& out, std::string_view key) {
  for (char c : key) {
    switch (c) {
      case '>': out += "\\>"; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\s"; break;
      case '\0': out += "\\0"; break;
      default: out.push_back(c);
    }
  }
}

std::optional<std::string> unescape_mergeable_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0' || c == '/') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case '0': out.push_back('\0'); break;
      case '>': out.push_back('>'); break;
      case 's': out.push_back('/'); break;
      case '\\': out.push_back('\\'); break;
      default: return std::nullopt;
    }
  }
  return out;
}

ContainerID mergeable_child_id(const ContainerID& parent, std::string_view key, ContainerType child_type) {
  if (parent.container_type() != ContainerType::kMap) {
    throw InternalFault("mergeable child parent must be a map, got " + parent.to_string());
  }
  std::string name(kMergeablePrefix);
  if (parent.is_normal()) {
    name += '@';
    push_base36(name, parent.peer());
    name += ':';
    // Widened to 64 bits so that negating the lowest counter cannot overflow.
    const std::int64_t counter = parent.counter();
    if (counter < 0) name += '-';
    push_base36(name, static_cast<std::uint64_t>(counter < 0 ? -counter : counter));
  } else if (parent.is_mergeable_child()) {
    // A nested child extends its parent's name without a second prefix: after the prefix, parent
    // "$root>a" with key "b" becomes "$root>a>b".
    name += parent.name().as_str().substr(kMergeablePrefix.size());
  } else {
    name += '$';
    escape_mergeable_key(name, parent.name().as_str());
  }
  name += '>';
  escape_mergeable_key(name, key);
  return ContainerID::root(name, child_type);
}

bool mergeable_name_is_valid(std::string_view name) {
  auto gt = first_unescaped_gt(name);
  // Refusing an empty base also makes the read of base[0] below valid.
  if (!gt || *gt == 0) return false;
  const std::string_view base = name.substr(0, *gt);
  bool base_ok = false;
  if (base[0] == '@') {
    base_ok = parse_normal_parent(base).has_value();
  } else if (base[0] == '$') {
    base_ok = root_name_part_is_valid(base.substr(1));
  }
  return base_ok && keys_part_is_valid(name.substr(*gt + 1));
}

bool ContainerID::is_mergeable_child() const {
  if (!is_root_) return false;
  const std::string_view name = name_.as_str();
  return name.starts_with(kMergeablePrefix) && mergeable_name_is_valid(name.substr(kMergeablePrefix.size()));
}

std::optional<std::pair<ContainerID, std::string>> mergeable_parent_and_key(const ContainerID& id) {
  if (!id.is_mergeable_child()) return std::nullopt;
  const std::string_view rest = id.name().as_str().substr(kMergeablePrefix.size());
  // Validation found an unescaped '>', so this dereference has a value.
  const std::size_t last = *last_unescaped_gt(rest);
  auto key = unescape_mergeable_key(rest.substr(last + 1));
  if (!key) return std::nullopt;
  const std::string_view before = rest.substr(0, last);
  // A separator still left means the parent is itself a mergeable child: "$root>a>b" splits into
  // parent "$root>a" and key "b".
  if (first_unescaped_gt(before)) {
    std::string parent_name(kMergeablePrefix);
    parent_name += before;
    return std::pair{ContainerID::root(parent_name, ContainerType::kMap), std::move(*key)};
  }
  if (before[0] == '@') {
    return std::pair{ContainerID::normal(*parse_normal_parent(before), ContainerType::kMap), std::move(*key)};
  }
  auto parent_name = unescape_mergeable_key(before.substr(1));
  if (!parent_name) return std::nullopt;
  return std::pair{ContainerID::root(*parent_name, ContainerType::kMap), std::move(*key)};
}

std::optional<ContainerID> ContainerID::mergeable_parent() const {
  auto split = mergeable_parent_and_key(*this);
  if (!split) return std::nullopt;
  return std::move(split->first);
}

std::array<std::uint8_t, 3> mergeable_marker_bytes(const ContainerID& parent, std::string_view key,
                                                   ContainerType child_type) {
  Bytes input(kMarkerDomain.begin(), kMarkerDomain.end());
  const Bytes parent_bytes = parent.to_bytes();
  // Each length precedes its bytes, so moving a byte from the end of the parent to the start of
  // the key changes the input.
  platform::codec::write_uleb128(input, parent_bytes.size());
  input.insert(input.end(), parent_bytes.begin(), parent_bytes.end());
  platform::codec::write_uleb128(input, key.size());
  input.insert(input.end(), key.begin(), key.end());
  input.push_back(child_type.to_wire_code());
  const std::uint32_t crc = platform::crypto::crc32(input);
  // Keeps the low 24 bits, high byte first: 0x12345678 gives 0x34, 0x56, 0x78.
  return {static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
}

std::optional<ContainerType> mergeable_marker_container_type(const ContainerID& parent, std::string_view key,
                                                             const SorvValue& value) {
  const auto* binary = value.get<SorvBinaryValue>();
  if (binary == nullptr || binary->bytes().size() != 8) return std::nullopt;
  const Bytes& b = binary->bytes();
  // The type code is range-checked before it is converted.
  if (!std::equal(kMarkerMagic.begin(), kMarkerMagic.end(), b.begin()) || b[4] > 5) return std::nullopt;
  const ContainerType type = ContainerType::from_wire_code(b[4]);
  const auto checksum = mergeable_marker_bytes(parent, key, type);
  // A marker copied from another key or parent fails here, unless the 24-bit checksums happen to
  // coincide.
  if (!std::equal(checksum.begin(), checksum.end(), b.begin() + 5)) return std::nullopt;
  return type;
}

}  // namespace velkor::docengine
