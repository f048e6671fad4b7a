// MlsDedupWindow: thins out repeated MLS telemetry records per key, at most
// 10 per key in each 1000 ms window, remembering at most 4096 keys. One per
// engine; it outlives telemetry pipes. Thread-safe (its own lock).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velkor::engine {

class MlsDedupWindow {
 public:
  static constexpr std::int64_t kWindowMs = 1000;
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::uint32_t kMaxPerWindow = 10;

  // Whether a record under this key may pass now.
  bool admit(std::string_view key, std::int64_t now_ms);

 private:
  struct Entry {
    std::int64_t first_seen_ms = 0;
    std::uint32_t count = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace velkor::engine
