// The marker a map holds for a mergeable child, built as peers write it.
#pragma once

#include "docengine/common/mergeable.h"

namespace velkor::docengine::testing {

inline SorvValue mergeable_marker(const ContainerID& parent, std::string_view key, ContainerType type) {
  const auto checksum = mergeable_marker_bytes(parent, key, type);
  return SorvValue::binary(
      Bytes{0x00, 0x53, 0x4D, 0x01, type.to_wire_code(), checksum[0], checksum[1], checksum[2]});
}

}  // namespace velkor::docengine::testing
