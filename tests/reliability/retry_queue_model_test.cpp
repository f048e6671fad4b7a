// Seeded random operations on the retry queue against a plain vector kept
// in the documented order (due time, then higher priority, then queuing;
// an entry queued in turn ranks below every priority).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "reliability/retry_queue.h"

namespace velkor::reliability {
namespace {

using testing::manual_clock;
using testing::message_n;

// Real priorities are cast from 0 to 3, so −1 sorts behind them all at the same due time.
constexpr int kInTurnRank = -1;

struct RefEntry {
  std::string id;
  std::uint64_t due;  // monotonic nanoseconds
  int priority;       // kInTurnRank when queued in turn
  std::uint64_t sequence;
  std::uint64_t enqueued_at;
  std::uint32_t attempt;
};

// The sequence number is unique, so two different entries never compare equal and the expected
// order is complete.
bool earlier(const RefEntry& a, const RefEntry& b) {
  if (a.due != b.due) return a.due < b.due;
  if (a.priority != b.priority) return a.priority > b.priority;
  return a.sequence < b.sequence;
}

// Each step applies one random operation to both queue and model and compares the answers. Seeds
// are fixed, so a failure repeats at the same step. Only 60 ids are in use, which makes duplicates
// and successful removals frequent.
TEST(RetryQueueModel, RandomOperationsMatchTheReference) {
  for (std::uint32_t seed : {11U, 12U, 13U}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto clock = manual_clock();
    protocol::RetryConfig config;
    // A lifetime of 20 s is short against the simulated time of a run, so maintain really finds
    // entries to drop.
    config.outbox_max_lifetime_ms = 20'000;
    RetryQueue queue(config, clock);
    std::vector<RefEntry> model;  // kept sorted
    std::uint64_t sequence = 0;

    for (int step = 0; step < 8000; ++step) {
      const std::uint64_t n = rng() % 60;
      const auto priority = static_cast<core::MessagePriority>(rng() % 4);
      const std::string id = message_n(n).id.to_string();
      const std::uint64_t now = clock->now_monotonic().nanos;
      switch (rng() % 8) {
        case 0:
        case 1: {
          const bool in_turn = rng() % 4 == 0;
          // An entry in turn is due at once. A quarter of the others get delay 0 too, so both
          // kinds meet at the same instant and the rank decides.
          const std::uint64_t delay = (in_turn || rng() % 4 == 0) ? 0 : rng() % 5000;
          const std::uint32_t attempt = rng() % 6;
          const auto result = in_turn ? queue.enqueue_in_turn(message_n(n, priority), attempt)
                                      : queue.enqueue(message_n(n, priority), attempt, delay);
          const bool present = std::any_of(model.begin(), model.end(), [&](const RefEntry& e) { return e.id == id; });
          ASSERT_EQ(result.has_value(), !present);
          if (present) break;
          const std::uint64_t due = now + delay * 1'000'000;
          // The queue answers in wall-clock time, while the model keeps its due time on the
          // monotonic clock.
          ASSERT_EQ(*result, clock->now_unix_nanos() + static_cast<std::int64_t>(delay) * 1'000'000);
          RefEntry entry{id, due, in_turn ? kInTurnRank : static_cast<int>(priority), sequence++, now, attempt};
          // Inserting at the upper bound keeps the vector sorted, which the pop and drain checks
          // rely on. The sequence advances only for accepted entries, since a duplicate has
          // already left the switch.
          model.insert(std::upper_bound(model.begin(), model.end(), entry, earlier), entry);
          break;
        }
        case 2: {
          const auto popped = queue.pop_due();
          // The front is the earliest entry, so if it is not due, nothing is.
          const bool due = !model.empty() && model.front().due <= now;
          ASSERT_EQ(popped.has_value(), due);
          if (!due) break;
          ASSERT_EQ(popped->message.id.to_string(), model.front().id);
          ASSERT_EQ(popped->attempt, model.front().attempt);
          ASSERT_EQ(popped->next_retry_at.nanos, model.front().due);
          model.erase(model.begin());
          break;
        }
        case 3: {
          const auto it = std::find_if(model.begin(), model.end(), [&](const RefEntry& e) { return e.id == id; });
          ASSERT_EQ(queue.remove(id), it != model.end());
          if (it != model.end()) model.erase(it);
          break;
        }
        case 4: {
          // The clock only moves forward here, so the unsigned difference cannot wrap. The age is
          // cut to whole milliseconds, and an entry exactly 20,000 ms old is dropped.
          const std::uint64_t dropped =
              std::erase_if(model, [&](const RefEntry& e) { return (now - e.enqueued_at) / 1'000'000 >= 20'000; });
          ASSERT_EQ(queue.maintain(), dropped);
          break;
        }
        case 5: {
          const RetryQueueStats stats = queue.stats();
          ASSERT_EQ(stats.total, model.size());
          ASSERT_EQ(stats.due, static_cast<std::uint64_t>(std::count_if(
                                   model.begin(), model.end(), [&](const RefEntry& e) { return e.due <= now; })));
          // The comparison relies on message_n addressing all its messages to "bob".
          ASSERT_EQ(queue.holds_in_turn_for("bob"), std::any_of(model.begin(), model.end(), [](const RefEntry& e) {
                      return e.priority == kInTurnRank;
                    }));
          // Draining happens in about one step of 400, which leaves the queue time to fill up in
          // between.
          if (rng() % 50 == 0) {
            const auto drained = queue.drain_all();
            ASSERT_EQ(drained.size(), model.size());
            for (std::size_t i = 0; i < drained.size(); ++i) {
              ASSERT_EQ(drained[i].message.id.to_string(), model[i].id);
            }
            model.clear();
          }
          break;
        }
        default:
          clock->advance_millis(rng() % 1500);
          break;
      }
      // A break above leaves only the switch, so the sizes are compared after each operation,
      // refused ones included.
      ASSERT_EQ(queue.size(), model.size());
    }
  }
}

}  // namespace
}  // namespace velkor::reliability
