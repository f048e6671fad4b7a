// How far each member may have got in this device's own frames of a
// group: the newest ratchet generation a link took, or a neighbour was
// handed to carry, for the member, in the epoch its tag names. A member
// cannot have opened a newer one; a frame further behind it than the
// receivers' out-of-order window may no longer open there. Not locked: the
// engine's protocol lock guards it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"

namespace velkor::group_mesh {

class ReleasedGroupFrames {
 public:
  // A frame of another epoch than the one recorded for the member replaces
  // the record, unless its epoch number is lower (a copy of an older epoch
  // sent late); one of the same epoch raises it to the newer generation.
  void note(std::string_view group_id, std::string_view member, std::uint64_t epoch, ByteView epoch_tag,
            std::uint32_t generation);
  // Whether a frame at `generation` of the epoch lies more than `window`
  // generations behind the newest one released to the member.
  bool behind_window(std::string_view group_id, std::string_view member, ByteView epoch_tag,
                     std::uint32_t generation, std::uint32_t window) const;
  void forget(std::string_view group_id);

 private:
  struct Newest {
    std::uint64_t epoch = 0;
    Bytes epoch_tag;
    std::uint32_t generation = 0;
  };
  // Group id -> member -> newest released frame.
  std::map<std::string, std::map<std::string, Newest, std::less<>>, std::less<>> newest_;
};

}  // namespace velkor::group_mesh
