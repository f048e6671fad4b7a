/*
 * Keeps one record per group and member, matched by epoch tag rather than epoch number. note()
 * moves the record and behind_window() only reads it, so a member without a record, or with one of
 * another tag, is not counted as behind.
 */
#include "group_mesh/released_group_frames.h"

#include <algorithm>

namespace velkor::group_mesh {

void ReleasedGroupFrames::note(std::string_view group_id, std::string_view member, std::uint64_t epoch,
                               ByteView epoch_tag, std::uint32_t generation) {
  auto group = newest_.find(group_id);
  if (group == newest_.end()) group = newest_.try_emplace(std::string(group_id)).first;
  auto found = group->second.find(member);
  if (found == group->second.end()) {
    group->second.emplace(std::string(member), Newest{epoch, Bytes(epoch_tag.begin(), epoch_tag.end()), generation});
    return;
  }
  Newest& newest = found->second;
  if (std::ranges::equal(newest.epoch_tag, epoch_tag)) {
    // Frames may be noted out of order: 7 after 9 leaves 9.
    newest.generation = std::max(newest.generation, generation);
  } else if (epoch >= newest.epoch) {
    // An equal epoch number with a different tag is another epoch, and the later call wins. The
    // generation restarts with it and may drop.
    newest = Newest{epoch, Bytes(epoch_tag.begin(), epoch_tag.end()), generation};
  }
}

bool ReleasedGroupFrames::behind_window(std::string_view group_id, std::string_view member, ByteView epoch_tag,
                                        std::uint32_t generation, std::uint32_t window) const {
  const auto group = newest_.find(group_id);
  if (group == newest_.end()) return false;
  const auto found = group->second.find(member);
  if (found == group->second.end() || !std::ranges::equal(found->second.epoch_tag, epoch_tag)) return false;
  // The first test keeps the unsigned subtraction from wrapping. With newest 10 and window 5,
  // generation 5 is not behind, generation 4 is.
  return found->second.generation > generation && found->second.generation - generation > window;
}

void ReleasedGroupFrames::forget(std::string_view group_id) {
  if (auto group = newest_.find(group_id); group != newest_.end()) newest_.erase(group);
}

}  // namespace velkor::group_mesh
