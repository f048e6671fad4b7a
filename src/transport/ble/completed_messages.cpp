#include "transport/ble/completed_messages.h"

#include <algorithm>
#include <utility>

namespace velkor::transport::ble {

void CompletedMessages::drop_oldest_awaiting() {
  awaiting_bytes_ -= awaiting_.front().cost;
  awaiting_.pop_front();
}

void CompletedMessages::await_verdict(const platform::codec::Uuid& message_id, std::string id, FragmentSlots copy,
                                      std::string peer) {
  // Kept without spare room, and counted as it will be once kept.
  copy.shrink();
  const std::uint64_t cost = Kept::heap_bytes_of(copy, peer) + id.size();
  if (cost > COMPLETED_KEPT_LIMITS.entry_bytes) return;
  while (awaiting_.size() >= MAX_AWAITING_VERDICTS) drop_oldest_awaiting();
  table_.make_room(awaiting_bytes_ + cost);
  while (!awaiting_.empty() && bytes() + cost > COMPLETED_KEPT_LIMITS.bytes) drop_oldest_awaiting();
  awaiting_.push_back(Awaiting{
      .message_id = message_id, .id = std::move(id), .copy = std::move(copy), .peer = std::move(peer), .cost = cost});
  awaiting_bytes_ += cost;
}

void CompletedMessages::settle(const platform::codec::Uuid& message_id, bool taken, platform::time::Instant at) {
  const auto judged = std::ranges::find(awaiting_, message_id, &Awaiting::message_id);
  if (judged == awaiting_.end()) return;
  const auto judged_at = static_cast<std::size_t>(judged - awaiting_.begin());
  for (std::size_t i = 0; i < judged_at; ++i) drop_oldest_awaiting();
  Awaiting awaited = std::move(awaiting_.front());
  drop_oldest_awaiting();
  if (!taken) return;
  // Its completion spent the first frame at each index; the repeats are
  // left uncounted.
  std::uint16_t covered = 0;
  for (std::uint16_t index = 0; index < awaited.copy.count(); ++index) {
    const auto unspent = static_cast<std::uint8_t>(std::min<unsigned>(awaited.copy.tally(index), kUnspent));
    awaited.copy.set_tally(index, unspent);
    if (unspent > 0) ++covered;
  }
  table_.keep(std::move(awaited.id),
              Kept{.copy = std::move(awaited.copy),
                   .peer = std::move(awaited.peer),
                   .last_fragment_at = at,
                   .covered = covered,
                   .fresh = 0,
                   .generation = next_generation_++},
              awaiting_bytes_);
}

CompletedMessages::Noted CompletedMessages::note_copy_fragment(std::string_view id, std::uint16_t index,
                                                              std::optional<std::string_view> peer,
                                                              platform::time::Instant at) {
  Kept* kept = table_.find(id);
  if (kept == nullptr) return Noted::Counted;
  FragmentSlots& copy = kept->copy;
  std::uint8_t tally = copy.tally(index);
  if ((tally & kFresh) == 0) {
    tally |= kFresh;
    ++kept->fresh;
  }
  if ((tally & kUnspent) == 0) ++kept->covered;
  if ((tally & kUnspent) < kUnspent) ++tally;
  copy.set_tally(index, tally);
  const bool whole = kept->covered == copy.count();
  const bool its_peer_again = peer && !kept->peer.empty() && *peer == kept->peer &&
                              at.nanos_since(kept->last_fragment_at) > RESEND_ANSWER_SPACING_NANOS;
  if (!whole && !its_peer_again) return Noted::Counted;
  kept->covered = 0;
  for (std::uint16_t i = 0; i < copy.count(); ++i) {
    std::uint8_t left = copy.tally(i);
    if ((left & kUnspent) == 0) continue;
    --left;
    if ((left & kUnspent) > 0) ++kept->covered;
    copy.set_tally(i, left);
  }
  table_.touch(id, at);
  // A whole copy of the kept bytes came: what came of other bytes meanwhile
  // is no part of its sender's resend.
  if (whole) clear_fresh(id);
  return whole ? Noted::WholeCopy : Noted::PeerAgain;
}

void CompletedMessages::clear_fresh(std::string_view id) {
  Kept* kept = table_.find(id);
  if (kept == nullptr) return;
  for (std::uint16_t i = 0; i < kept->copy.count(); ++i) {
    kept->copy.set_tally(i, static_cast<std::uint8_t>(kept->copy.tally(i) & kUnspent));
  }
  kept->fresh = 0;
  kept->generation = next_generation_++;
}

void CompletedMessages::drop_stale(platform::time::Instant now) { table_.drop_stale(now, kept_fragments_horizon_nanos()); }

void CompletedMessages::clear() {
  table_.clear();
  awaiting_.clear();
  awaiting_bytes_ = 0;
}

}  // namespace velkor::transport::ble
