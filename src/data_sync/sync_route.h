// Where a sync frame goes: the one peer of a one-to-one space, every member
// of a group space, or one member of it. A frame's arrival route is also
// the route its replies take. Value type.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::data_sync {

struct SyncRoute {
  enum class Kind : std::uint8_t { Peer, Group, Member };
  Kind kind = Kind::Peer;
  std::string member;  // Member only

  static SyncRoute peer() { return {Kind::Peer, {}}; }
  static SyncRoute group() { return {Kind::Group, {}}; }
  static SyncRoute to_member(std::string user_id) { return {Kind::Member, std::move(user_id)}; }

  friend bool operator==(const SyncRoute&, const SyncRoute&) = default;
};

}  // namespace velkor::data_sync
