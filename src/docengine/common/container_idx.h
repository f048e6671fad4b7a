// A container's index inside one document: the ContainerIdx code of its
// type in bits 27-31, its position in the shared arena in bits 0-26. Value.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "docengine/common/container_type.h"

namespace velkor::docengine {

class ContainerIdx {
 public:
  static constexpr std::uint32_t kPositionBits = 27;
  static constexpr std::uint32_t kMaxContainers = 1u << kPositionBits;

  constexpr ContainerIdx() = default;
  // REQUIRES: position < kMaxContainers (else InternalFault).
  static ContainerIdx from_parts(ContainerType type, std::uint32_t position);
  static constexpr ContainerIdx from_raw(std::uint32_t raw) { return ContainerIdx(raw); }

  constexpr std::uint32_t to_raw() const { return raw_; }
  constexpr std::uint32_t position() const { return raw_ & (kMaxContainers - 1); }
  ContainerType get_type() const {
    return ContainerType::from_idx_code(static_cast<std::uint8_t>(raw_ >> kPositionBits));
  }

  // "ContainerIdx(Text 5)".
  std::string debug_string() const;

  friend constexpr auto operator<=>(ContainerIdx, ContainerIdx) = default;

 private:
  constexpr explicit ContainerIdx(std::uint32_t raw) : raw_(raw) {}
  std::uint32_t raw_ = 0;
};

}  // namespace velkor::docengine

template <>
struct std::hash<velkor::docengine::ContainerIdx> {
  std::size_t operator()(velkor::docengine::ContainerIdx idx) const noexcept {
    return std::hash<std::uint32_t>()(idx.to_raw());
  }
};
