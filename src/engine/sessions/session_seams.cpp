// Where the session layer hands over to document sync: a confirmed session
// is a contact worth a version offer, spaced per peer.
#include "data_sync/data_sync.h"
#include "engine/velkor.h"

namespace velkor::engine {

void Velkor::offer_document_versions_on_confirmation(std::string_view peer_id, std::string_view source_event) {
  if (peer_syncs_documents(peer_id) && data_sync_->version_offer_due(std::string(peer_id))) {
    data_sync_->offer_versions_to_peer(peer_id, source_event);
  }
}

}  // namespace velkor::engine
