/*
 * Remembers the seal each sent copy carries, in a map by copy id beside a list of the ids from
 * oldest to newest. Each map entry holds the iterator of its list node, so a copy leaves both
 * without a search of the list. Whatever adds or drops a copy has to change the two together.
 */
#include "group_mesh/group_copy_seals.h"

#include <iterator>

#include "mls/manager/mls_manager.h"

namespace velkor::group_mesh {

using platform::codec::Uuid;

std::shared_ptr<const GroupCopySeal> copy_seal_of(std::string group_id, mls::GroupSeal& seal,
                                                  std::shared_ptr<const std::vector<Bytes>> first_readers) {
  // The seal gives up its readers only when none were passed in; its epoch tag is moved out below
  // in either case.
  if (!first_readers) first_readers = std::make_shared<const std::vector<Bytes>>(std::move(seal.readers));
  return std::make_shared<const GroupCopySeal>(GroupCopySeal{.group_id = std::move(group_id),
                                                             .epoch = seal.message.epoch,
                                                             .epoch_tag = std::move(seal.position.epoch_tag),
                                                             .generation = seal.position.generation,
                                                             .readers = std::move(first_readers)});
}

void GroupCopySeals::keep(const Uuid& copy_id, std::shared_ptr<const GroupCopySeal> seal) {
  // Returns before the capacity check, so sealing a kept copy anew pushes no other copy out.
  if (auto kept = seals_.find(copy_id); kept != seals_.end()) {
    kept->second.seal = std::move(seal);
    return;
  }
  if (seals_.size() >= kGroupCopySealCapacity) {
    // The front id is the key for this erase, so its list node goes second.
    seals_.erase(oldest_first_.front());
    oldest_first_.pop_front();
  }
  seals_.emplace(copy_id, Kept{.age = oldest_first_.insert(oldest_first_.end(), copy_id), .seal = std::move(seal)});
}

// The pointer is borrowed from the record and may dangle once the copy is replaced, forgotten or
// pushed out.
const GroupCopySeal* GroupCopySeals::find(const Uuid& copy_id) const {
  const auto kept = seals_.find(copy_id);
  return kept == seals_.end() ? nullptr : kept->second.seal.get();
}

void GroupCopySeals::forget(const Uuid& copy_id) {
  const auto kept = seals_.find(copy_id);
  if (kept == seals_.end()) return;
  // The list node goes first, while the entry holding its iterator still exists.
  oldest_first_.erase(kept->second.age);
  seals_.erase(kept);
}

void GroupCopySeals::forget_group(std::string_view group_id) {
  for (auto kept = seals_.begin(); kept != seals_.end();) {
    if (kept->second.seal->group_id == group_id) {
      oldest_first_.erase(kept->second.age);
      kept = seals_.erase(kept);
    } else {
      kept = std::next(kept);
    }
  }
}

}  // namespace velkor::group_mesh
