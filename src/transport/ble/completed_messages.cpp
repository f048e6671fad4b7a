#include "transport/ble/completed_messages.h"

#include <algorithm>
#include <utility>

#include "transport/ble/kept_fragments.h"

namespace velkor::transport::ble {

void CompletedMessages::drop_oldest_awaiting() {
  awaiting_bytes_ -= awaiting_.front().cost;
  awaiting_.pop_front();
}

void CompletedMessages::await_verdict(const platform::codec::Uuid& message_id, std::string id, std::uint16_t count,
                                      HeldFragments held, std::vector<std::uint8_t> repeats) {
  // Counted as it will be once kept.
  const std::uint64_t cost = Kept::heap_bytes_of(held, count) + id.size();
  if (cost > COMPLETED_KEPT_LIMITS.entry_bytes) return;
  while (awaiting_.size() >= MAX_AWAITING_VERDICTS) drop_oldest_awaiting();
  table_.make_room(awaiting_bytes_ + cost);
  while (!awaiting_.empty() && bytes() + cost > COMPLETED_KEPT_LIMITS.bytes) drop_oldest_awaiting();
  awaiting_.push_back(
      Awaiting{.message_id = message_id,
               .id = std::move(id),
               .count = count,
               .held = std::move(held),
               .repeats = std::move(repeats),
               .cost = cost});
  awaiting_bytes_ += cost;
}

void CompletedMessages::settle(const platform::codec::Uuid& message_id, bool taken, platform::time::Instant at) {
  const auto judged = std::ranges::find(awaiting_, message_id, &Awaiting::message_id);
  if (judged == awaiting_.end()) return;
  const auto judged_at = static_cast<std::size_t>(judged - awaiting_.begin());
  for (std::size_t i = 0; i < judged_at; ++i) drop_oldest_awaiting();
  Awaiting copy = std::move(awaiting_.front());
  drop_oldest_awaiting();
  if (!taken) return;
  const auto covered =
      static_cast<std::uint16_t>(std::ranges::count_if(copy.repeats, [](std::uint8_t n) { return n > 0; }));
  table_.keep(std::move(copy.id),
              Kept{.count = copy.count,
                   .held = std::move(copy.held),
                   .last_fragment_at = at,
                   .unspent = std::move(copy.repeats),
                   .covered = covered},
              awaiting_bytes_);
}

bool CompletedMessages::note_agreeing_frame(std::string_view id, std::uint16_t index, platform::time::Instant at) {
  Kept* kept = table_.find(id);
  if (kept == nullptr) return false;
  if (kept->unspent.empty()) kept->unspent.assign(kept->count, 0);
  std::uint8_t& unspent = kept->unspent[index];
  if (unspent == 0) ++kept->covered;
  if (unspent < UINT8_MAX) ++unspent;
  if (kept->covered < kept->count) return false;
  kept->covered = 0;
  for (std::uint8_t& left : kept->unspent) {
    --left;
    if (left > 0) ++kept->covered;
  }
  table_.touch(id, at);
  return true;
}

FragmentPayloads CompletedMessages::unspent_payloads(std::string_view id) const {
  FragmentPayloads agreeing;
  const Kept* kept = table_.find(id);
  if (kept == nullptr) return agreeing;
  for (std::uint16_t index = 0; index < kept->unspent.size(); ++index) {
    if (kept->unspent[index] == 0) continue;
    if (const auto payload = kept->held.at(index)) agreeing.emplace(index, Bytes(payload->begin(), payload->end()));
  }
  return agreeing;
}

void CompletedMessages::spend_all(std::string_view id) {
  if (Kept* kept = table_.find(id)) {
    std::ranges::fill(kept->unspent, 0);
    kept->covered = 0;
  }
}

void CompletedMessages::drop_stale(platform::time::Instant now) { table_.drop_stale(now, kept_fragments_horizon_nanos()); }

void CompletedMessages::clear() {
  table_.clear();
  awaiting_.clear();
  awaiting_bytes_ = 0;
}

}  // namespace velkor::transport::ble
