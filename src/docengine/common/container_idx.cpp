/*
 * Packs a container type and position into one 32-bit value.
 */
#include "docengine/common/container_idx.h"

#include "platform/base/internal_fault.h"

namespace velkor::docengine {

ContainerIdx ContainerIdx::from_parts(ContainerType type, std::uint32_t position) {
  fault_unless(position < kMaxContainers, "container position past 2^27");
  // A List, code 1, at position 5 becomes 134,217,728 + 5; the check above keeps the position out
  // of the type bits.
  return ContainerIdx((static_cast<std::uint32_t>(type.to_idx_code()) << kPositionBits) | position);
}

std::string ContainerIdx::debug_string() const {
  return "ContainerIdx(" + get_type().to_string() + " " + std::to_string(position()) + ")";
}

}  // namespace velkor::docengine
