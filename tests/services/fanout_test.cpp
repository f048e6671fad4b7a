// The deterministic partial shuffle that picks the peers of a query.
#include "services/fanout.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velkor::services {
namespace {

std::vector<std::string> peer_names(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("peer-" + std::to_string(i));
  return out;
}

TEST(SelectFanoutPeers, WorkedExample) {
  const std::vector<std::string> candidates = {"A", "B", "C", "D", "E", "F", "G"};
  EXPECT_EQ(select_fanout_peers(candidates, 5, "q", "m"), (std::vector<std::string>{"A", "F", "G", "B", "D"}));
}

TEST(SelectFanoutPeers, NoMoreCandidatesThanLimitKeepsOrder) {
  EXPECT_EQ(select_fanout_peers(peer_names(20), 20, "query", "me"), peer_names(20));
  EXPECT_EQ(select_fanout_peers(peer_names(3), 5, "query", "me"), peer_names(3));
  EXPECT_TRUE(select_fanout_peers({}, 5, "query", "me").empty());
}

TEST(SelectFanoutPeers, MoreCandidatesGiveLimitDistinctOnesDeterministically) {
  const auto candidates = peer_names(21);
  const auto first = select_fanout_peers(candidates, 20, "5b0c7e1a-0000-4000-8000-000000000001", "alice");
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), 20u);
  EXPECT_EQ(select_fanout_peers(candidates, 20, "5b0c7e1a-0000-4000-8000-000000000001", "alice"), first);
  // The keys are read as one byte sequence: first key, then second key.
  EXPECT_EQ(select_fanout_peers(peer_names(9), 5, "ab", "c"), select_fanout_peers(peer_names(9), 5, "a", "bc"));
  EXPECT_TRUE(select_fanout_peers(peer_names(9), 0, "a", "b").empty());
}

TEST(SelectFanoutPeers, LongKeysWrapWithoutFault) {
  // 64-bit wrap-around of the seed, and bytes above 0x7f taken unsigned.
  const std::string long_key(4096, '\xff');
  const auto chosen = select_fanout_peers(peer_names(50), 5, long_key, long_key);
  ASSERT_EQ(chosen.size(), 5u);
  EXPECT_EQ(std::set<std::string>(chosen.begin(), chosen.end()).size(), 5u);
}

}  // namespace
}  // namespace velkor::services
