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

bool BleTransport::FragmentAssembly::sent_again_by(std::string_view peer, const FragmentView& fragment) const {
  const auto latest = latest_index_from.find(peer);
  if (latest == latest_index_from.end()) return false;
  if (fragment.count != count || fragment.index < latest->second) return true;
  if (fragment.index > latest->second) return false;
  // The index it delivered last: the same frame again is a repeat.
  const auto held = fragments.find(fragment.index);
  return held == fragments.end() || !std::ranges::equal(held->second.payload, fragment.payload);
}

void BleTransport::FragmentAssembly::start_next_send() {
  earlier_send.clear();
  for (auto& [index, stored] : fragments) earlier_send.emplace(index, std::move(stored.payload));
  fragments.clear();
  total_bytes = 0;
  latest_index_from.clear();
}

// Two sends that agree on a middle fragment are taken for the same send: a
// sealed message's middle fragments mostly hold its sealed bytes, while the
// first and last may hold only fields a resealed resend leaves as they
// were. A middle fragment that holds only the sealed content's clear header
// (its session and epoch) can still join two sends that differ; the joined
// message then fails to open, is not acknowledged and comes again.
void BleTransport::FragmentAssembly::settle_earlier_send(std::uint16_t index) {
  const auto earlier = earlier_send.find(index);
  if (earlier == earlier_send.end()) return;
  StoredFragment& latest = fragments.at(index);
  if (earlier->second != latest.payload) {
    earlier_send.clear();
    return;
  }
  if (index == 0 || index + 1 >= count) return;
  for (auto& [held_index, payload] : earlier_send) {
    if (fragments.contains(held_index)) continue;
    total_bytes += payload.size();
    fragments.emplace(held_index, StoredFragment{.payload = std::move(payload), .from = latest.from});
  }
  earlier_send.clear();
}

std::size_t BleTransport::assembly_count() const { return lock_or_recover(assemblies_)->size(); }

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

void BleTransport::drop_expired(AssemblyTable& table, Instant now) {
  for (auto it = table.begin(); it != table.end();) {
    // Strictly older than the timeout; a time ahead of now is kept.
    if (now.nanos_since(it->second.last_fragment_at) > ASSEMBLY_TIMEOUT_NANOS) {
      const std::string id = it->first;
      it = table.erase(it);
      count_failed_assembly();
      log::debug(kBleTarget, "Dropped expired BLE fragment assembly", {field("message_id", id)});
    } else {
      ++it;
    }
  }
}

// The least complete assembly, older ones pushed down by up to 0.2; the
// first met wins ties.
void BleTransport::evict_one(AssemblyTable& table, Instant now, AssemblyEviction& eviction) {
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
  eviction.message_id = victim->first;
  eviction.completion_percent = completion_percent(victim->second.fragments.size(), victim->second.count);
  table.erase(victim);
}

TransportResult<std::optional<core::Message>> BleTransport::process_fragment(ByteView frame,
                                                                             std::optional<std::string_view> from) {
  {
    auto table = lock_or_recover(assemblies_);
    drop_expired(*table, clock_->now_monotonic());
  }

  auto parsed = parse_fragment(frame);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const FragmentView& fragment = *parsed;

  if (fragment.count == 1) {
    auto message = decode(fragment.payload);
    if (!message) return std::unexpected(std::move(message.error()));
    return std::optional<core::Message>(std::move(*message));
  }

  std::optional<AssemblyEviction> evicted;
  std::optional<Bytes> joined;
  Instant created_at;
  {
    auto table = lock_or_recover(assemblies_);
    const Instant now = clock_->now_monotonic();
    auto it = table->find(fragment.message_id);
    if (it != table->end() && from && it->second.sent_again_by(*from, fragment)) {
      if (it->second.count == fragment.count) {
        it->second.start_next_send();
      } else {
        table->erase(it);
        it = table->end();
      }
      log::debug(kBleTarget, "Set aside the fragments of an earlier send of a message",
                 {field("message_id", fragment.message_id), field("peer", *from)});
    }
    if (it == table->end() && table->size() >= MAX_ASSEMBLIES) {
      evicted.emplace();
      evict_one(*table, now, *evicted);
      log::debug(kBleTarget, "Evicting fragment assembly to make room (priority-based)",
                 {field("message_id", evicted->message_id), field("completion_percent", evicted->completion_percent)});
    }
    std::uint64_t new_total = fragment.payload.size();
    if (it != table->end()) {
      FragmentAssembly& held = it->second;
      if (held.count != fragment.count) {
        return std::unexpected(TransportError::other(
            fmt::format("Fragment count mismatch: expected {}, got {}", held.count, fragment.count)));
      }
      std::uint64_t replaced = 0;
      if (auto stored = held.fragments.find(fragment.index); stored != held.fragments.end()) {
        if (stored->second.from != from) {
          return std::unexpected(
              TransportError::other(fmt::format("Fragment {} already held from another peer", fragment.index)));
        }
        replaced = stored->second.payload.size();
      }
      new_total = saturating_sub(held.total_bytes, replaced) + fragment.payload.size();
    }
    if (new_total > MAX_ASSEMBLY_BYTES) {
      if (it != table->end()) table->erase(it);
      return std::unexpected(TransportError::too_large(new_total, MAX_ASSEMBLY_BYTES));
    }
    if (it == table->end()) {
      FragmentAssembly fresh;
      fresh.created_at = now;
      fresh.last_fragment_at = now;
      fresh.count = fragment.count;
      it = table->emplace(std::string(fragment.message_id), std::move(fresh)).first;
    }
    FragmentAssembly& assembly = it->second;
    assembly.total_bytes = new_total;
    StoredFragment& slot = assembly.fragments[fragment.index];
    slot.payload.assign(fragment.payload.begin(), fragment.payload.end());
    slot.from = from ? std::optional<std::string>(*from) : std::nullopt;
    if (from) assembly.latest_index_from.insert_or_assign(std::string(*from), fragment.index);
    assembly.last_fragment_at = now;
    assembly.settle_earlier_send(fragment.index);
    if (assembly.fragments.size() == assembly.count) {
      Bytes buffer;
      buffer.reserve(assembly.total_bytes);
      for (const auto& [index, stored] : assembly.fragments) {
        buffer.insert(buffer.end(), stored.payload.begin(), stored.payload.end());
      }
      created_at = assembly.created_at;
      joined = std::move(buffer);
      table->erase(it);
    }
  }

  if (evicted) {
    const EvictionCallback callback = *lock_or_recover(protocol_callback_);
    if (callback) callback(*evicted);
    count_failed_assembly();
  }
  if (!joined) return std::nullopt;
  if (joined->size() > MAX_ASSEMBLY_BYTES) return std::unexpected(TransportError::too_large(joined->size(), MAX_ASSEMBLY_BYTES));
  fold_latency(clock_->now_monotonic().nanos_since(created_at) / kNanosPerMilli);
  auto message = decode(*joined);
  if (!message) return std::unexpected(std::move(message.error()));
  return std::optional<core::Message>(std::move(*message));
}

}  // namespace velkor::transport::ble
