#include "group_mesh/relay_broadcasts.h"

namespace velkor::group_mesh {

RelayBroadcasts::const_iterator oldest_relay_broadcast(const RelayBroadcasts& broadcasts) {
  auto oldest = broadcasts.begin();
  for (auto it = broadcasts.begin(); it != broadcasts.end(); ++it) {
    if (it->second.sent_at_unix_nanos < oldest->second.sent_at_unix_nanos) oldest = it;
  }
  return oldest;
}

std::vector<std::string> relay_broadcasts_due(const RelayBroadcasts& broadcasts, std::int64_t limit_unix_nanos) {
  std::vector<std::string> due;
  for (const auto& [id, entry] : broadcasts) {
    if (entry.sent_at_unix_nanos <= limit_unix_nanos) due.push_back(id);
  }
  return due;
}

}  // namespace velkor::group_mesh
