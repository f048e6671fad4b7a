// FailureRateLimiter: token buckets per message-failure reason (at most 32,
// then one shared bucket), 500 tokens each, one regained every 10 s.
// Not thread-safe: the record intake's lock guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::telemetry {

class FailureRateLimiter {
 public:
  static constexpr std::size_t kMaxReasons = 32;
  static constexpr std::uint32_t kCapacity = 500;
  static constexpr std::int64_t kRefillMs = 10'000;

  // Takes a token for the reason; false when its bucket is empty (the
  // failure record must then be dropped).
  bool take(std::string_view reason, std::int64_t now_ms);

  std::size_t reason_count() const { return reasons_.size(); }

 private:
  struct Bucket {
    std::int64_t refilled_at_ms = 0;
    std::uint32_t tokens = 0;
  };
  struct ReasonBucket {
    std::string reason;
    Bucket bucket;
  };
  static void refill(Bucket& bucket, std::int64_t now_ms);
  static bool take_from(Bucket& bucket, std::int64_t now_ms);

  std::vector<ReasonBucket> reasons_;
  std::optional<Bucket> shared_;
};

}  // namespace velkor::telemetry
