// CustodyReceipts: the depositor's record of which custodians hold each of
// its outbox messages and until when, and the handling of an arriving
// receipt. Not persisted. Not thread-safe (engine's protocol lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/codec/uuid.h"

namespace velkor::reliability::custody {

class CustodyStore;

using platform::codec::Uuid;

// Custodians kept per message; a newcomer past this replaces the one whose
// deadline comes first.
inline constexpr std::size_t kMaxCustodiansPerMessage = 64;

class CustodyReceipts {
 public:
  using Custodians = std::map<std::string, std::int64_t, std::less<>>;  // custodian → held_until_ms

  // Records that `custodian` holds the message. The deadline is anchored at
  // the earlier of now and the receipt's timestamp and lasts the receipt's
  // hold, capped by the outbox lifetime (saturating at 2^63 − 1). Returns
  // the hold that was applied.
  std::uint64_t record(const Uuid& message_id, std::string_view custodian, std::uint64_t hold_ms,
                       std::int64_t receipt_timestamp_ms, std::int64_t now_ms, std::uint64_t outbox_max_lifetime_ms);

  // Whether `neighbor` holds the message past `now_ms`.
  bool is_custodian(const Uuid& message_id, std::string_view neighbor, std::int64_t now_ms) const;

  // Drops custodians whose deadline is at or before `now_ms`, then messages
  // left without custodians.
  void prune(std::int64_t now_ms);
  void forget(const Uuid& message_id) { receipts_.erase(message_id); }
  void clear() { receipts_.clear(); }

  bool empty() const { return receipts_.empty(); }
  std::size_t size() const { return receipts_.size(); }  // messages
  // nullptr when the message has no entry.
  const Custodians* custodians(const Uuid& message_id) const;

 private:
  std::map<Uuid, Custodians> receipts_;
};

// The depositor side of an arriving receipt: checks the payload (the
// content after the prefix), asks `in_outbox` whether the named message is
// still in the outbox, records the custodian, logs and counts on `store`.
void handle_custody_receipt(CustodyStore& store, CustodyReceipts& receipts, std::string_view custodian,
                            std::string_view payload, std::int64_t receipt_timestamp_ms, std::int64_t now_ms,
                            std::uint64_t outbox_max_lifetime_ms, const std::function<bool(const Uuid&)>& in_outbox);

}  // namespace velkor::reliability::custody
