// The process-wide list of the owner tokens of the telemetry batch stores
// that hold a persisted queue in this process. One mutex; a guard gives
// access to the list. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velkor::telemetry {

using OwnerToken = std::array<std::uint8_t, 16>;

class OwnerRegistry {
 public:
  class Guard {
   public:
    bool lists(const OwnerToken& token) const;
    void add(const OwnerToken& token);
    // Removes every equal entry.
    void remove(const OwnerToken& token);

   private:
    friend class OwnerRegistry;
    explicit Guard(std::mutex& mutex, std::vector<OwnerToken>& tokens) : lock_(mutex), tokens_(&tokens) {}
    std::unique_lock<std::mutex> lock_;
    std::vector<OwnerToken>* tokens_;
  };

  static Guard lock();
};

}  // namespace velkor::telemetry
