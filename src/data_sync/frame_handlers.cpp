// The handlers of the attachment frame kinds, which this device does not
// serve: such frames are read and then left unanswered.
#include "data_sync/data_sync.h"

namespace velkor::data_sync {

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
