/*
 * Compares and combines versions peer by peer, on maps that may hold entries at or below 0. Such
 * entries must behave like missing peers, so the comparisons clamp them with counted() or skip
 * them instead of relying on the map's size or keys. merge() takes the higher end per peer,
 * partial_cmp() orders two versions, and iter_ahead() and diff() turn the differences into
 * half-open counter spans.
 */
#include "docengine/version/version_vector.h"

#include <algorithm>

#include <fmt/format.h>

namespace velkor::docengine {
namespace {

Counter counted(Counter c) { return std::max<Counter>(c, 0); }

}  // namespace

Counter VersionVector::get(PeerID peer) const {
  const auto it = map_.find(peer);
  return it == map_.end() ? 0 : it->second;
}

void VersionVector::merge(const VersionVector& other) {
  for (const auto& [peer, end] : other.map_) {
    // Skipping these keeps merge() from adding entries that mean nothing.
    if (end <= 0) continue;
    auto [it, inserted] = map_.try_emplace(peer, end);
    if (!inserted) it->second = std::max(it->second, end);
  }
}

// Entries at or below 0 stand for absent peers. `b` is only walked, never
// searched: replays compare the version they show with each op's own, which
// is mostly cold, and a walk reads its entries but not its hash buckets.
bool operator==(const VersionVector& a, const VersionVector& b) {
  std::size_t present_in_b = 0;
  for (const auto& [peer, end] : b.map_) {
    const Counter e = counted(end);
    if (e == 0) continue;
    // get() may return a raw value at or below 0, but `e` is positive here, so such an entry
    // counts as a difference, as a missing one does.
    if (a.get(peer) != e) return false;
    ++present_in_b;
  }
  // Every peer present in b is present in a with the same end: the two are
  // equal when a has no other peer present.
  std::size_t present_in_a = 0;
  // Counts only positive ends: {1: 0, 2: 5} and {2: 5} both have one peer present and are equal.
  for (const auto& [peer, end] : a.map_) present_in_a += counted(end) > 0 ? 1 : 0;
  return present_in_a == present_in_b;
}

std::partial_ordering VersionVector::partial_cmp(const VersionVector& other) const {
  bool equal = true;
  // Both flags start true and each is cleared by a peer on which that side is behind.
  bool self_ahead_or_equal = true;
  bool other_ahead_or_equal = true;
  for (const auto& [peer, end] : other.map_) {
    const Counter o = counted(end);
    const auto it = map_.find(peer);
    if (it != map_.end()) {
      const Counter s = counted(it->second);
      if (s > o) {
        other_ahead_or_equal = false;
        equal = false;
      } else if (s < o) {
        self_ahead_or_equal = false;
        equal = false;
      }
    } else if (o > 0) {
      self_ahead_or_equal = false;
      equal = false;
    }
  }
  // The first loop saw only the peers of `other`; this one finds those that only this version has.
  for (const auto& [peer, end] : map_) {
    if (counted(end) > 0 && !other.map_.contains(peer)) {
      other_ahead_or_equal = false;
      equal = false;
    }
  }
  // Tested first, because both flags are still true for equal versions. {1: 3} against {1: 2, 2:
  // 1} clears both and is unordered.
  if (equal) return std::partial_ordering::equivalent;
  if (self_ahead_or_equal) return std::partial_ordering::greater;
  if (other_ahead_or_equal) return std::partial_ordering::less;
  return std::partial_ordering::unordered;
}

std::vector<IdSpan> VersionVector::iter_ahead(const VersionVector& other) const {
  std::vector<IdSpan> spans;
  for (const auto& [peer, end] : map_) {
    // Clamped so that a span never starts below 0. An entry here at or below 0 yields no span, as
    // `o` is at least 0.
    const Counter o = counted(other.get(peer));
    if (o < end) spans.push_back(IdSpan{peer, CounterSpan{o, end}});
  }
  return spans;
}

VersionVectorDiff VersionVector::diff(const VersionVector& other) const {
  VersionVectorDiff out;
  for (const auto& [peer, end] : map_) {
    const Counter s = counted(end);
    const auto it = other.map_.find(peer);
    if (it == other.map_.end()) {
      if (s > 0) out.left.emplace(peer, CounterSpan{0, s});
      continue;
    }
    const Counter o = counted(it->second);
    // Equal ends give no span on either side. {1: 5, 2: 1} against {1: 3, 2: 4} puts 3..5 of peer
    // 1 in left and 1..4 of peer 2 in right.
    if (s > o) out.left.emplace(peer, CounterSpan{o, s});
    if (s < o) out.right.emplace(peer, CounterSpan{s, o});
  }
  for (const auto& [peer, end] : other.map_) {
    // Shared peers were settled above; only those missing here remain, and their span starts at 0.
    if (!map_.contains(peer) && counted(end) > 0) out.right.emplace(peer, CounterSpan{0, counted(end)});
  }
  return out;
}

std::string VersionVector::debug_string() const {
  // Prints the stored entries unclamped, so two versions that compare equal can give different
  // text.
  std::vector<std::pair<PeerID, Counter>> entries(map_.begin(), map_.end());
  std::sort(entries.begin(), entries.end());
  std::string out = "VersionVector({";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{}: {}", entries[i].first, entries[i].second);
  }
  return out + "})";
}

}  // namespace velkor::docengine
