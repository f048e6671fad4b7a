// PendingBuffer: per-group FIFO queues of traffic that waits for its
// group's MLS state to advance (commits ahead of their epoch, messages
// that cannot be decrypted yet), bounded by entry size, group count, entry
// count, total bytes and entries per group. Entries carry `message_id`,
// `received_at` and `size()`. Not locked: the engine's protocol lock
// guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/time/clock.h"

namespace velkor::group_mesh {

// Buffered entries of this age (or older, in the pruning pass) are dropped.
inline constexpr std::uint64_t kPendingLifetimeSecs = 300;

struct PendingLimits {
  std::size_t max_entry_bytes = 0;
  std::size_t max_groups = 0;
  std::size_t max_entries = 0;
  std::size_t max_total_bytes = 0;
  std::size_t max_per_group = 0;
  std::string_view oversized_text;  // warn: an entry larger than max_entry_bytes
  std::string_view full_text;       // warn: the group's queue is full
  std::string_view buffered_text;   // debug: an entry was buffered
};

template <typename Entry>
class PendingBuffer {
 public:
  using Queue = std::deque<Entry>;

  explicit PendingBuffer(const PendingLimits& limits) : limits_(&limits) {}

  // Stores the entry under the limits, evicting as they require; the
  // entries evicted or pushed out, for the caller to forget their carrier
  // ids. An oversized entry is dropped alone.
  std::vector<Entry> store(std::string_view group_id, Entry entry) {
    namespace log = platform::log;
    std::vector<Entry> forget;
    if (entry.size() > limits_->max_entry_bytes) {
      log::warn(kLogTarget, std::string(limits_->oversized_text),
                {log::field("group_id", group_id), log::field("size", entry.size())});
      return forget;
    }
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (const auto& [group, queue] : queues_) {
      count += queue.size();
      for (const Entry& queued : queue) bytes += queued.size();
    }
    if (queues_.size() >= limits_->max_groups && !queues_.contains(group_id)) {
      while (queues_.size() > limits_->max_groups - 1) {
        std::optional<std::string> victim = largest_buffer();
        if (!victim) break;
        log::warn(kLogTarget, "Pending buffers at group capacity, evicting largest group buffer wholesale",
                  {log::field("group_id", *victim)});
        auto found = queues_.find(*victim);
        for (Entry& evicted : found->second) {
          --count;
          bytes -= evicted.size();
          forget.push_back(std::move(evicted));
        }
        queues_.erase(found);
      }
    }
    while (count > limits_->max_entries - 1 || entry.size() + bytes > limits_->max_total_bytes) {
      std::optional<std::string> victim = largest_buffer();
      if (!victim) break;
      log::warn(kLogTarget, "Pending buffer at global capacity, evicting oldest entry of largest group buffer",
                {log::field("group_id", *victim)});
      auto found = queues_.find(*victim);
      Entry& oldest = found->second.front();
      --count;
      bytes -= oldest.size();
      forget.push_back(std::move(oldest));
      found->second.pop_front();
      if (found->second.empty()) queues_.erase(found);
    }
    Queue& queue = queue_for(group_id);
    std::optional<Entry> pushed_out;
    if (queue.size() >= limits_->max_per_group) {
      log::warn(kLogTarget, std::string(limits_->full_text), {log::field("group_id", group_id)});
      pushed_out = std::move(queue.front());
      queue.pop_front();
    }
    queue.push_back(std::move(entry));
    log::debug(kLogTarget, std::string(limits_->buffered_text),
               {log::field("group_id", group_id), log::field("buffered_count", queue.size())});
    if (pushed_out) forget.push_back(std::move(*pushed_out));
    return forget;
  }

  // The group to evict from: the most entries, then the earliest oldest
  // entry, then the last in map order; none when every queue is empty.
  std::optional<std::string> largest_buffer() const {
    const std::pair<const std::string, Queue>* best = nullptr;
    for (const auto& candidate : queues_) {
      if (candidate.second.empty()) continue;
      if (best == nullptr || candidate.second.size() > best->second.size() ||
          (candidate.second.size() == best->second.size() &&
           candidate.second.front().received_at <= best->second.front().received_at)) {
        best = &candidate;
      }
    }
    if (best == nullptr) return std::nullopt;
    return best->first;
  }

  // The group's entries, oldest first; its queue stays, empty.
  Queue take(std::string_view group_id) {
    auto found = queues_.find(group_id);
    if (found == queues_.end()) return {};
    return std::exchange(found->second, Queue{});
  }
  // Appends entries kept for a later try, outside the limits.
  void put_back(std::string_view group_id, Queue entries) {
    if (entries.empty()) return;
    Queue& queue = queue_for(group_id);
    for (Entry& entry : entries) queue.push_back(std::move(entry));
  }
  void erase_if_empty(std::string_view group_id) {
    if (auto found = queues_.find(group_id); found != queues_.end() && found->second.empty()) queues_.erase(found);
  }
  void erase(std::string_view group_id) {
    if (auto found = queues_.find(group_id); found != queues_.end()) queues_.erase(found);
  }
  // Removes the entries `expired` selects from every queue (survivors keep
  // their order) and every queue left empty; the removed entries by group.
  template <typename Expired>
  std::vector<std::pair<std::string, std::vector<Entry>>> remove_if(Expired expired) {
    std::vector<std::pair<std::string, std::vector<Entry>>> removed;
    for (auto it = queues_.begin(); it != queues_.end();) {
      std::vector<Entry> gone;
      Queue kept;
      for (Entry& entry : it->second) {
        if (expired(entry)) {
          gone.push_back(std::move(entry));
        } else {
          kept.push_back(std::move(entry));
        }
      }
      it->second = std::move(kept);
      if (!gone.empty()) removed.emplace_back(it->first, std::move(gone));
      it = it->second.empty() ? queues_.erase(it) : std::next(it);
    }
    return removed;
  }

  const std::map<std::string, Queue, std::less<>>& queues() const { return queues_; }
  bool empty() const { return queues_.empty(); }

 private:
  static constexpr std::string_view kLogTarget = "velkor::group_mesh";

  Queue& queue_for(std::string_view group_id) {
    auto found = queues_.find(group_id);
    if (found == queues_.end()) found = queues_.emplace(std::string(group_id), Queue{}).first;
    return found->second;
  }

  const PendingLimits* limits_;
  std::map<std::string, Queue, std::less<>> queues_;
};

}  // namespace velkor::group_mesh
