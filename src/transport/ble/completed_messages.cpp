#include "transport/ble/completed_messages.h"

#include <algorithm>
#include <utility>


namespace velkor::transport::ble {

namespace {

bool spacing_passed(const CompletedMessages::Kept& kept, platform::time::Instant at) {
  return at.nanos_since(kept.last_fragment_at) > RESEND_ANSWER_SPACING_NANOS;
}

}  // namespace

void CompletedMessages::drop_oldest_awaiting() {
  awaiting_bytes_ -= awaiting_.front().cost;
  awaiting_.pop_front();
}

void CompletedMessages::await_verdict(const platform::codec::Uuid& message_id, std::string id, FragmentSlots copy,
                                      std::string peer) {
  // Kept without spare room, and counted as it will be once kept.
  copy.shrink();
  const std::uint64_t cost = KeptTable<Kept>::cost_of(Kept::heap_bytes_of(copy, peer), id.size());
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

// A handful of sends of one message is all a sender makes; more are looked
// past, so that someone who made many costs no more than that.
template <typename Visit>
void CompletedMessages::visit_sends(std::string_view id, Visit visit) {
  constexpr std::size_t kSendsLooked = 8;
  table_.visit_sends(id, kSendsLooked, visit);
}

CompletedMessages::Noted CompletedMessages::note_copy_fragment(std::string_view id, Kept& kept,
                                                              std::uint16_t index,
                                                              std::optional<std::string_view> peer,
                                                              platform::time::Instant at) {
  FragmentSlots& copy = kept.copy;
  std::uint8_t tally = copy.tally(index);
  if ((tally & kFresh) == 0) {
    tally |= kFresh;
    ++kept.fresh;
  }
  if ((tally & kOwed) != 0) {
    tally &= static_cast<std::uint8_t>(~kOwed);
  } else {
    if ((tally & kUnspent) == 0) ++kept.covered;
    if ((tally & kUnspent) < kUnspent) ++tally;
  }
  copy.set_tally(index, tally);
  const bool whole = kept.covered == copy.count();
  const bool its_peer_again = peer && !kept.peer.empty() && *peer == kept.peer && spacing_passed(kept, at) &&
                              !message_went_lately(id, at);
  if (!whole && !its_peer_again) return Noted::Counted;
  hand_on(id, kept, at, true);
  // A whole copy of the kept bytes came: what came of other bytes meanwhile
  // is no part of its sender's resend.
  if (whole) clear_fresh(kept);
  return whole ? Noted::WholeCopy : Noted::PeerAgain;
}

std::optional<ByteView> CompletedMessages::note_other_frame(std::string_view id, std::string_view peer,
                                                            platform::time::Instant at) {
  std::string_view chosen;
  bool went_lately = false;
  visit_sends(id, [&](std::string_view kept_id, const Kept& kept) {
    went_lately = went_lately || !spacing_passed(kept, at);
    if (chosen.empty() && !kept.peer.empty() && kept.peer == peer) chosen = kept_id;
  });
  if (chosen.empty() || went_lately) return std::nullopt;
  Kept& kept = *table_.find(chosen);
  hand_on(chosen, kept, at, false);
  return kept.copy.laid_out();
}

bool CompletedMessages::message_went_lately(std::string_view id, platform::time::Instant at) {
  bool lately = false;
  visit_sends(id, [&](std::string_view, const Kept& kept) { lately = lately || !spacing_passed(kept, at); });
  return lately;
}

void CompletedMessages::hand_on(std::string_view id, Kept& kept, platform::time::Instant at, bool owe) {
  FragmentSlots& copy = kept.copy;
  kept.covered = 0;
  for (std::uint16_t i = 0; i < copy.count(); ++i) {
    std::uint8_t left = copy.tally(i);
    if ((left & kUnspent) == 0) {
      if (owe) left |= kOwed;
    } else {
      --left;
      if ((left & kUnspent) > 0) ++kept.covered;
    }
    copy.set_tally(i, left);
  }
  table_.touch(id, at);
}

void CompletedMessages::clear_fresh(Kept& kept) {
  for (std::uint16_t i = 0; i < kept.copy.count(); ++i) {
    kept.copy.set_tally(i, static_cast<std::uint8_t>(kept.copy.tally(i) & ~kFresh));
  }
  kept.fresh = 0;
  kept.generation = next_generation_++;
}

void CompletedMessages::drop_stale(platform::time::Instant now) { table_.drop_stale(now, kept_fragments_horizon_nanos()); }

void CompletedMessages::clear() {
  table_.clear();
  awaiting_.clear();
  awaiting_bytes_ = 0;
}

}  // namespace velkor::transport::ble
