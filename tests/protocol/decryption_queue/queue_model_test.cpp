// Seeded random runs of the pending decryption queue against a plain
// reference (a vector per peer and one global list, deleted eagerly): long
// sequences of enqueues (new, duplicate, restored, oversized), drains,
// expiries and clock steps under changing limits and both policies, with
// every result and every piece of bookkeeping compared after each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "fixtures.h"

namespace velkor::protocol {
namespace {

using testing::id_number;

// One held message as the model sees it. The sequence identifies the entry across all peers, while
// n is the message id, and at is in Unix nanoseconds so that it compares directly with the queue's
// own timestamps.
struct RefEntry {
  std::string peer;
  std::uint64_t n = 0;
  std::uint64_t sequence = 0;
  std::uint64_t size = 0;
  std::int64_t at = 0;
};

using Dropped = std::vector<std::pair<std::uint64_t, DropReason>>;  // sequence, reason

// Both flags stay false for a duplicate, which is neither stored nor refused. The dropped list can
// be filled in all three cases, because expiry runs before the outcome is decided.
struct RefOutcome {
  bool accepted = false;
  bool refused = false;
  Dropped dropped;
};

// The peer lists and the global list hold the same sequences, both in arrival order. Every removal
// takes a peer's front, so the front of the global list is also the front of that peer's list;
// expire_all and evict_global depend on this.
class Reference {
 public:
  std::map<std::string, std::vector<RefEntry>> peers;
  std::vector<std::pair<std::uint64_t, std::string>> global;  // sequence, peer; arrival order
  // Lives only as long as the peer has messages: release erases the count together with the
  // emptied list.
  std::map<std::string, std::uint64_t> hits;
  std::map<std::string, std::uint64_t> drops;  // "reason:limit"
  std::uint64_t failures = 0;
  std::uint64_t next_sequence = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
  std::uint64_t enqueue_calls = 0;

  std::uint64_t peer_bytes(const std::string& peer) const {
    std::uint64_t sum = 0;
    if (auto it = peers.find(peer); it != peers.end()) {
      for (const auto& e : it->second) sum += e.size;
    }
    return sum;
  }
  std::size_t length(const std::string& peer) const {
    auto it = peers.find(peer);
    return it == peers.end() ? 0 : it->second.size();
  }

  Dropped expire_peer(const PendingQueueConfig& config, const std::string& peer, std::int64_t now) {
    Dropped dropped;
    // Only the front is tested. A restored entry can carry an older time than the one ahead of it:
    // with a TTL of 1000 ms, a front aged 100 ms keeps an entry behind it aged 1300 ms in place.
    while (length(peer) > 0 && expired(peers[peer].front(), now, config)) {
      dropped.emplace_back(take(peer, 0).sequence, DropReason::TtlExpired);
      count(DropReason::TtlExpired, DropLimit::Ttl);
    }
    release(peer);
    return dropped;
  }

  Dropped expire_all(const PendingQueueConfig& config, std::int64_t now, std::size_t limit) {
    Dropped dropped;
    while (dropped.size() < limit && !global.empty()) {
      // A copy, not a reference, because take erases the element of the global list that this
      // string comes from.
      const std::string peer = global.front().second;
      if (!expired(peers[peer].front(), now, config)) break;
      dropped.emplace_back(take(peer, 0).sequence, DropReason::TtlExpired);
      count(DropReason::TtlExpired, DropLimit::Ttl);
      release(peer);
    }
    return dropped;
  }

