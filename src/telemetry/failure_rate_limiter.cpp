/*
 * Caps how many failure records pass per reason by spending tokens that return with time. take()
 * finds the reason's bucket, refills it, then spends one token; once the table is full, reasons
 * not in it draw on one shared bucket. Entries are not removed here, so the reasons seen first
 * keep their own buckets.
 */
#include "telemetry/failure_rate_limiter.h"

#include <algorithm>
#include <limits>


namespace velkor::telemetry {

void FailureRateLimiter::refill(Bucket& bucket, std::int64_t now_ms) {
  // A clock set back restarts the interval at the new time and grants nothing.
  if (now_ms < bucket.refilled_at_ms) {
    bucket.refilled_at_ms = now_ms;
    return;
  }
  const std::uint64_t elapsed = static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(bucket.refilled_at_ms);
  const std::uint64_t periods = elapsed / kRefillMs;
  if (periods == 0) return;
  bucket.tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{bucket.tokens} + periods, kCapacity));
  // Whole periods alone move the stamp: after 25,000 ms two tokens return and it advances by
  // 20,000, leaving 5,000 towards the next.
  const std::uint64_t advance = periods > std::numeric_limits<std::uint64_t>::max() / kRefillMs
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : periods * kRefillMs;
  const std::uint64_t moved = static_cast<std::uint64_t>(bucket.refilled_at_ms) + advance;
  bucket.refilled_at_ms = moved > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                              ? std::numeric_limits<std::int64_t>::max()
                              : static_cast<std::int64_t>(moved);
}

bool FailureRateLimiter::take_from(Bucket& bucket, std::int64_t now_ms) {
  if (bucket.tokens == 0) return false;
  // A full bucket gains nothing by waiting, so its refill interval starts at this take.
  if (bucket.tokens >= kCapacity) bucket.refilled_at_ms = now_ms;
  --bucket.tokens;
  return true;
}

bool FailureRateLimiter::take(std::string_view reason, std::int64_t now_ms) {
  auto found = std::find_if(reasons_.begin(), reasons_.end(), [reason](const ReasonBucket& r) { return r.reason == reason; });
  if (found != reasons_.end()) {
    refill(found->bucket, now_ms);
    return take_from(found->bucket, now_ms);
  }
  if (reasons_.size() < kMaxReasons) {
    // This call's token is already spent, so 499 remain.
    reasons_.push_back(ReasonBucket{std::string(reason), Bucket{now_ms, kCapacity - 1}});
    return true;
  }
  if (!shared_) {
    shared_ = Bucket{now_ms, kCapacity};
  } else {
    refill(*shared_, now_ms);
  }
  return take_from(*shared_, now_ms);
}

}  // namespace velkor::telemetry
