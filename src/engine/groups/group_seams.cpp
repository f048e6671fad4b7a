// Group roads that document sync completes: the frames that arrive inside
// group messages and the document-version offer to a new member.
#include "data_sync/data_sync.h"
#include "engine/velkor.h"

namespace velkor::engine {

void Velkor::handle_sync_frame_bytes(std::string_view group_id, std::string_view sender, std::string_view frame) {
  data_sync_->handle_sync_frame(group_id, data_sync::SyncRoute::to_member(std::string(sender)), sender, frame);
}

void Velkor::offer_versions_on_contact(std::string_view group_id, std::string_view peer_id, std::string_view cause) {
  data_sync_->offer_versions_on_contact(group_id, peer_id, cause);
}

}  // namespace velkor::engine