  // The order of the checks is part of what is compared: expiry, duplicate, single-message size,
  // peer count, peer bytes, global count, global bytes. The first check that refuses names the
  // limit, and evictions made by earlier ones are not undone.
  RefOutcome enqueue(const PendingQueueConfig& config, const std::string& peer, std::uint64_t n, std::uint64_t size,
                     std::int64_t now, std::optional<std::int64_t> first_ms) {
    ++enqueue_calls;
    RefOutcome out;
    out.dropped = expire_peer(config, peer, now);
    // The sender's own expired entries are removed without a bound and come first in the result;
    // the sweep over all peers stops after kEnqueueExpiryLimit.
    for (auto d : expire_all(config, now, kEnqueueExpiryLimit)) out.dropped.push_back(d);
    auto refuse = [&](DropLimit limit) {
      count(DropReason::OverflowDropNewest, limit);
      out.refused = true;
      release(peer);
      return out;
    };
    const bool newest = config.overflow_policy == OverflowPolicy::DropNewest;
    if (auto it = peers.find(peer); it != peers.end()) {
      for (const auto& e : it->second) {
        // Expiry has already run, so an id whose earlier copy just timed out is no longer found
        // here and is queued as new.
        if (e.n == n) {
          release(peer);
          return out;
        }
      }
    }
    // These two refusals apply under both policies and come before any eviction. They also let the
    // byte loops below end: once everything else is evicted, a message no larger than the budget
    // fits.
    if (size > config.max_bytes_per_peer) return refuse(DropLimit::PerPeerBytes);
    if (size > config.max_bytes_global) return refuse(DropLimit::GlobalBytes);
    if (length(peer) >= config.max_pending_per_peer) {
      // Counted under both policies. With DropOldest one enqueue can add two hits, here and again
      // at the byte budget.
      ++hits[peer];
      if (newest) return refuse(DropLimit::PerPeer);
      if (length(peer) == 0) return fail_and_refuse(refuse, DropLimit::PerPeer);
      // Just one entry is evicted for the count limit. If the limit was lowered to 2 while 5 are
      // held, 4 remain, so the new message is refused and the evicted one is still lost.
      evict_own(peer, DropLimit::PerPeer, out);
      if (length(peer) >= config.max_pending_per_peer) return fail_and_refuse(refuse, DropLimit::PerPeer);
    }
    // Landing exactly on the budget is allowed. With a budget of 100 and entries of 25 and 50, a
    // new 50 makes 125, so the 25 is evicted and 50 + 50 = 100 fits.
    if (peer_bytes(peer) + size > config.max_bytes_per_peer) {
      ++hits[peer];
      if (newest) return refuse(DropLimit::PerPeerBytes);
      while (peer_bytes(peer) + size > config.max_bytes_per_peer) evict_own(peer, DropLimit::PerPeerBytes, out);
    }
    if (total >= config.max_pending_global) {
      if (newest) return refuse(DropLimit::Global);
      // Unlike the per-peer count, this repeats until there is room, so a lowered global limit can
      // cost several messages, the sender's own among them.
      while (total >= config.max_pending_global) {
        if (global.empty()) return fail_and_refuse(refuse, DropLimit::Global);
        evict_global(DropLimit::Global, out);
      }
    }
    if (bytes + size > config.max_bytes_global) {
      if (newest) return refuse(DropLimit::GlobalBytes);
      while (bytes + size > config.max_bytes_global) evict_global(DropLimit::GlobalBytes, out);
    }
    // A restored message keeps its first-seen time, converted from milliseconds to nanoseconds. A
    // time in the future is cut to now, so it cannot extend the message's life.
    const std::int64_t at = first_ms ? std::min(*first_ms * 1'000'000, now) : now;
    peers[peer].push_back(RefEntry{peer, n, next_sequence, size, at});
    global.emplace_back(next_sequence, peer);
    ++next_sequence;
    ++total;
    bytes += size;
    out.accepted = true;
    return out;
  }

  std::vector<std::uint64_t> drain(const PendingQueueConfig& config, const std::string& peer, std::int64_t now) {
    // Entries that expire here are counted as drops and do not appear in the drained result.
    expire_peer(config, peer, now);
    std::vector<std::uint64_t> drained;
    while (length(peer) > 0) drained.push_back(take(peer, 0).sequence);
    release(peer);
    return drained;
  }

