/*
 * Maps container kinds to their numberings through two tables that must stay inverses of each
 * other. Numbers outside the known six become Unknown and keep their value, so the order and wire
 * forms write back the byte they read.
 */
#include "docengine/common/container_type.h"

#include <array>

namespace velkor::docengine {
namespace {

using Kind = ContainerType::Kind;

// Indexed by wire code.
constexpr std::array<Kind, 6> kByWire = {Kind::Map,  Kind::List,        Kind::Text,
                                         Kind::Tree, Kind::MovableList, Kind::Counter};
// Indexed by kind: Text, Map, List, MovableList, Tree, Counter.
constexpr std::array<std::uint8_t, 6> kWireOfKind = {2, 0, 1, 4, 3, 5};

}  // namespace

std::uint8_t ContainerType::to_order() const { return is_unknown() ? code_ : static_cast<std::uint8_t>(kind_); }

ContainerType ContainerType::from_order(std::uint8_t value) {
  // The cast relies on order numbers being the enumeration values, so reordering Kind would change
  // the encoded bytes.
  return value < 6 ? ContainerType(static_cast<Kind>(value)) : unknown(value);
}

std::uint8_t ContainerType::to_wire_code() const { return is_unknown() ? code_ : kWireOfKind[kind_index()]; }

ContainerType ContainerType::from_wire_code(std::uint8_t value) {
  return value < 6 ? ContainerType(kByWire[value]) : unknown(value);
}

std::uint8_t ContainerType::to_idx_code() const {
  // Only the low four bits survive: Unknown(23) gives 16 + 7 = 23, which from_idx_code reads back
  // as Unknown(7).
  return is_unknown() ? static_cast<std::uint8_t>(16 + (code_ % 16)) : kWireOfKind[kind_index()];
}

ContainerType ContainerType::from_idx_code(std::uint8_t code) {
  code &= 0x1F;
  if (code < 6) return ContainerType(kByWire[code]);
  // to_idx_code yields 0 to 5 or 16 to 31; codes 6 to 15 still decode, as Unknown with the same
  // number.
  return unknown(code < 16 ? code : static_cast<std::uint8_t>(code - 16));
}

std::string ContainerType::to_string() const {
  switch (kind_) {
    case Kind::Text: return "Text";
    case Kind::Map: return "Map";
    case Kind::List: return "List";
    case Kind::MovableList: return "MovableList";
    case Kind::Tree: return "Tree";
    case Kind::Counter: return "Counter";
    case Kind::Unknown: break;
  }
  return "Unknown(" + std::to_string(code_) + ")";
}

}  // namespace velkor::docengine
