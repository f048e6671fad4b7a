/*
 * Searches the tracker of relay broadcasts by linear scans, as the map is ordered by id and not by
 * send time.
 */
#include "group_mesh/relay_broadcasts.h"

namespace velkor::group_mesh {

RelayBroadcasts::const_iterator oldest_relay_broadcast(const RelayBroadcasts& broadcasts) {
  auto oldest = broadcasts.begin();
  for (auto it = broadcasts.begin(); it != broadcasts.end(); ++it) {
    if (it->second.sent_at < oldest->second.sent_at) oldest = it;
  }
  return oldest;
}

std::vector<std::string> relay_broadcasts_due(const RelayBroadcasts& broadcasts, platform::time::Instant now) {
  std::vector<std::string> due;
  for (const auto& [id, entry] : broadcasts) {
    // An entry sent exactly 60 s ago is already due; at 59 s it is not.
    if (now.nanos_since(entry.sent_at) >= kRelayBroadcastReportWaitNanos) due.push_back(id);
  }
  return due;
}

}  // namespace velkor::group_mesh