 private:
  static bool expired(const RefEntry& e, std::int64_t now, const PendingQueueConfig& config) {
    // A clock behind the entry's time counts as no time passed; a negative difference would become
    // a huge value in the unsigned comparison below. Age equal to the TTL already counts as
    // expired.
    const std::int64_t elapsed = now > e.at ? now - e.at : 0;
    return static_cast<std::uint64_t>(elapsed) >= config.pending_ttl_ms * 1'000'000;
  }
  void count(DropReason reason, DropLimit limit) {
    ++drops[std::string(drop_reason_text(reason)) + ":" + std::string(drop_limit_text(limit))];
  }
  // The refusal is counted twice on purpose: once as an eviction failure and once, through refuse,
  // as an overflow_drop_newest, even when the policy is DropOldest.
  template <typename Refuse>
  RefOutcome fail_and_refuse(Refuse& refuse, DropLimit limit) {
    ++failures;
    return refuse(limit);
  }
  // The one place entries leave the model, so both lists and both totals change together. It may
  // leave an empty list behind, which the caller has to release.
  RefEntry take(const std::string& peer, std::size_t index) {
    auto& list = peers[peer];
    RefEntry e = list[index];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    std::erase_if(global, [&](const auto& g) { return g.first == e.sequence; });
    --total;
    bytes -= e.size;
    return e;
  }
  // Does not release an emptied peer, since that would erase the limit hit just counted for the
  // message being enqueued.
  void evict_own(const std::string& peer, DropLimit limit, RefOutcome& out) {
    out.dropped.emplace_back(take(peer, 0).sequence, DropReason::OverflowDropOldest);
    count(DropReason::OverflowDropOldest, limit);
  }
  void evict_global(DropLimit limit, RefOutcome& out) {
    const std::string peer = global.front().second;
    out.dropped.emplace_back(take(peer, 0).sequence, DropReason::OverflowDropOldest);
    count(DropReason::OverflowDropOldest, limit);
    release(peer);
  }
  void release(const std::string& peer) {
    if (length(peer) == 0) {
      peers.erase(peer);
      hits.erase(peer);
    }
  }
};

Dropped observed(const std::vector<DroppedPendingEntry>& dropped) {
  Dropped out;
  for (const auto& d : dropped) out.emplace_back(d.entry.sequence, d.reason);
  return out;
}

// Returns void because gtest's ASSERT macros need it.
void expect_same_state(const DecryptionQueue& queue, const Reference& ref) {
  ASSERT_EQ(queue.total_count(), ref.total);
  ASSERT_EQ(queue.total_bytes(), ref.bytes);
  ASSERT_EQ(queue.count_gauge(), ref.total);
  ASSERT_EQ(queue.bytes_gauge(), ref.bytes);
  ASSERT_EQ(queue.live_count(), ref.total);
  // Equal sizes also show that the queue keeps no empty list for a peer whose last message has
  // gone.
  ASSERT_EQ(queue.peers_held(), ref.peers.size());
  ASSERT_EQ(queue.next_sequence(), ref.next_sequence);
  for (const auto& [peer, list] : ref.peers) {
    const auto* entries = queue.entries(peer);
    ASSERT_NE(entries, nullptr) << peer;
    ASSERT_EQ(entries->size(), list.size()) << peer;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& got = (*entries)[i];
      ASSERT_EQ(got.sequence, list[i].sequence);
      ASSERT_EQ(id_number(got.message.id), list[i].n);
      ASSERT_EQ(got.message_id, got.message.id.to_string());
      ASSERT_EQ(got.peer, peer);
      ASSERT_EQ(got.size, list[i].size);
      ASSERT_EQ(got.enqueued_at_unix_nanos, list[i].at);
      ASSERT_TRUE(queue.is_live(got.sequence));
    }
    ASSERT_EQ(queue.peer_bytes(peer), ref.peer_bytes(peer));
    ASSERT_EQ(queue.peer_count(peer), list.size());
    auto hits = ref.hits.find(peer);
    ASSERT_EQ(queue.limit_hits(peer),
              hits == ref.hits.end() || hits->second == 0 ? std::nullopt : std::optional(hits->second));
  }
  std::vector<std::uint64_t> live_order;
  std::set<std::uint64_t> seen;
  // The queue's order list may still name messages that are gone, so dead references are skipped.
  // The live ones must match the eagerly trimmed list exactly, without repeats.
  for (const auto& r : queue.global_order()) {
    if (!queue.is_live(r.sequence)) continue;
    ASSERT_TRUE(seen.insert(r.sequence).second) << "live reference twice: " << r.sequence;
    live_order.push_back(r.sequence);
  }
  std::vector<std::uint64_t> expected_order;
  for (const auto& g : ref.global) expected_order.push_back(g.first);
  ASSERT_EQ(live_order, expected_order);

  const auto& c = queue.counters();
  ASSERT_EQ(c.invariant_violations, 0U);
  ASSERT_EQ(c.eviction_failures, ref.failures);
  ASSERT_EQ(c.enqueue_calls, ref.enqueue_calls);
  ASSERT_EQ(queue.drop_counters(), ref.drops);
  auto key = [&](std::string_view k) {
    auto it = ref.drops.find(std::string(k));
    return it == ref.drops.end() ? 0 : it->second;
  };
  std::uint64_t oldest = 0, newest = 0;
  for (auto limit : {"per_peer", "global", "per_peer_bytes", "global_bytes"}) {
    oldest += key(std::string("overflow_drop_oldest:") + limit);
    newest += key(std::string("overflow_drop_newest:") + limit);
  }
  // Refused messages were never held, so they count as overflow drops but not as evictions;
  // expired ones are the reverse.
  ASSERT_EQ(c.evictions, oldest + key("ttl_expired:ttl"));
  ASSERT_EQ(c.overflow_drops, oldest + newest);
  ASSERT_EQ(c.expirations, key("ttl_expired:ttl"));
}

class QueueModelTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(QueueModelTest, MatchesTheReferenceAfterEveryStep) {
  std::mt19937_64 rng(GetParam());
  // Gives 0 to n - 1, so n must not be zero. The standard fixes the output of mt19937_64, and a
  // plain modulo keeps a seed's run the same across standard libraries.
  auto pick = [&rng](std::uint64_t n) { return rng() % n; };
  const std::vector<std::string> peers = {"a", "b", "c", "d", "e", "sender-with-a-longer-id"};

