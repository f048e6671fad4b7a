// CustodyStore: the frames this device holds for absent recipients, their
// quota accounting, hand-over state, expiry and counters. Pure in-memory
// state: the caller persists and deletes the stored records. Not
// thread-safe; the engine calls it under its protocol lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/uuid.h"
#include "protocol/protocol_config.h"
#include "reliability/custody/custody_entry.h"
#include "reliability/custody/custody_refusal.h"
#include "reliability/custody/custody_stats.h"

namespace velkor::reliability::custody {

using platform::codec::Uuid;

// A held frame is never offered to more than this many neighbours other
// than its recipient.
inline constexpr std::size_t kMaxTriedNeighbors = 64;

class CustodyStore {
 public:
  explicit CustodyStore(protocol::CustodyConfig config) : config_(config) {}

  const protocol::CustodyConfig& config() const { return config_; }

  // Adds a frame at the back of the taking order and charges its size to
  // its depositor and the totals. An entry already held under the same id
  // is dropped first with its accounting, though callers check `holds`.
  void insert(CustodyEntry entry);
  // Takes a frame out with its accounting; nothing when it is not held.
  std::optional<CustodyEntry> remove(const Uuid& id);
  bool holds(const Uuid& id) const { return entries_.contains(id); }
  // nullptr when not held.
  const CustodyEntry* find(const Uuid& id) const;

  // Zero usage for a depositor with nothing held.
  DepositorUsage usage(std::string_view depositor) const;
  std::uint64_t total_entries() const { return total_entries_; }
  std::uint64_t total_bytes() const { return total_bytes_; }
  bool empty() const { return entries_.empty(); }
  // Held ids, oldest first.
  const std::deque<Uuid>& order() const { return order_; }

  // The idle held frames to queue toward a newly discovered neighbour,
  // oldest first: never to the frame's own depositor; always to its
  // recipient; otherwise only to a neighbour not yet tried while fewer
  // than kMaxTriedNeighbors were.
  std::vector<Uuid> select_for_neighbor(std::string_view neighbor) const;
  // A redelivery of the frame is now queued toward `neighbor`.
  void mark_queued(const Uuid& id, std::string_view neighbor);
  // The redelivery reached the recipient directly. True when the frame was
  // still held and is now gone: the caller deletes its stored record.
  bool complete_handover(const Uuid& id);
  // The redelivery ended without reaching the recipient directly; the
  // neighbour stays tried.
  void end_redelivery(const Uuid& id);
  // The queued redelivery was dropped untried: the neighbour may be tried
  // again.
  void release_forward_hold(const Uuid& id);

  // Drops the frames older than the hold (an age equal to it stays) and
  // returns their ids, oldest first; the caller deletes their records.
  std::vector<Uuid> expire(std::int64_t now_ms);

  // The in-memory part of erasing custody: every frame dropped, totals and
  // counters back to 0. Returns the ids that were held, oldest first.
  std::vector<Uuid> erase();

  CustodyStats stats() const;

  // Removes the oldest held frame (of `depositor` when given) to make room
  // and counts it as evicted; its id, or nothing when there is none.
  std::optional<Uuid> evict_oldest(std::optional<std::string_view> depositor);

  // Counting done by the deposit and the receipt handling, saturating.
  void count_taken();
  // Duplicate counts as an absorbed deposit.
  void count_refusal(CustodyRefusal refusal);
  void count_receipt_sent();
  // Withheld, or not handed to the depositor's link.
  void count_receipt_not_sent();
  void count_receipt_recorded();
  void count_receipt_refused();

 private:
  CustodyEntry* find_mutable(const Uuid& id);

  protocol::CustodyConfig config_;
  std::deque<Uuid> order_;
  std::map<Uuid, CustodyEntry> entries_;
  std::map<std::string, DepositorUsage, std::less<>> depositors_;
  std::uint64_t total_entries_ = 0;
  std::uint64_t total_bytes_ = 0;
  CustodyStats counters_;  // held_entries and held_bytes unused here
};

}  // namespace velkor::reliability::custody
