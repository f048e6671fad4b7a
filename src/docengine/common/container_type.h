// Container types and their three fixed numberings: the compact-form order,
// the wire code (byte form, markers) and the ContainerIdx code. Plain values.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::docengine {

class ContainerType {
 public:
  enum class Kind : std::uint8_t { Text, Map, List, MovableList, Tree, Counter, Unknown };

  constexpr ContainerType() = default;
  constexpr ContainerType(Kind kind) : kind_(kind) {}  // NOLINT: known kinds convert implicitly
  static constexpr ContainerType unknown(std::uint8_t code) { return ContainerType(Kind::Unknown, code); }

  static const ContainerType kText, kMap, kList, kMovableList, kTree, kCounter;

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_unknown() const { return kind_ == Kind::Unknown; }
  // The code of an `Unknown` type (0 for the known ones).
  constexpr std::uint8_t unknown_code() const { return code_; }

  // Order column: Text 0, Map 1, List 2, MovableList 3, Tree 4, Counter 5.
  std::uint8_t to_order() const;
  static ContainerType from_order(std::uint8_t value);
  // Wire column: Map 0, List 1, Text 2, Tree 3, MovableList 4, Counter 5.
  std::uint8_t to_wire_code() const;
  static ContainerType from_wire_code(std::uint8_t value);
  // Five-bit ContainerIdx code: the wire code, or 16 + (k mod 16).
  std::uint8_t to_idx_code() const;
  static ContainerType from_idx_code(std::uint8_t code);
  // Position of the kind in the enumeration (hashing): Text 0 … Unknown 6.
  std::uint8_t kind_index() const { return static_cast<std::uint8_t>(kind_); }

  // "Text", "Map", …, "Unknown(7)" (display and debug alike).
  std::string to_string() const;

  friend constexpr bool operator==(ContainerType, ContainerType) = default;

 private:
  constexpr ContainerType(Kind kind, std::uint8_t code) : kind_(kind), code_(code) {}
  Kind kind_ = Kind::Text;
  std::uint8_t code_ = 0;
};

inline constexpr ContainerType ContainerType::kText{Kind::Text};
inline constexpr ContainerType ContainerType::kMap{Kind::Map};
inline constexpr ContainerType ContainerType::kList{Kind::List};
inline constexpr ContainerType ContainerType::kMovableList{Kind::MovableList};
inline constexpr ContainerType ContainerType::kTree{Kind::Tree};
inline constexpr ContainerType ContainerType::kCounter{Kind::Counter};

}  // namespace velkor::docengine
