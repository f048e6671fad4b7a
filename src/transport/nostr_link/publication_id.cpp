/*
 * Classifies a frame id by the first reserved prefix it starts with and keeps the remainder:
 * "__nostr_kp__:s1" gives KeyPackage with "s1", while "m1" gives no value.
 */
#include "transport/nostr_link/publication_id.h"

namespace velkor::transport {

std::optional<PublicationId> PublicationId::parse(std::string_view frame_id) {
  for (const auto& [prefix, kind] : {std::pair{kKeyPackageFramePrefix, Kind::KeyPackage},
                                     std::pair{kDiscoveryFramePrefix, Kind::Discovery},
                                     std::pair{kDeletionFramePrefix, Kind::Deletion}}) {
    if (frame_id.starts_with(prefix)) return PublicationId{kind, std::string(frame_id.substr(prefix.size()))};
  }
  return std::nullopt;
}

}  // namespace velkor::transport
