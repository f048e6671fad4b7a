// ReportRateLimit: at most one security report per key in any 300-second
// window, in a map of at most 256 keys, on the monotonic clock. Used for
// the reports a peer can trigger over and over. Not locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "platform/time/clock.h"

namespace velkor::group_mesh {

inline constexpr std::uint64_t kReportWindowSecs = 300;
inline constexpr std::size_t kReportLimitCap = 256;

template <typename Key>
class ReportRateLimit {
 public:
  // True when a report for `key` may be raised now; the key then holds
  // `now`. False while the key's last report is under 300 whole seconds
  // old: nothing changes then. A full map first loses its entries of 300
  // seconds or more, else its single oldest entry.
  bool admit(const Key& key, platform::time::Instant now) {
    if (auto found = last_.find(key); found != last_.end() && age_secs(found->second, now) < kReportWindowSecs) {
      return false;
    }
    if (last_.size() >= kReportLimitCap) {
      std::erase_if(last_, [&](const auto& entry) { return age_secs(entry.second, now) >= kReportWindowSecs; });
    }
    if (last_.size() >= kReportLimitCap) {
      auto oldest = last_.begin();
      for (auto it = last_.begin(); it != last_.end(); ++it) {
        if (it->second < oldest->second) oldest = it;
      }
      last_.erase(oldest);
    }
    last_.insert_or_assign(key, now);
    return true;
  }

  const std::map<Key, platform::time::Instant>& entries() const { return last_; }

 private:
  static std::uint64_t age_secs(platform::time::Instant then, platform::time::Instant now) {
    return now.nanos_since(then) / 1'000'000'000;
  }

  std::map<Key, platform::time::Instant> last_;
};

}  // namespace velkor::group_mesh
