/*
 * Settles what happens to one frame offered for custody, running from cheap checks to ones that
 * change the store. Request checks come first, then the duplicate test, the stranger and traffic
 * rules, and finally two eviction rounds, one against the depositor's quota and one against the
 * store's. Refusals pass through one helper that counts and logs them. Ids evicted along the way
 * travel with the outcome, and the insert happens only once both quotas have room.
 */
#include "reliability/custody/custody_deposit.h"

#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "sealed/envelope.h"

namespace velkor::reliability::custody {

namespace log = platform::log;

namespace {

using Kind = CustodyRefusal::Kind;

// The checks that need nothing of the store, first failure wins.
std::optional<Kind> check_request(const protocol::CustodyConfig& config, const CustodyDeposit& deposit) {
  // The order also guards the dereferences: class and arrival peer are each tested for presence
  // before being read.
  if (!deposit.custody_class) return Kind::NoRequest;
  if (!config.enabled) return Kind::Disabled;
  if (*deposit.custody_class != kCustodyClassData) return Kind::UnknownClass;
  if (!deposit.message.content.starts_with(sealed::kMlsEncPrefix)) return Kind::NotSealed;
  if (!deposit.arrival_peer) return Kind::UnprovenPeer;
  // Only the sender itself may deposit, so a frame relayed by another neighbour is refused.
  if (*deposit.arrival_peer != deposit.message.sender) return Kind::NotDepositor;
  return std::nullopt;
}

bool over(std::uint64_t entries, std::uint64_t bytes, std::uint64_t size, std::uint64_t max_entries,
          std::uint64_t max_bytes) {
  // The entry test uses >= because the new frame is not yet counted, while the byte sum already
  // includes it. With limits of 10 entries and 1000 bytes, 9 entries and 900 bytes leave room for
  // 100 bytes but not 101. Saturation keeps a huge sum from wrapping into a small one.
  return entries >= max_entries || saturating_add(bytes, size) > max_bytes;
}

CustodyDepositOutcome refuse(CustodyStore& store, const core::Message& message, Kind kind, std::vector<Uuid> evicted) {
  const CustodyRefusal refusal{kind};
  store.count_refusal(refusal);
  log::debug(kCustodianLogTarget, "Frame abandoned at the drop point and not taken into custody",
             {{"message_id", message.id.to_string()}, {"reason", std::string(refusal.code())}});
  return {CustodyDepositOutcome::Kind::Refused, refusal, std::move(evicted)};
}

}  // namespace

CustodyDepositOutcome deposit_for_custody(CustodyStore& store, CustodyDeposit deposit, bool depositor_known,
                                          bool may_carry_traffic, std::int64_t now_ms) {
  const protocol::CustodyConfig& config = store.config();
  const core::Message& message = deposit.message;
  if (auto kind = check_request(config, deposit)) return refuse(store, message, *kind, {});

  // Tested before the stranger and traffic rules, so a frame already held is absorbed even when a
  // new one would be refused. It still counts under the Duplicate refusal.
  if (store.holds(message.id)) {
    store.count_refusal({Kind::Duplicate});
    log::debug(kCustodianLogTarget, "Deposit of a frame already held; absorbed",
               {{"message_id", message.id.to_string()}});
    return {CustodyDepositOutcome::Kind::Absorbed, std::nullopt, {}};
  }

  if (!depositor_known && (config.stranger_max_entries == 0 || config.stranger_max_bytes == 0)) {
    return refuse(store, message, Kind::StrangerRefused, {});
  }
  if (!may_carry_traffic) return refuse(store, message, Kind::Battery, {});

  const std::string& depositor = *deposit.arrival_peer;
  const std::uint64_t size = custody_footprint(message);
  const std::uint64_t tier_entries = depositor_known ? config.max_entries_per_depositor : config.stranger_max_entries;
  const std::uint64_t tier_bytes = depositor_known ? config.max_bytes_per_depositor : config.stranger_max_bytes;
  // A frame larger than the whole quota could not fit even after evicting everything, so it is
  // refused before anything is lost.
  if (size > tier_bytes) return refuse(store, message, Kind::DepositorFull, {});

  std::vector<Uuid> evicted;
  // Usage is read again after each eviction, so the loop stops as soon as the frame fits: with 3
  // of 3 entries held and bytes to spare, one eviction is enough.
  for (DepositorUsage usage = store.usage(depositor); over(usage.entries, usage.bytes, size, tier_entries, tier_bytes);
       usage = store.usage(depositor)) {
    std::optional<Uuid> victim;
    // With drop_newest set no victim is sought, so the first exceeded limit refuses the newcomer.
    if (!config.drop_newest) victim = store.evict_oldest(depositor);
    if (!victim) return refuse(store, message, Kind::DepositorFull, std::move(evicted));
    evicted.push_back(*victim);
  }

  if (size > config.max_bytes) return refuse(store, message, Kind::StoreFull, std::move(evicted));
  while (over(store.total_entries(), store.total_bytes(), size, config.max_entries, config.max_bytes)) {
    std::optional<Uuid> victim;
    if (!config.drop_newest) victim = store.evict_oldest(std::nullopt);
    if (!victim) return refuse(store, message, Kind::StoreFull, std::move(evicted));
    evicted.push_back(*victim);
  }

  // Both strings are copied before the message is moved into the entry; `message` refers into
  // `deposit` and must not be read after that.
  const std::string message_id = message.id.to_string();
  const std::string custody_class = *deposit.custody_class;
  store.insert(CustodyEntry{.message = std::move(deposit.message),
                            .depositor = depositor,
                            .custody_class = custody_class,
                            .handover_neighbor = std::nullopt,
                            .tried_neighbors = {},
                            .accepted_at_ms = now_ms,
                            .size = size});
  store.count_taken();
  log::debug(kCustodianLogTarget, "Took a frame into custody",
             {{"message_id", message_id},
              {"depositor", depositor},
              {"class", custody_class},
              {"evicted", std::to_string(evicted.size())}});
  return {CustodyDepositOutcome::Kind::Taken, std::nullopt, std::move(evicted)};
}

}  // namespace velkor::reliability::custody
