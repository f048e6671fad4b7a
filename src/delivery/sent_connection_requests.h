// SentConnectionRequests: the connection requests this device sent in the
// last 30 minutes (64 at most), so that the loss of one can be told to the
// host. Keyed by the request's id text. Engine-free; not internally locked
// (the engine's protocol lock guards it). Memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time/clock.h"

namespace velkor::delivery {

inline constexpr std::size_t kMaxSentConnectionRequests = 64;
// A record older than this no longer counts.
inline constexpr std::uint64_t kSentConnectionRequestLifetimeSecs = 1800;

struct SentConnectionRequest {
  std::string recipient;
  platform::time::Instant sent_at;
};

class SentConnectionRequests {
 public:
  // Drops the records past their lifetime, then the single oldest one when
  // the register is still full, then stores the new record.
  void record(std::string message_id, std::string recipient, platform::time::Instant now);

  // Removes the id's record; answers its recipient only when the record was
  // at most 1800 s old (exactly 1800 s still counts).
  std::optional<std::string> take(std::string_view message_id, platform::time::Instant now);

  // Removes the id's record whatever its age; true when one existed.
  bool remove(std::string_view message_id);

  // Removes every record sent to `recipient` (the peer answered); the
  // number removed.
  std::size_t remove_recipient(std::string_view recipient);

  const SentConnectionRequest* find(std::string_view message_id) const;
  // Whether the record is past its lifetime at `now`.
  static bool expired(const SentConnectionRequest& request, platform::time::Instant now);

  std::size_t size() const { return records_.size(); }

 private:
  std::map<std::string, SentConnectionRequest, std::less<>> records_;
};

}  // namespace velkor::delivery
