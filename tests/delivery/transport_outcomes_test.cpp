#include "delivery/transport_outcomes.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace velkor::delivery {
namespace {

using platform::time::Instant;
using protocol::TransportType;

constexpr std::uint64_t kSec = 1'000'000'000;
constexpr std::array<TransportType, 1> kInternetOnly{TransportType::Internet};
constexpr std::array<TransportType, 2> kInternetAndNostr{TransportType::Internet, TransportType::Nostr};

Instant at_secs(std::uint64_t secs, std::uint64_t extra_nanos = 0) { return Instant{secs * kSec + extra_nanos}; }

// A failure counts for 600 s, a presence report for 300 s, in whole seconds.
TEST(PeerTransportOutcomes, OutcomesExpireAtTheirWindow) {
  struct Case {
    bool presence;
    std::uint64_t age_secs;
    std::uint64_t extra_nanos;
    bool reachable;
  };
  const Case cases[] = {
      {false, 0, 0, false},   {false, 599, 999'999'999, false}, {false, 600, 0, true},
      {true, 299, 999'999'999, false}, {true, 300, 0, true},
  };
  for (const Case& c : cases) {
    PeerTransportOutcomes outcomes;
    outcomes.record("bob", TransportType::Internet, false, c.presence, at_secs(10));
    const Instant now = at_secs(10 + c.age_secs, c.extra_nanos);
    EXPECT_EQ(outcomes.may_reach_over("bob", kInternetOnly, now), c.reachable)
        << "presence " << c.presence << " age " << c.age_secs;
    outcomes.prune(now);
    EXPECT_EQ(outcomes.contains("bob"), !c.reachable);
  }
}

TEST(PeerTransportOutcomes, AnyAvailableKindWithoutALiveFailureReaches) {
  PeerTransportOutcomes outcomes;
  EXPECT_TRUE(outcomes.may_reach_over("bob", kInternetOnly, at_secs(0)));
  outcomes.record("bob", TransportType::Internet, false, false, at_secs(0));
  EXPECT_FALSE(outcomes.may_reach_over("bob", kInternetOnly, at_secs(1)));
  EXPECT_TRUE(outcomes.may_reach_over("bob", kInternetAndNostr, at_secs(1)));
  EXPECT_TRUE(outcomes.may_reach_over("carol", kInternetOnly, at_secs(1)));
  EXPECT_FALSE(outcomes.may_reach_over("bob", {}, at_secs(1)));
  // A later presence report that the peer is online overwrites the failure.
  outcomes.record("bob", TransportType::Internet, true, true, at_secs(2));
  EXPECT_TRUE(outcomes.may_reach_over("bob", kInternetOnly, at_secs(3)));
}

TEST(PeerTransportOutcomes, EmptyPeerIdIsIgnored) {
  PeerTransportOutcomes outcomes;
  outcomes.record("", TransportType::Internet, false, false, at_secs(0));
  EXPECT_TRUE(outcomes.empty());
}

TEST(PeerTransportOutcomes, TheThousandAndFirstPeerPrunesThenEvictsTheLeastRecentlyUpdated) {
  PeerTransportOutcomes outcomes;
  // Peer n is recorded n nanoseconds after the start: all stay live for now.
  for (std::uint64_t n = 0; n < kMaxOutcomePeers; ++n) {
    outcomes.record("peer" + std::to_string(n), TransportType::Internet, false, false, Instant{n});
  }
  // peer0 was updated again last, so peer1 is the least recently updated.
  outcomes.record("peer0", TransportType::Nostr, false, false, Instant{kMaxOutcomePeers});
  outcomes.record("newcomer", TransportType::Internet, false, false, Instant{kMaxOutcomePeers + 1});
  EXPECT_EQ(outcomes.size(), kMaxOutcomePeers);
  EXPECT_TRUE(outcomes.contains("peer0"));
  EXPECT_FALSE(outcomes.contains("peer1"));
  EXPECT_TRUE(outcomes.contains("newcomer"));

  // 600 s and 500 ns after the start the outcomes of peers 2 to 500 have
  // expired: pruning alone makes room and nobody live is evicted.
  outcomes.record("late", TransportType::Internet, false, false, at_secs(600, 500));
  EXPECT_EQ(outcomes.size(), kMaxOutcomePeers - 499 + 1);
  EXPECT_FALSE(outcomes.contains("peer2"));
  EXPECT_FALSE(outcomes.contains("peer500"));
  EXPECT_TRUE(outcomes.contains("peer501"));
  EXPECT_TRUE(outcomes.contains("peer0"));  // its Nostr outcome is still live
}

}  // namespace
}  // namespace velkor::delivery
