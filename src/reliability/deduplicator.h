// Deduplicator: remembers the messages already sent or accepted, by sender
// and id, so each is handled once, either exactly (a bounded, aged map whose
// received ones survive restarts) or in a rotating Bloom filter bank (fixed
// memory, false positives possible). Not internally locked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol_config.h"
#include "reliability/exact_seen_set.h"
#include "reliability/seen_entry.h"
#include "reliability/seen_key.h"

namespace velkor::platform::time {
class Clock;
}

namespace velkor::reliability {

class BloomBank;

enum class DedupMode : std::uint8_t { Exact = 0, Bloom = 1 };

// "HashMap", "BloomFilter": the mode as the host sees it.
std::string_view mode_text(DedupMode mode);

struct DeduplicatorStats {
  DedupMode mode = DedupMode::Exact;
  std::uint64_t tracked = 0;  // exact: entries; Bloom: insertions over all filters
  std::uint64_t recent = 0;   // exact: entries first seen in the last 60 s; Bloom: as tracked
  std::uint8_t fill_percent = 0;
  std::optional<double> false_positive_estimate;  // Bloom only
  friend bool operator==(const DeduplicatorStats&, const DeduplicatorStats&) = default;
};

// One persisted received message.
struct SeenId {
  std::string id;  // lower-case hyphenated UUID text
  // Its sender's SenderHash in hex; none in a record written before senders
  // were kept, read as any sender.
  std::optional<std::string> sender_hash;
  std::int64_t seen_at_ms = 0;  // Unix milliseconds of first_seen
  friend bool operator==(const SeenId&, const SeenId&) = default;
};

class Deduplicator {
 public:
  // Bloom mode when bloom_enabled and all four Bloom numbers are non-zero;
  // exact mode otherwise.
  Deduplicator(const protocol::DedupConfig& config, std::shared_ptr<const platform::time::Clock> clock);
  ~Deduplicator();
  Deduplicator(Deduplicator&&) noexcept;
  Deduplicator& operator=(Deduplicator&&) noexcept;
  // A deep copy (the Bloom bank included), for a caller that may have to
  // put the ids back as they were.
  Deduplicator(const Deduplicator& other);

  DedupMode mode() const { return mode_; }
  const protocol::DedupConfig& config() const { return config_; }

  // Every key is a sender and an id; in exact mode a key also matches its
  // id's any-sender entry (one restored from a record without senders).
  // Exact: present, whatever its age. Bloom: the bank's test, no rotation.
  bool contains(const SeenKey& key) const;
  // True when the key was new and is now recorded; false when already seen
  // (nothing changes then).
  bool record_outbound(const SeenKey& key);
  bool record_inbound(const SeenKey& key);
  // Exact: renews last_seen of a present key. Bloom: the bank's test with rotation.
  bool refresh(const SeenKey& key);
  // Exact: removes the entry the key matches, answering whether there was
  // one. Bloom: false.
  bool forget(const SeenKey& key);
  // Exact: removes entries first seen at or before now − retention. Bloom: 0.
  std::uint64_t prune_expired();

  DeduplicatorStats stats() const;

  // Exact mode only (Bloom: empty): the Inbound entries, newest first_seen
  // first, equal milliseconds by ascending id text, then sender hash, at
  // most `max`.
  std::vector<SeenId> export_seen(std::uint64_t max) const;
  // Exact mode only (Bloom: 0): inserts entries as Inbound in their order
  // until the map is full, an entry without a sender hash under any sender,
  // skipping texts that are no UUID, sender hashes that are not 32
  // lower-case hex digits, unrepresentable times, times at or before now −
  // retention and keys already matched. Answers how many went in.
  std::uint64_t import_seen(const std::vector<SeenId>& entries, std::int64_t now_unix_nanos);

  // Replaces the configuration; between two exact instances the entries
  // still within the new retention carry over, newest first, up to the new
  // limit. Any change involving Bloom mode starts empty.
  void reconfigure(const protocol::DedupConfig& config);

  // Exact mode: the entry a seen key matches.
  std::optional<SeenEntry> entry(const SeenKey& key) const;

 private:
  bool check_and_record(const SeenKey& key, SeenOrigin origin);
  std::int64_t now() const;
  // now − retention, clamped to the earliest representable time.
  std::int64_t retention_cutoff(std::int64_t now) const;

  protocol::DedupConfig config_;
  DedupMode mode_;
  ExactSeenSet exact_;
  std::unique_ptr<BloomBank> bloom_;
  std::shared_ptr<const platform::time::Clock> clock_;
};

}  // namespace velkor::reliability
