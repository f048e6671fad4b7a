// PendingConfirmations: the frames a link handed to the host and that wait
// for the host's confirmation or failure report, by message id, with the
// time each was handed out. Not locked: the owning link guards it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/time/clock.h"

namespace velkor::transport {

class PendingConfirmations {
 public:
  // Records (or re-times) a frame handed out at `now`.
  void add(std::string message_id, platform::time::Instant now) { entries_.insert_or_assign(std::move(message_id), now); }

  // Whether the id was pending; it no longer is.
  bool settle(std::string_view message_id);

  // Removes the frames older than `timeout_nanos` (or exactly that old when
  // `inclusive`) and returns how many.
  std::uint64_t expire(platform::time::Instant now, std::uint64_t timeout_nanos, bool inclusive);

  // Removes every frame and returns how many there were.
  std::uint64_t clear();

  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, platform::time::Instant, std::less<>> entries_;
};

}  // namespace velkor::transport
