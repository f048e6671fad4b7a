// Where each group copy this device sends stands: the seal it carries (the
// group, its epoch with the epoch's tag, and the ratchet generation) and who could open its
// message when it was first sealed (the signature keys of that epoch's
// leaves), which bounds who may open a copy sealed anew. The copies
// of one send share one record. Kept from the copy's send until it leaves
// the outbox; at most 1024 copies, the oldest dropped first (a copy not
// kept is looked up in MLS instead, and not sealed anew across epochs).
// Not locked: the engine's protocol lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/codec/uuid.h"
#include "platform/codec/uuid_hash.h"

namespace velkor::mls {
struct GroupSeal;
}

namespace velkor::group_mesh {

struct GroupCopySeal {
  std::string group_id;
  std::uint64_t epoch = 0;
  Bytes epoch_tag;
  std::uint32_t generation = 0;
  std::shared_ptr<const std::vector<Bytes>> readers;
};

// The record the copies of one send share of the seal it made. A copy
// sealed anew keeps the readers of its first seal, when known (a leaf that
// left and came back could open that one too).
std::shared_ptr<const GroupCopySeal> copy_seal_of(std::string group_id, mls::GroupSeal& seal,
                                                  std::shared_ptr<const std::vector<Bytes>> first_readers = nullptr);

inline constexpr std::size_t kGroupCopySealCapacity = 1024;

class GroupCopySeals {
 public:
  // Replaces the record of a copy kept already, which keeps its age.
  void keep(const platform::codec::Uuid& copy_id, std::shared_ptr<const GroupCopySeal> seal);
  const GroupCopySeal* find(const platform::codec::Uuid& copy_id) const;
  void forget(const platform::codec::Uuid& copy_id);
  void forget_group(std::string_view group_id);
  std::size_t size() const { return seals_.size(); }

 private:
  using Ages = std::list<platform::codec::Uuid>;
  struct Kept {
    Ages::iterator age;
    std::shared_ptr<const GroupCopySeal> seal;
  };
  std::unordered_map<platform::codec::Uuid, Kept, platform::codec::UuidHash> seals_;
  Ages oldest_first_;
};

}  // namespace velkor::group_mesh
