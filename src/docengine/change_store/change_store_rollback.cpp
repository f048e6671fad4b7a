// Undoing a failed import in the change store.
#include "docengine/change_store/change_store.h"

namespace velkor::docengine {

void ChangeStore::restore_preimages(BlockPreimages preimages) {
  auto inner = inner_->lock();
  auto& blocks = inner->mem_blocks;
  for (auto it = blocks.begin(); it != blocks.end();) {
    if (it->first.counter >= preimages.vv.get(it->first.peer)) {
      it = blocks.erase(it);
    } else {
      ++it;
    }
  }
  // The recorded blocks were copied before the import changed them, so no
  // one else writes through these handles.
  for (auto& [key, block] : preimages.blocks) blocks.insert_or_assign(key, std::const_pointer_cast<ChangeBlock>(block));
}

}  // namespace velkor::docengine
