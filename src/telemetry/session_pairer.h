// SessionPairer: pairs the start and the end of an MLS session set-up,
// keyed by a text, into set-up latencies (at most 256 open starts, expiring
// after 10 minutes; at most 1024 latencies). Not thread-safe: the record
// intake's lock guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <variant>

namespace velkor::telemetry {

struct PairingStart {
  std::string key;
  std::int64_t at_ms = 0;
};
struct PairingEnd {
  std::string key;
  std::int64_t at_ms = 0;
};
struct CountEncryption {};
struct NoPairing {};
using PairingOp = std::variant<PairingStart, PairingEnd, CountEncryption, NoPairing>;

class SessionPairer {
 public:
  static constexpr std::size_t kMaxOpenStarts = 256;
  static constexpr std::size_t kMaxLatencies = 1024;
  static constexpr std::int64_t kExpiryMs = 600'000;

  void expire(std::int64_t now_ms);
  // Applies a start or an end; true for CountEncryption (the caller counts it).
  bool apply(const PairingOp& op, std::int64_t now_ms);

  const std::deque<std::int64_t>& latencies() const { return latencies_; }
  void clear_latencies() { latencies_.clear(); }
  std::size_t open_starts() const { return open_starts_.size(); }

 private:
  std::deque<std::int64_t> latencies_;
  std::unordered_map<std::string, std::int64_t> open_starts_;
};

}  // namespace velkor::telemetry