  auto fresh_config = [&] {
    PendingQueueConfig config;
    config.max_pending_per_peer = pick(10) == 0 ? 0 : 1 + pick(5);  // 0 now and then: a peer with no room
    config.max_pending_global = config.max_pending_per_peer + pick(12);
    config.pending_ttl_ms = 1000;
    config.overflow_policy = pick(2) == 0 ? OverflowPolicy::DropOldest : OverflowPolicy::DropNewest;
    // Sizes and budgets in steps of 25 bytes, so that totals often land
    // exactly on a budget.
    config.max_bytes_per_peer = 25 * (4 + pick(12));
    config.max_bytes_global = config.max_bytes_per_peer + 25 * pick(30);
    return config;
  };

  auto clock = std::make_shared<platform::time::ManualClock>();
  DecryptionQueue queue(clock);
  Reference ref;
  PendingQueueConfig config = fresh_config();
  std::uint64_t next_id = 1;

  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(::testing::Message() << "seed " << GetParam() << " step " << step);
    // Only the last branch moves the clock, so this value equals the time the queue reads for
    // itself during the step.
    const std::int64_t now = clock->now_unix_nanos();
    const std::string& peer = peers[pick(peers.size())];
    const std::uint64_t op = pick(100);
    // Limits change while messages are held, which is how the queue comes to be above a limit.
    if (op < 3) {
      config = fresh_config();
    } else if (op < 58) {
      std::uint64_t n = next_id++;
      if (pick(5) == 0 && ref.length(peer) > 0) n = ref.peers[peer][pick(ref.length(peer))].n;  // a resend
      // Mostly 25 to 125 bytes, now and then 250 to 600, which can exceed even the largest
      // per-peer budget of 375.
      const std::uint64_t units = pick(10) == 0 ? 10 + pick(15) : 1 + pick(5);
      const std::size_t overhead = peer.size() + 5;
      // For peer "a" and one unit this gives 25 - 6 = 19. The long peer id has an overhead of 28,
      // and the test keeps the unsigned subtraction from wrapping.
      const std::size_t content = units * 25 > overhead ? units * 25 - overhead : 0;
      std::optional<std::int64_t> first_ms;
      // Up to 1499 ms old against a TTL of 1000, so some messages are already expired when
      // accepted and go at a later expiry.
      if (pick(10) == 0) first_ms = clock->now_unix_millis() - static_cast<std::int64_t>(pick(1500));
      core::Message message = testing::message_from(peer, n, content);
      // Measured before the message is moved into the queue.
      const std::uint64_t size = pending_message_size(message);
      const auto got = queue.enqueue(config, peer, std::move(message), static_cast<std::uint8_t>(pick(5)), first_ms);
      const auto want = ref.enqueue(config, peer, n, size, now, first_ms);
      ASSERT_EQ(got.accepted, want.accepted);
      ASSERT_EQ(got.refused.has_value(), want.refused);
      if (got.refused) {
        ASSERT_EQ(id_number(got.refused->message.id), n);
      }
      ASSERT_EQ(observed(got.dropped), want.dropped);
    } else if (op < 73) {
      const auto got = queue.drain_for_peer(config, peer);
      std::vector<std::uint64_t> sequences;
      for (const auto& e : got) sequences.push_back(e.sequence);
      ASSERT_EQ(sequences, ref.drain(config, peer, now));
    } else if (op < 83) {
      ASSERT_EQ(observed(queue.expire_peer(config, peer, now)), ref.expire_peer(config, peer, now));
    } else if (op < 90) {
      const std::size_t limit = pick(6);
      ASSERT_EQ(observed(queue.expire_all(config, now, limit)), ref.expire_all(config, now, limit));
    } else {
      clock->advance_millis(pick(600));
    }
    expect_same_state(queue, ref);
  }
}

// The seed and step in the trace are enough to repeat a failing run.
INSTANTIATE_TEST_SUITE_P(Seeds, QueueModelTest, ::testing::Values(1U, 2U, 3U, 4U, 5U));

}  // namespace
}  // namespace velkor::protocol
