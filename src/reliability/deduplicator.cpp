/*
 * Answers whether a message key was seen before, from either an exact map or a Bloom filter bank.
 * The constructor picks the mode from the configuration, only reconfigure or assignment changes
 * it, and the methods branch on it. Outbound and inbound recording share check_and_record, which
 * differs between them only in the origin stored in exact mode. That origin later decides what
 * export_seen hands over for persisting, and import_seen brings it back after a restart. Exact
 * mode keeps times in Unix nanoseconds, the persisted form in milliseconds.
 */
#include "reliability/deduplicator.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string>
#include <tuple>

#include "platform/base/arith.h"
#include "platform/codec/hex.h"
#include "platform/time/clock.h"
#include "reliability/bloom_bank.h"

namespace velkor::reliability {

namespace {

using platform::time::kNanosPerMilli;
constexpr std::int64_t kNanosPerSec = 1'000'000'000;
constexpr std::int64_t kRecentWindowNanos = 60 * kNanosPerSec;

// A single zero among the numbers selects exact mode, so a bank is not built with zero bits,
// hashes, filters or rotation time.
bool bloom_selected(const protocol::DedupConfig& c) {
  return c.bloom_enabled && c.bloom_filter_bits > 0 && c.bloom_hash_count > 0 && c.bloom_filter_count > 0 &&
         c.bloom_rotation_secs > 0;
}

// Unix milliseconds of a Unix-nanosecond time, rounded toward the past.
std::int64_t floor_millis(std::int64_t nanos) {
  std::int64_t q = nanos / kNanosPerMilli;
  // Integer division cuts toward zero: -1,500,000 ns gives -1 and is corrected to -2. A restored
  // time is therefore never later than the real one.
  if (nanos % kNanosPerMilli != 0 && nanos < 0) --q;
  return q;
}

// What the Bloom bank takes for a key: the id text, then the sender hash in
// hex, side by side in one buffer (every frame asks).
class BloomInput {
 public:
  // The id text takes the first 36 characters and the hash fills the rest, so the fixed split
  // needs no separator.
  explicit BloomInput(const SeenKey& key) {
    const std::string id = key.id.to_string();
    std::copy(id.begin(), id.end(), text_.begin());
    platform::codec::hex_encode_into(key.sender.bytes, std::span(text_).subspan(id.size()));
  }
  // The view points into this object, which must outlive its use.
  operator std::string_view() const { return {text_.data(), text_.size()}; }

 private:
  std::array<char, 36 + 2 * sizeof(core::SenderHash::bytes)> text_{};
};

// now − seconds, or the earliest time when that is not representable.
std::int64_t minus_secs(std::int64_t now, std::uint64_t secs) {
  std::int64_t span = 0;
  std::int64_t result = 0;
  // The order matters: the range check makes the cast valid, and the subtraction uses the span the
  // multiplication produced. From 9,223,372,037 seconds on, the product no longer fits, and the
  // earliest time is returned, which in practice lets nothing age out.
  if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(secs), kNanosPerSec, &span) ||
      __builtin_sub_overflow(now, span, &result)) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return result;
}

}  // namespace

std::string_view mode_text(DedupMode mode) { return mode == DedupMode::Bloom ? "BloomFilter" : "HashMap"; }

Deduplicator::Deduplicator(const protocol::DedupConfig& config, std::shared_ptr<const platform::time::Clock> clock)
    : config_(config), mode_(bloom_selected(config) ? DedupMode::Bloom : DedupMode::Exact), clock_(std::move(clock)) {
  if (mode_ == DedupMode::Bloom) {
    // Built in the body because bloom_ is declared before clock_ and would be initialised ahead of
    // it in the list. The parameter has been moved from by now, hence clock_.
    bloom_ = std::make_unique<BloomBank>(config.bloom_filter_bits, config.bloom_hash_count, config.bloom_filter_count,
                                         config.bloom_rotation_secs, clock_);
  }
}

// Defaulted here, where BloomBank is a complete type, as destroying the unique_ptr requires.
Deduplicator::~Deduplicator() = default;
Deduplicator::Deduplicator(Deduplicator&&) noexcept = default;
Deduplicator& Deduplicator::operator=(Deduplicator&&) noexcept = default;
Deduplicator::Deduplicator(const Deduplicator& other)
    : config_(other.config_),
      mode_(other.mode_),
      exact_(other.exact_),
      bloom_(other.bloom_ ? std::make_unique<BloomBank>(*other.bloom_) : nullptr),
      clock_(other.clock_) {}

std::int64_t Deduplicator::now() const { return clock_->now_unix_nanos(); }

std::int64_t Deduplicator::retention_cutoff(std::int64_t now) const {
  return minus_secs(now, config_.retention_time_secs);
}

bool Deduplicator::contains(const SeenKey& key) const {
  return mode_ == DedupMode::Bloom ? bloom_->test(BloomInput(key)) : exact_.contains(key);
}

bool Deduplicator::record_outbound(const SeenKey& key) { return check_and_record(key, SeenOrigin::Outbound); }

bool Deduplicator::record_inbound(const SeenKey& key) { return check_and_record(key, SeenOrigin::Inbound); }

bool Deduplicator::check_and_record(const SeenKey& key, SeenOrigin origin) {
  if (mode_ == DedupMode::Bloom) {
    // Named because both the test and the insert read the same buffer.
    const BloomInput text(key);
    if (bloom_->test_and_rotate(text)) return false;
    bloom_->insert(text);
    return true;
  }
  // A repeat leaves last_seen alone; renewing it is the job of refresh.
  if (exact_.contains(key)) return false;
  if (exact_.size() >= config_.max_tracked_messages) {
    prune_expired();
    // Evicts only if pruning freed no room. The empty check matters for a limit of 0: the first
    // key goes into an empty map, and each later new key replaces the one held.
    if (exact_.size() >= config_.max_tracked_messages && !exact_.empty()) exact_.evict_one();
  }
  const std::int64_t t = now();
  exact_.insert(key, SeenEntry{.first_seen = t, .last_seen = t, .origin = origin});
  return true;
}

