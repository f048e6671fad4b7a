// The handlers of the frame kinds whose content work is not here yet:
// frames of these kinds are read and then left unanswered.
#include "data_sync/data_sync.h"

namespace velkor::data_sync {

DataSync::Result DataSync::handle_version_offer(std::string_view /*space*/, const SyncRoute& /*route*/,
                                                VersionsBody /*body*/) {
  return {};
}

DataSync::Result DataSync::accept_frame_blob(std::string_view /*space*/, const SyncRoute& /*route*/,
                                             std::string_view /*doc*/, std::string_view /*blob*/,
                                             bool /*snapshot*/) {
  return {};
}

DataSync::Result DataSync::serve_snapshot_request(std::string_view /*space*/, const SyncRoute& /*route*/,
                                                  std::string_view /*doc*/) {
  return {};
}

DataSync::Result DataSync::handle_blob_request(std::string_view /*space*/, const SyncRoute& /*route*/,
                                               const NeedBlobBody& /*body*/) {
  return {};
}

DataSync::Result DataSync::handle_blob_refusal(std::string_view /*space*/, std::string_view /*sender*/,
                                               std::string_view /*hash*/) {
  return {};
}

DataSync::Result DataSync::handle_blob_chunk(std::string_view /*space*/, std::string_view /*sender*/,
                                             const ChunkBody& /*body*/) {
  return {};
}

}  // namespace velkor::data_sync
