// The timestamp a local commit gives its change. A pure function over the
// injected clock.
#pragma once

#include <cstdint>
#include <optional>

namespace velkor::platform::time {
class Clock;
}

namespace velkor::docengine {

// The explicit timestamp, else the wall clock in seconds (a half second
// rounds up; before the Unix epoch 0) when timestamps are recorded, else 0;
// never below the newest timestamp the change depends on.
std::int64_t commit_timestamp(std::optional<std::int64_t> explicit_timestamp, bool record_timestamps,
                              const platform::time::Clock& clock, std::int64_t latest_timestamp);

}  // namespace velkor::docengine
