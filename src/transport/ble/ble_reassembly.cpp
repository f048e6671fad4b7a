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
  return KeptFragments::Kept{.count = assembly.count,
                             .fragments = std::move(assembly.fragments),
                             .total_bytes = assembly.total_bytes,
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
    const FragmentAssembly& a = it->second;
    const float completion =
        a.count == 0 ? 0.0F : static_cast<float>(a.fragments.size()) / static_cast<float>(a.count);
    const float age = static_cast<float>(now.nanos_since(a.created_at)) / 1e9F;
    const float score = completion - 0.2F * std::min(age / 60.0F, 1.0F);
    if (victim == table.end() || score < lowest) {
      victim = it;
      lowest = score;
    }
  }
  const FragmentAssembly& chosen = victim->second;
  AssemblyEviction eviction{.message_id = victim->first,
                            .completion_percent = completion_percent(chosen.fragments.size(), chosen.count)};
  auto evicted = table.extract(victim);
  assemblies.kept.keep(std::move(evicted.key()), kept_from(std::move(evicted.mapped())));
  return eviction;
}

// Its sender resends a message the link completed when it missed the
// acknowledgement, and a resend over a lossy air rarely arrives whole: the
// frames that carry what is kept at their index add up, and the one that
// brings the last index missing hands the message on again, for the engine
// to acknowledge as a duplicate. Only a whole copy draws that, whoever
// sends its frames. A frame that carries other bytes than the kept copy at
// its index is one of a resend sealed anew under the same id (or a
// stranger's): it costs no decode, and starts an assembly of its own, with
// the unspent frames that agree with the kept copy; the agreeing frames
// that follow join it too, so that a full set of the new bytes completes.
bool BleTransport::note_completed_frame(Assemblies& assemblies, const FragmentView& fragment, Instant now,
                                        FragmentPayloads& seed, StoreOutcome& stored) {
  CompletedMessages& completed = assemblies.completed;
  const CompletedMessages::Kept* done = completed.find(fragment.message_id);
  if (done == nullptr || done->count != fragment.count) return true;
  const auto live = assemblies.table.find(fragment.message_id);
  const bool assembling = live != assemblies.table.end() && live->second.count == fragment.count;
  const std::optional<ByteView> held = done->held.at(fragment.index);
  if (!held || !std::ranges::equal(*held, fragment.payload)) {
    if (!assembling) seed = completed.unspent_payloads(fragment.message_id);
    return true;
  }
  if (completed.note_agreeing_frame(fragment.message_id, fragment.index, now)) {
    stored.resent = Bytes(done->held.joined().begin(), done->held.joined().end());
    log::debug(kBleTarget, "ble: a whole resend of a message already received, handed on again for its acknowledgement",
               {field("message_id", fragment.message_id)});
  }
  return assembling;
}