bool Deduplicator::refresh(const SeenKey& key) {
  if (mode_ == DedupMode::Bloom) return bloom_->test_and_rotate(BloomInput(key));
  // Renews last_seen only. Retention goes by first_seen, so a refreshed key still ages out on
  // time.
  return exact_.touch(key, now());
}

bool Deduplicator::forget(const SeenKey& key) {
  // Bits in a Bloom filter can be shared between keys, so one key cannot be taken out alone.
  if (mode_ == DedupMode::Bloom) return false;
  return exact_.erase(key);
}

std::uint64_t Deduplicator::prune_expired() {
  if (mode_ == DedupMode::Bloom) return 0;
  return exact_.erase_first_seen_through(retention_cutoff(now()));
}

DeduplicatorStats Deduplicator::stats() const {
  if (mode_ == DedupMode::Bloom) {
    const std::uint64_t total = bloom_->total_inserted();
    return DeduplicatorStats{.mode = DedupMode::Bloom,
                             .tracked = total,
                             .recent = total,
                             .fill_percent = bloom_->fill_percent(),
                             .false_positive_estimate = bloom_->false_positive_estimate()};
  }
  const std::uint64_t tracked = exact_.size();
  // For example, 2,500 entries under a limit of 10,000 give 25.
  const float fill = static_cast<float>(tracked) / static_cast<float>(config_.max_tracked_messages) * 100.0F;
  return DeduplicatorStats{.mode = DedupMode::Exact,
                           .tracked = tracked,
                           .recent = exact_.count_first_seen_after(saturating_sub(now(), kRecentWindowNanos)),
                           .fill_percent = saturating_cast<std::uint8_t>(fill),
                           .false_positive_estimate = std::nullopt};
}

std::vector<SeenId> Deduplicator::export_seen(std::uint64_t max) const {
  std::vector<SeenId> seen;
  if (mode_ == DedupMode::Bloom) return seen;
  exact_.for_each([&](const SeenKey& key, const SeenEntry& entry) {
    // Messages this side sent are left out, so they are not remembered across a restart.
    if (entry.origin == SeenOrigin::Inbound) {
      seen.push_back(SeenId{key.id.to_string(), key.sender.to_hex(), floor_millis(entry.first_seen)});
    }
  });
  std::sort(seen.begin(), seen.end(), [](const SeenId& a, const SeenId& b) {
    // The times are swapped between the two sides, which sorts them descending while id and hash
    // ascend: 200 comes before 100.
    return std::tie(b.seen_at_ms, a.id, a.sender_hash) < std::tie(a.seen_at_ms, b.id, b.sender_hash);
  });
  // Cut after sorting, so that the newest entries are the ones kept.
  if (seen.size() > max) seen.resize(static_cast<std::size_t>(max));
  return seen;
}

std::uint64_t Deduplicator::import_seen(const std::vector<SeenId>& entries, std::int64_t now_unix_nanos) {
  if (mode_ == DedupMode::Bloom) return 0;
  const std::int64_t cutoff = retention_cutoff(now_unix_nanos);
  std::uint64_t inserted = 0;
  for (const SeenId& seen : entries) {
    // A full map ends the import instead of evicting, so with a list in export order the newest
    // entries win.
    if (exact_.size() >= config_.max_tracked_messages) break;
    std::int64_t t = 0;
    if (__builtin_mul_overflow(seen.seen_at_ms, kNanosPerMilli, &t)) continue;
    // A text that is no id or sender hash can never match a message; it is
    // not kept.
    const auto id = platform::codec::Uuid::parse(seen.id);
    const auto sender = seen.sender_hash ? core::SenderHash::from_hex(*seen.sender_hash) : core::SenderHash::any();
    // The same boundary as prune_expired: with now at 100 s and a retention of 60 s, the cutoff is
    // 40 s, so 40,000 ms is skipped and 40,001 ms is kept.
    if (!id || !sender || t <= cutoff) continue;
    const SeenKey key{.id = *id, .sender = *sender};
    if (exact_.contains(key)) continue;
    // Uses the persisted time, not the present, so a restart does not extend retention.
    exact_.insert(key, SeenEntry{.first_seen = t, .last_seen = t, .origin = SeenOrigin::Inbound});
    ++inserted;
  }
  return inserted;
}

void Deduplicator::reconfigure(const protocol::DedupConfig& config) {
  Deduplicator next(config, clock_);
  if (mode_ == DedupMode::Exact && next.mode_ == DedupMode::Exact) {
    // Taken from next, so the new retention applies, not the old one.
    const std::int64_t cutoff = next.retention_cutoff(now());
    // Newest first means a smaller limit drops the oldest entries. The return inside skips one
    // entry, not the walk.
    exact_.for_each_newest_first([&](const SeenKey& key, const SeenEntry& entry) {
      if (entry.first_seen <= cutoff || next.exact_.size() >= config.max_tracked_messages) return;
      next.exact_.insert(key, entry);
    });
  }
  *this = std::move(next);
}

std::optional<SeenEntry> Deduplicator::entry(const SeenKey& key) const {
  if (mode_ == DedupMode::Bloom) return std::nullopt;
  const SeenEntry* found = exact_.find(key);
  // Returns a copy, so the caller holds no pointer into the map.
  return found == nullptr ? std::nullopt : std::optional<SeenEntry>(*found);
}

}  // namespace velkor::reliability
