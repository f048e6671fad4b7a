#include "transport/ble/completed_messages.h"

#include <algorithm>
#include <utility>

namespace velkor::transport::ble {

namespace {

using Kept = CompletedMessages::Kept;

bool spacing_passed(const Kept& kept, platform::time::Instant at) {
  return at.nanos_since(kept.last_fragment_at) > RESEND_ANSWER_SPACING_NANOS;
}

// The uncounted copy fragments a tally holds from the peer or from others.
struct Counter {
  std::uint8_t mask;
  std::uint8_t one;

  std::uint8_t most() const { return mask / one; }
  std::uint8_t of(std::uint8_t tally) const { return static_cast<std::uint8_t>((tally & mask) / one); }
  // One more, up to what its bits hold.
  std::uint8_t add(std::uint8_t tally) const {
    return of(tally) == most() ? tally : static_cast<std::uint8_t>(tally + one);
  }
  // A tally of `count` alone, up to what its bits hold.
  std::uint8_t tally_of(std::uint8_t count) const { return static_cast<std::uint8_t>(std::min(count, most()) * one); }
};
constexpr Counter kPeer{.mask = CompletedMessages::kFromPeer, .one = 0x08};
constexpr Counter kOthers{.mask = CompletedMessages::kFromOthers, .one = 0x01};

}  // namespace

void CompletedMessages::drop_oldest_awaiting() {
  awaiting_bytes_ -= awaiting_.front().cost;
  awaiting_.pop_front();
}

void CompletedMessages::await_verdict(const platform::codec::Uuid& message_id, const core::SenderHash& sender,
                                      std::string id, FragmentSlots copy, std::string peer, bool relayed) {
  // Kept without spare room, and counted as it will be once kept.
  copy.shrink();
  const std::uint64_t cost = KeptTable<Kept>::cost_of(Kept::heap_bytes_of(copy, peer), id.size());
  if (cost > COMPLETED_KEPT_LIMITS.entry_bytes) return;
  while (awaiting_.size() >= MAX_AWAITING_VERDICTS) drop_oldest_awaiting();
  table_.make_room(awaiting_bytes_ + cost);
  while (!awaiting_.empty() && bytes() + cost > COMPLETED_KEPT_LIMITS.bytes) drop_oldest_awaiting();
  awaiting_.push_back(Awaiting{.message_id = message_id,
                               .sender = sender,
                               .id = std::move(id),
                               .copy = std::move(copy),
                               .peer = std::move(peer),
                               .relayed = relayed,
                               .cost = cost});
  awaiting_bytes_ += cost;
}

void CompletedMessages::settle(const platform::codec::Uuid& message_id, const core::SenderHash& sender, bool taken,
                               platform::time::Instant at) {
  const auto judged = std::ranges::find_if(awaiting_, [&](const Awaiting& awaiting) {
    return awaiting.message_id == message_id && awaiting.sender == sender;
  });
  if (judged == awaiting_.end()) return;
  const auto judged_at = static_cast<std::size_t>(judged - awaiting_.begin());
  for (std::size_t i = 0; i < judged_at; ++i) drop_oldest_awaiting();
  Awaiting awaited = std::move(awaiting_.front());
  drop_oldest_awaiting();
  if (!taken) return;
  // What is kept under its id text stays as it is: a later completion under
  // it (the same bytes cut into another count, by anyone) takes neither its
  // place nor its counts. And the sends of one message all come from its
  // sender: one naming another (someone's own message under another send's
  // id text of it) is not kept.
  bool refused = false;
  table_.visit_sends(awaited.id, [&](std::string_view kept_id, const Kept& kept) {
    refused = refused || kept_id == awaited.id ||
              (!kept.peer.empty() && !awaited.peer.empty() && kept.peer != awaited.peer);
  });
  if (refused) return;
  // Its completion spent the first frame at each index; the repeats are
  // left uncounted, as its peer's.
  std::uint16_t covered = 0;
  for (std::uint16_t index = 0; index < awaited.copy.count(); ++index) {
    const std::uint8_t tally = kPeer.tally_of(awaited.copy.tally(index));
    awaited.copy.set_tally(index, tally);
    if (tally != 0) ++covered;
  }
  table_.keep(std::move(awaited.id),
              Kept{.copy = std::move(awaited.copy),
                   .peer = std::move(awaited.peer),
                   .relayed = awaited.relayed,
                   .last_fragment_at = at,
                   .covered_by_peer = covered,
                   .covered_by_others = 0,
                   .fresh = 0,
                   .generation = next_generation_++},
              awaiting_bytes_);
}

std::optional<ByteView> CompletedMessages::note_copy_fragment(std::string_view id, Kept& kept, std::uint16_t index,
                                                             std::optional<std::string_view> peer,
                                                             platform::time::Instant at) {
  FragmentSlots& copy = kept.copy;
  const bool from_its_peer = kept.came_from(peer);
  std::uint8_t tally = copy.tally(index);
  if ((tally & kFresh) == 0) {
    tally |= kFresh;
    ++kept.fresh;
  }
  const bool as_peers = from_its_peer || kept.relayed;
  const Counter& counter = as_peers ? kPeer : kOthers;
  if (counter.of(tally) == 0) ++(as_peers ? kept.covered_by_peer : kept.covered_by_others);
  copy.set_tally(index, counter.add(tally));
  const bool whole_by_peer = kept.covered_by_peer == copy.count();
  const bool whole_by_others = kept.covered_by_others == copy.count();
  if (whole_by_peer || whole_by_others) {
    hand_on(id, kept, at, !whole_by_peer);
    // A whole copy of the kept bytes came: what came of other bytes meanwhile
    // is no part of its sender's resend.
    clear_fresh(kept);
    return copy.laid_out();
  }
  if (!from_its_peer || !spacing_passed(kept, at) || message_went_lately(id, at)) return std::nullopt;
  hand_on(id, kept, at, false);
  return copy.laid_out();
}

std::optional<ByteView> CompletedMessages::note_other_frame(std::string_view id, std::string_view peer,
                                                            platform::time::Instant at) {
  std::string_view chosen;
  bool went_lately = false;
  table_.visit_sends(id, [&](std::string_view kept_id, const Kept& kept) {
    went_lately = went_lately || !spacing_passed(kept, at);
    if (chosen.empty() && kept.came_from(peer)) chosen = kept_id;
  });
  if (chosen.empty() || went_lately) return std::nullopt;
  Kept& kept = *table_.find(chosen);
  hand_on(chosen, kept, at, false);
  return kept.copy.laid_out();
}

bool CompletedMessages::message_went_lately(std::string_view id, platform::time::Instant at) {
  bool lately = false;
  table_.visit_sends(id, [&](std::string_view, const Kept& kept) { lately = lately || !spacing_passed(kept, at); });
  return lately;
}

void CompletedMessages::hand_on(std::string_view id, Kept& kept, platform::time::Instant at, bool others) {
  const Counter& counter = others ? kOthers : kPeer;
  std::uint16_t& covered = others ? kept.covered_by_others : kept.covered_by_peer;
  FragmentSlots& copy = kept.copy;
  covered = 0;
  for (std::uint16_t i = 0; i < copy.count(); ++i) {
    std::uint8_t tally = copy.tally(i);
    if (counter.of(tally) > 0) tally = static_cast<std::uint8_t>(tally - counter.one);
    if (counter.of(tally) > 0) ++covered;
    copy.set_tally(i, tally);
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
