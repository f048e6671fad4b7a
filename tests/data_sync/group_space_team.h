// Three members of a group space sharing document "d" (text "t" = "base"),
// with a network that can be split: what is addressed across the split is
// lost. Header-only; not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "replica_net.h"

namespace velkor::data_sync::testing {

inline constexpr std::string_view kTeamSpace = "team:1";

// Delivers what waits between the given members until quiet; whatever is
// addressed across the split is lost.
inline void pump_among(ReplicaNet& net, const std::set<std::string>& side) {
  for (std::size_t round = 0; round < 100'000 && !net.queue.empty(); ++round) {
    InFlight next = std::move(net.queue.front());
    net.queue.pop_front();
    if (side.contains(next.from) && side.contains(next.to)) net.deliver(next);
  }
}

// Each member offers the space to each other one of the side, then quiet.
inline void meet(ReplicaNet& net, const std::set<std::string>& side) {
  for (const std::string& a : side) {
    for (const std::string& b : side) {
      if (a != b) net.at(a).sync().offer_space_versions(kTeamSpace, SyncRoute::to_member(b), "start");
    }
  }
  pump_among(net, side);
}

inline void type(Replica& r, std::uint32_t at, std::string_view text) {
  ASSERT_TRUE(r.store().text_insert(kTeamSpace, "d", "t", at, text).has_value());
  ASSERT_TRUE(r.store().flush_document(kTeamSpace, "d").has_value());
}

struct Team {
  Team() {
    for (const std::string id : {"ann", "ben", "cat"}) net.add(id);
    net.group(std::string(kTeamSpace), {"ann", "ben", "cat"});
    type(net.at("ann"), 0, "base");
    net.pump();
  }
  ReplicaNet net;
  const std::set<std::string> everyone{"ann", "ben", "cat"};
};

}  // namespace velkor::data_sync::testing
