/*
 * Keeps, for each outbox message, the custodians that reported holding it and the time each hold
 * ends. An arriving receipt is checked, matched against the outbox and only then recorded;
 * failures at either step count as refused on the store. Lookups compare deadlines with the
 * caller's time, so an expired hold stops counting even before prune removes it.
 */
#include "reliability/custody/custody_receipts.h"

#include <algorithm>
#include <limits>

#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "reliability/custody/custody_entry.h"
#include "reliability/custody/custody_receipt.h"
#include "reliability/custody/custody_store.h"

namespace velkor::reliability::custody {

namespace log = platform::log;

std::uint64_t CustodyReceipts::record(const Uuid& message_id, std::string_view custodian, std::uint64_t hold_ms,
                                      std::int64_t receipt_timestamp_ms, std::int64_t now_ms,
                                      std::uint64_t outbox_max_lifetime_ms) {
  // With a hold of 10000, a lifetime cap of 6000, now at 50000 and a receipt stamped 48000, the
  // hold is 6000 and the deadline 54000. A stamp of 90000 would be ignored in favour of now,
  // giving 56000.
  const std::uint64_t hold = std::min(hold_ms, outbox_max_lifetime_ms);
  // A custodian's clock never stretches the deadline past the local one.
  const std::int64_t held_until =
      saturating_add(std::min(now_ms, receipt_timestamp_ms), clamp_cast<std::int64_t>(hold));
  Custodians& custodians = receipts_[message_id];
  // A known custodian is refreshed before the size limit is looked at, so a repeat receipt pushes
  // nobody out. The newest deadline wins, even if it is earlier than the old one.
  if (auto known = custodians.find(custodian); known != custodians.end()) {
    known->second = held_until;
    return hold;
  }
  if (custodians.size() >= kMaxCustodiansPerMessage) {
    auto earliest = std::min_element(custodians.begin(), custodians.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
    custodians.erase(earliest);
  }
  custodians.emplace(std::string(custodian), held_until);
  return hold;
}

bool CustodyReceipts::is_custodian(const Uuid& message_id, std::string_view neighbor, std::int64_t now_ms) const {
  const Custodians* held = custodians(message_id);
  if (held == nullptr) return false;
  auto found = held->find(neighbor);
  // A hold ending exactly now is already over, matching the <= in prune.
  return found != held->end() && found->second > now_ms;
}

void CustodyReceipts::prune(std::int64_t now_ms) {
  for (auto message = receipts_.begin(); message != receipts_.end();) {
    std::erase_if(message->second, [now_ms](const auto& custodian) { return custodian.second <= now_ms; });
    // Erasing hands back the next valid iterator; advancing the erased one would be undefined
    // behaviour.
    message = message->second.empty() ? receipts_.erase(message) : std::next(message);
  }
}

const CustodyReceipts::Custodians* CustodyReceipts::custodians(const Uuid& message_id) const {
  auto found = receipts_.find(message_id);
  return found == receipts_.end() ? nullptr : &found->second;
}

void handle_custody_receipt(CustodyStore& store, CustodyReceipts& receipts, std::string_view custodian,
                            std::string_view payload, std::int64_t receipt_timestamp_ms, std::int64_t now_ms,
                            std::uint64_t outbox_max_lifetime_ms, const std::function<bool(const Uuid&)>& in_outbox) {
  auto checked = check_custody_receipt(payload);
  if (!checked) {
    if (checked.error().logged()) {
      log::debug(kCustodianLogTarget, "Refused a malformed custody receipt",
                 {{"custodian", std::string(custodian)}, {"error", std::string(checked.error().name())}});
    }
    store.count_receipt_refused();
    return;
  }
  const std::string message_id = checked->message_id.to_string();
  // Asked before recording, so a receipt for a message outside the outbox leaves no entry in the
  // map.
  if (!in_outbox(checked->message_id)) {
    log::debug(kCustodianLogTarget, "Custody receipt names nothing in the outbox",
               {{"custodian", std::string(custodian)}, {"message_id", message_id}});
    store.count_receipt_refused();
    return;
  }
  const std::uint64_t hold = receipts.record(checked->message_id, custodian, checked->hold_ms, receipt_timestamp_ms,
                                             now_ms, outbox_max_lifetime_ms);
  log::debug(kCustodianLogTarget, "Recorded a custody receipt",
             {{"custodian", std::string(custodian)}, {"message_id", message_id}, {"hold_ms", std::to_string(hold)}});
  store.count_receipt_recorded();
}

}  // namespace velkor::reliability::custody