TransportResult<void> BleTransport::store_fragment(Assemblies& assemblies, const FragmentView& fragment, Instant now,
                                                  StoreOutcome& stored) {
  FragmentPayloads agreeing;
  if (!note_completed_frame(assemblies, fragment, now, agreeing, stored)) return {};
  AssemblyTable& table = assemblies.table;
  auto it = table.find(fragment.message_id);
  // What an earlier send of these very bytes left, taken before an eviction
  // could drop it to make room.
  std::optional<KeptFragments::Kept> kept;
  if (it == table.end()) kept = assemblies.kept.take(fragment.message_id, fragment.count);
  if (it == table.end() && table.size() >= MAX_ASSEMBLIES) {
    stored.evicted = evict_one(assemblies, now);
    log::debug(kBleTarget, "Evicting fragment assembly to make room (priority-based)",
               {field("message_id", stored.evicted->message_id),
                field("completion_percent", stored.evicted->completion_percent)});
  }
  if (it != table.end() && it->second.count != fragment.count) {
    return std::unexpected(TransportError::other(
        fmt::format("Fragment count mismatch: expected {}, got {}", it->second.count, fragment.count)));
  }
  FragmentAssembly fresh;
  if (kept) {
    fresh.fragments = std::move(kept->fragments);
    fresh.total_bytes = kept->total_bytes;
  }
  for (auto& [index, payload] : agreeing) {
    const std::size_t size = payload.size();
    if (fresh.fragments.try_emplace(index, std::move(payload)).second) fresh.total_bytes += size;
  }
  const FragmentAssembly& held = it != table.end() ? it->second : fresh;
  std::uint64_t replaced = 0;
  bool repeated = false;
  if (const auto payload = held.fragments.find(fragment.index); payload != held.fragments.end()) {
    replaced = payload->second.size();
    repeated = std::ranges::equal(payload->second, fragment.payload);
  }
  const std::uint64_t new_total = saturating_sub(held.total_bytes, replaced) + fragment.payload.size();
  if (new_total > MAX_ASSEMBLY_BYTES) {
    if (it != table.end()) table.erase(it);
    return std::unexpected(TransportError::too_large(new_total, MAX_ASSEMBLY_BYTES));
  }
  if (it == table.end()) {
    fresh.created_at = now;
    fresh.count = fragment.count;
    it = table.emplace(std::string(fragment.message_id), std::move(fresh)).first;
  }
  FragmentAssembly& assembly = it->second;
  assembly.total_bytes = new_total;
  if (repeated) {
    if (assembly.repeats.empty()) assembly.repeats.assign(assembly.count, 0);
    std::uint8_t& repeats = assembly.repeats[fragment.index];
    if (repeats < UINT8_MAX) ++repeats;
  } else {
    assembly.fragments[fragment.index].assign(fragment.payload.begin(), fragment.payload.end());
    if (!assembly.repeats.empty()) assembly.repeats[fragment.index] = 0;
  }
  assembly.last_fragment_at = now;
  if (assembly.fragments.size() < assembly.count) return {};
  // The agreeing frames it took count towards no resend of the kept copy.
  // When the same frame made a whole copy of that too, the kept copy goes
  // on: the engine took it before, and acknowledges it again.
  assemblies.completed.spend_all(it->first);
  // What a send cut into another count left can no longer help.
  assemblies.kept.forget(it->first);
  auto done = table.extract(it);
  if (!stored.resent) {
    stored.completed = Completion{.id = std::move(done.key()),
                                  .count = assembly.count,
                                  .held = HeldFragments(assembly.fragments),
                                  .repeats = std::move(assembly.repeats),
                                  .created_at = assembly.created_at};
  }
  return {};
}

TransportResult<std::optional<core::Message>> BleTransport::process_fragment(ByteView frame) {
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
    taken = store_fragment(*assemblies, fragment, clock_->now_monotonic(), stored);
  }

  // An assembly evicted for room is reported even when the frame that
  // needed the room was refused after all.
  if (stored.evicted) {
    const EvictionCallback callback = *lock_or_recover(protocol_callback_);
    if (callback) callback(*stored.evicted);
    count_failed_assembly();
  }
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (stored.resent) {
    auto message = decode(*stored.resent);
    if (!message) return std::unexpected(std::move(message.error()));
    return std::optional<core::Message>(std::move(*message));
  }
  if (!stored.completed) return std::nullopt;
  Completion& completed = *stored.completed;
  const ByteView joined = completed.held.joined();
  if (joined.size() > MAX_ASSEMBLY_BYTES) {
    return std::unexpected(TransportError::too_large(joined.size(), MAX_ASSEMBLY_BYTES));
  }
  fold_latency(clock_->now_monotonic().nanos_since(completed.created_at) / kNanosPerMilli);
  // What does not decode is forgotten at once; what does waits for the
  // engine's verdict, unless it asks for no acknowledgement: its sender
  // never resends it for one.
  auto message = decode(joined);
  if (!message) return std::unexpected(std::move(message.error()));
  if (message->requires_ack) {
    lock_or_recover(assemblies_)
        ->completed.await_verdict(message->id, std::move(completed.id), completed.count, std::move(completed.held),
                                  std::move(completed.repeats));
  }
  return std::optional<core::Message>(std::move(*message));
}

void BleTransport::settle_received(const platform::codec::Uuid& message_id, bool taken) {
  lock_or_recover(assemblies_)->completed.settle(message_id, taken, clock_->now_monotonic());
}

}  // namespace velkor::transport::ble
