#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/message_json.h"
#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "transport/ble/ble_transport.h"
#include "transport/ble/fragment_frame.h"
#include "transport/ble/log_target.h"
#include "transport/log_target.h"

namespace velkor::transport::ble {

namespace log = platform::log;
using core::lock_or_recover;
using platform::time::Instant;

namespace {

constexpr std::uint64_t kNanosPerMilli = 1'000'000;

TransportResult<core::Message> decode(ByteView bytes) {
  auto message = core::message_from_bytes(bytes);
  if (!message) return std::unexpected(transport_error_from(message.error()));
  return std::move(*message);
}

std::uint8_t completion_percent(std::size_t stored, std::uint16_t count) {
  if (count == 0) return 0;
  const float percent = std::round(100.0F * static_cast<float>(stored) / static_cast<float>(count));
  return static_cast<std::uint8_t>(std::clamp(percent, 0.0F, 100.0F));
}

}  // namespace

std::size_t BleTransport::assembly_count() const { return lock_or_recover(assemblies_)->table.size(); }

std::size_t BleTransport::kept_assembly_count() const { return lock_or_recover(assemblies_)->kept.size(); }

std::uint64_t BleTransport::kept_assembly_bytes() const { return lock_or_recover(assemblies_)->kept.bytes(); }

std::size_t BleTransport::kept_completed_count() const { return lock_or_recover(assemblies_)->completed.size(); }

std::uint64_t BleTransport::kept_completed_bytes() const { return lock_or_recover(assemblies_)->completed.bytes(); }

void BleTransport::count_failed_assembly() {
  auto m = lock_or_recover(metrics_);
  m->failure_count = saturating_add(m->failure_count, std::uint32_t{1});
  m->rates_from_failures();
}

void BleTransport::fold_latency(std::uint64_t millis) {
  const std::uint32_t sample = clamp_cast<std::uint32_t>(millis);
  auto m = lock_or_recover(metrics_);
  if (!m->latency_ms) {
    m->latency_ms = sample;
  } else {
    m->latency_ms = saturating_cast<std::uint32_t>(0.7F * static_cast<float>(*m->latency_ms) +
                                                   0.3F * static_cast<float>(sample));
  }
}

// What an ended assembly held, to keep.
KeptFragments::Kept BleTransport::kept_from(FragmentAssembly&& assembly) {
  return KeptFragments::Kept{.fragments = std::move(assembly.fragments),
                             .last_fragment_at = assembly.last_fragment_at};
}

void BleTransport::drop_expired(Assemblies& assemblies, Instant now) {
  AssemblyTable& table = assemblies.table;
  for (auto it = table.begin(); it != table.end();) {
    // Strictly older than the timeout; a time ahead of now is kept.
    if (now.nanos_since(it->second.last_fragment_at) > ASSEMBLY_TIMEOUT_NANOS) {
      auto expired = table.extract(it++);
      count_failed_assembly();
      log::debug(kBleTarget, "Dropped expired BLE fragment assembly", {field("message_id", expired.key())});
      assemblies.kept.keep(std::move(expired.key()), kept_from(std::move(expired.mapped())));
    } else {
      ++it;
    }
  }
  // After the expired ones joined it: an idle link may have let them go
  // silent for longer than the horizon.
  assemblies.kept.drop_stale(now);
  assemblies.completed.drop_stale(now);
}

// The least complete assembly, older ones pushed down by up to 0.2; the
// first met wins ties.
AssemblyEviction BleTransport::evict_one(Assemblies& assemblies, Instant now) {
  AssemblyTable& table = assemblies.table;
  auto victim = table.end();
  float lowest = 0.0F;
  for (auto it = table.begin(); it != table.end(); ++it) {
    const FragmentSlots& fragments = it->second.fragments;
    const float completion = static_cast<float>(fragments.stored()) / static_cast<float>(fragments.count());
    const float age = static_cast<float>(now.nanos_since(it->second.created_at)) / 1e9F;
    const float score = completion - 0.2F * std::min(age / 60.0F, 1.0F);
    if (victim == table.end() || score < lowest) {
      victim = it;
      lowest = score;
    }
  }
  const FragmentSlots& chosen = victim->second.fragments;
  AssemblyEviction eviction{.message_id = victim->first,
                            .completion_percent = completion_percent(chosen.stored(), chosen.count())};
  auto evicted = table.extract(victim);
  assemblies.kept.keep(std::move(evicted.key()), kept_from(std::move(evicted.mapped())));
  return eviction;
}

void BleTransport::count_mix_overlap(FragmentAssembly& mix, const CompletedMessages::Kept& kept) {
  if (mix.mix_generation == kept.generation) return;
  std::uint16_t overlap = 0;
  for (std::uint16_t index = 0; index < mix.fragments.count(); ++index) {
    if (mix.fragments.has(index) && (kept.copy.tally(index) & CompletedMessages::kFresh) != 0) ++overlap;
  }
  mix.mix_overlap = overlap;
  mix.mix_generation = kept.generation;
}

bool BleTransport::mix_covers_all(const FragmentAssembly& mix, const CompletedMessages::Kept& kept) {
  return !mix.mix_from_others && mix.fragments.stored() + kept.fresh - mix.mix_overlap == mix.fragments.count();
}

// A put-together of other bytes uses the kept payload only where a frame
// that carries it came since the last one completed, and once: whether it
// decodes or not, the next needs such frames anew, so that frames of other
// bytes never make the link decode more often than frames of the kept
// payload come. Only one whose frames all came from the kept message's
// peer does (its sender resending it sealed anew): someone else's frames
// of other bytes make nothing with the kept payload.
TransportResult<void> BleTransport::complete_mix(Assemblies& assemblies, AssemblyTable::iterator mix,
                                                CompletedMessages::Kept& kept, StoreOutcome& stored) {
  const FragmentSlots& own = mix->second.fragments;
  std::uint64_t total = own.payload_bytes();
  for (std::uint16_t index = 0; index < own.count(); ++index) {
    if (!own.has(index)) total += kept.copy.at(index)->size();
  }
  const std::string id = mix->first;
  if (total > MAX_ASSEMBLY_BYTES) {
    assemblies.table.erase(mix);
    assemblies.completed.clear_fresh(kept);
    return std::unexpected(TransportError::too_large(total, MAX_ASSEMBLY_BYTES));
  }
  FragmentSlots whole(own.count(), 0);
  whole.reserve(total);
  for (std::uint16_t index = 0; index < own.count(); ++index) {
    if (own.has(index)) {
      whole.put(index, *own.at(index));
      whole.set_tally(index, own.tally(index));
    } else {
      whole.put(index, *kept.copy.at(index));
    }
  }
  stored.completed = Completion{.id = id, .fragments = std::move(whole), .created_at = mix->second.created_at};
  assemblies.table.erase(mix);
  assemblies.kept.forget(id);
  assemblies.completed.clear_fresh(kept);
  return {};
}

// Its sender resends a message the link completed when it missed the
// acknowledgement. A frame that carries the kept payload at its index
// counts for that (CompletedMessages says when the message goes again);
// it also takes the place of what the put-together of other bytes under
// the id text held at its index, as the latest frame of an index does.
void BleTransport::take_copy_fragment(Assemblies& assemblies, CompletedMessages::Kept& kept,
                                      const FragmentView& fragment, std::optional<std::string_view> from,
                                      Instant now, StoreOutcome& stored) {
  auto mix = assemblies.table.find(fragment.message_id);
  if (mix != assemblies.table.end() && mix->second.fragments.count() != fragment.count) mix = assemblies.table.end();
  if (mix != assemblies.table.end()) {
    count_mix_overlap(mix->second, kept);
    FragmentSlots& own = mix->second.fragments;
    if (own.has(fragment.index)) {
      if ((kept.copy.tally(fragment.index) & CompletedMessages::kFresh) != 0) --mix->second.mix_overlap;
      own.erase(fragment.index);
    }
    if (own.stored() == 0) {
      assemblies.table.erase(mix);
      mix = assemblies.table.end();
    }
  }
  if (const auto again = assemblies.completed.note_copy_fragment(fragment.message_id, kept, fragment.index, from, now)) {
    stored.resent = Bytes(again->begin(), again->end());
    log::debug(kBleTarget, "ble: a resend of a message already received, handed on again for its acknowledgement",
               {field("message_id", fragment.message_id)});
    return;
  }
  if (mix != assemblies.table.end() && mix_covers_all(mix->second, kept)) {
    (void)complete_mix(assemblies, mix, kept, stored);
  }
}

TransportResult<void> BleTransport::store_fragment(Assemblies& assemblies, const FragmentView& fragment,
                                                  std::optional<std::string_view> from, Instant now,
                                                  StoreOutcome& stored) {
  CompletedMessages::Kept* kept = assemblies.completed.find(fragment.message_id);
  if (kept != nullptr && kept->copy.count() != fragment.count) kept = nullptr;
  if (kept != nullptr && kept->copy.holds(fragment.index, fragment.payload)) {
    take_copy_fragment(assemblies, *kept, fragment, from, now, stored);
    return {};
  }
  AssemblyTable& table = assemblies.table;
  auto it = table.find(fragment.message_id);
  // What an earlier send of these very bytes left, taken before an eviction
  // could drop it to make room.
  std::optional<KeptFragments::Kept> unfinished;
  if (it == table.end()) unfinished = assemblies.kept.take(fragment.message_id, fragment.count);
  if (it == table.end() && table.size() >= MAX_ASSEMBLIES) {
    stored.evicted = evict_one(assemblies, now);
    log::debug(kBleTarget, "Evicting fragment assembly to make room (priority-based)",
               {field("message_id", stored.evicted->message_id),
                field("completion_percent", stored.evicted->completion_percent)});
  }
  if (it != table.end() && it->second.fragments.count() != fragment.count) {
    return std::unexpected(TransportError::other(fmt::format("Fragment count mismatch: expected {}, got {}",
                                                             it->second.fragments.count(), fragment.count)));
  }
  const FragmentSlots* held = it != table.end() ? &it->second.fragments : unfinished ? &unfinished->fragments : nullptr;
  const bool had = held != nullptr && held->has(fragment.index);
  const bool repeated = had && held->holds(fragment.index, fragment.payload);
  const std::uint64_t held_bytes = held == nullptr ? 0 : held->payload_bytes();
  const std::uint64_t replaced = had ? held->at(fragment.index)->size() : 0;
  const std::uint64_t new_total = saturating_sub(held_bytes, replaced) + fragment.payload.size();
  if (new_total > MAX_ASSEMBLY_BYTES) {
    if (it != table.end()) table.erase(it);
    return std::unexpected(TransportError::too_large(new_total, MAX_ASSEMBLY_BYTES));
  }
  if (it == table.end()) {
    // What an unfinished one held under a received message's id text came
    // from whoever sent it.
    FragmentAssembly fresh{.created_at = now,
                           .last_fragment_at = now,
                           .fragments = unfinished ? std::move(unfinished->fragments)
                                                   : FragmentSlots(fragment.count, fragment.payload.size()),
                           .mix_from_others = unfinished.has_value() && kept != nullptr};
    it = table.emplace(std::string(fragment.message_id), std::move(fresh)).first;
  }
  FragmentAssembly& assembly = it->second;
  FragmentSlots& fragments = assembly.fragments;
  if (kept != nullptr) {
    count_mix_overlap(assembly, *kept);
    if (!kept->came_from(from)) assembly.mix_from_others = true;
  }
  if (repeated) {
    const std::uint8_t repeats = fragments.tally(fragment.index);
    if (repeats < UINT8_MAX) fragments.set_tally(fragment.index, static_cast<std::uint8_t>(repeats + 1));
  } else {
    fragments.put(fragment.index, fragment.payload);
    fragments.set_tally(fragment.index, 0);
    if (kept != nullptr && !had && (kept->copy.tally(fragment.index) & CompletedMessages::kFresh) != 0) {
      ++assembly.mix_overlap;
    }
  }
  assembly.last_fragment_at = now;
  if (kept != nullptr && !fragments.complete()) {
    return mix_covers_all(assembly, *kept) ? complete_mix(assemblies, it, *kept, stored) : TransportResult<void>{};
  }
  if (!fragments.complete()) return {};
  // What a send cut into another count left can no longer help.
  assemblies.kept.forget(it->first);
  auto done = table.extract(it);
  stored.completed = Completion{.id = std::move(done.key()),
                                .fragments = std::move(done.mapped().fragments),
                                .created_at = done.mapped().created_at};
  return {};
}

TransportResult<std::optional<core::Message>> BleTransport::process_fragment(ByteView frame,
                                                                           std::optional<std::string_view> from) {
  {
    auto assemblies = lock_or_recover(assemblies_);
    drop_expired(*assemblies, clock_->now_monotonic());
  }

  auto parsed = parse_fragment(frame);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const FragmentView& fragment = *parsed;

  if (fragment.count == 1) {
    auto message = decode(fragment.payload);
    if (!message) return std::unexpected(std::move(message.error()));
    return std::optional<core::Message>(std::move(*message));
  }

  StoreOutcome stored;
  TransportResult<void> taken;
  {
    auto assemblies = lock_or_recover(assemblies_);
    const Instant now = clock_->now_monotonic();
    taken = store_fragment(*assemblies, fragment, from, now, stored);
    // A frame from a received message's peer under its id that went
    // nowhere else: the peer is resending it.
    if (from && !stored.completed && !stored.resent) {
      if (const auto again = assemblies->completed.note_other_frame(fragment.message_id, *from, now)) {
        stored.resent = Bytes(again->begin(), again->end());
      }
    }
  }

  // An assembly evicted for room is reported even when the frame that
  // needed the room was refused after all.
  if (stored.evicted) {
    const EvictionCallback callback = *lock_or_recover(protocol_callback_);
    if (callback) callback(*stored.evicted);
    count_failed_assembly();
  }
  if (stored.resent) {
    auto message = decode(*stored.resent);
    if (!message) return std::unexpected(std::move(message.error()));
    return std::optional<core::Message>(std::move(*message));
  }
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!stored.completed) return std::nullopt;
  Completion& completed = *stored.completed;
  const ByteView joined = completed.fragments.joined();
  if (joined.size() > MAX_ASSEMBLY_BYTES) {
    return std::unexpected(TransportError::too_large(joined.size(), MAX_ASSEMBLY_BYTES));
  }
  fold_latency(clock_->now_monotonic().nanos_since(completed.created_at) / kNanosPerMilli);
  // What does not decode is forgotten at once; what does waits for the
  // engine's verdict, unless it asks for no acknowledgement (its sender
  // never resends it for one) or is another message than its id text
  // names (anyone may cut a message of their own under a received one's).
  auto message = decode(joined);
  if (!message) return std::unexpected(std::move(message.error()));
  if (message->requires_ack && unmarked_id(completed.id) == message->id.to_string()) {
    // Its peer is its sender, whoever handed in the fragment that completed
    // it: hosts name peers by their address. A relayed copy has no sender
    // among the peers that carried it.
    const bool relayed = message->hop_count > 0;
    auto assemblies = lock_or_recover(assemblies_);
    assemblies->completed.await_verdict(message->id, assemblies->senders.of(message->sender),
                                        std::move(completed.id), std::move(completed.fragments),
                                        relayed ? std::string() : message->sender, relayed);
  }
  return std::optional<core::Message>(std::move(*message));
}

void BleTransport::settle_received(const platform::codec::Uuid& message_id, const core::SenderHash& sender,
                                   bool taken) {
  lock_or_recover(assemblies_)->completed.settle(message_id, sender, taken, clock_->now_monotonic());
}

}  // namespace velkor::transport::ble
