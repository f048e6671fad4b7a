// Replicas of the data layer with document sync in one process for the
// benchmarks: in-memory storage with sealing, every peer syncing documents
// at every level, and the frames each replica sends kept in one queue with
// their byte count.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data_sync/data_sync.h"
#include "datastore/data_store.h"
#include "protocol/bench_state_storage.h"
#include "protocol/storage/record_key.h"

namespace velkor::data_sync {

// The space is written as the receiver names it: the sender's id for a one-to-one space, the group
// id for a group.
struct QueuedFrame {
  std::string to;
  std::string space;
  SyncRoute route;
  std::string from;
  std::string body;  // after the prefix
};

// Stands between the store and the sync engine and serves both as their port. A change in the
// store comes back through push_data_change, goes on to the sync engine, and returns through one
// of the send methods, which put it in the shared queue for the owner of the queue to deliver.
class BenchReplica final : public datastore::DataEnginePort, public DataSyncPort {
 public:
  BenchReplica(std::string id, std::deque<QueuedFrame>& queue, std::map<std::string, std::vector<std::string>>& groups)
      : id_(std::move(id)), queue_(queue), groups_(groups), store_(*this, true), sync_(*this, store_) {
    // Runs after the store and the sync engine are constructed, so the record key is not yet
    // installed while their constructors run. All replicas use the same key, each with a storage
    // of its own.
    record_key_.install(Bytes(32, 7));
  }
  datastore::DataStore& store() { return store_; }
  DataSync& sync() { return sync_; }
  std::uint64_t changed_events = 0;
  std::uint64_t frame_bytes = 0;
  std::uint64_t frames = 0;

  protocol::SharedProtocolStateStorage data_fallback_storage() override { return storage_; }
  const protocol::RecordKeySlot& data_record_key() const override { return record_key_; }
  void raise_data_event(protocol::ProtocolEvent event) override {
    // Other events are dropped without being counted.
    if (event.get_if<protocol::ProtocolEvent::DataChanged>() != nullptr) ++changed_events;
  }
  std::expected<void, protocol::ProtocolError> erase_data_custody() override { return {}; }
  void push_data_change(std::string_view space, std::string_view doc, ByteView delta,
                        std::optional<std::string_view> origin) override {
    sync_.push_change(space, doc, delta, origin);
  }
  void push_or_offer_data(std::string_view space, std::optional<std::string_view> origin,
                          std::string_view cause) override {
    sync_.push_or_offer(space, origin, cause);
  }
  void forget_sync_state() override { sync_.forget_all(); }

  const std::string& local_user_id() const override { return id_; }
  // The clock stands still, so nothing that waits for time to pass on it will ever come due.
  platform::time::Instant monotonic_now() const override { return {}; }
  bool sync_running() override { return true; }
  void send_peer_sync_frame(std::string_view peer, std::string frame) override {
    // Counted before the prefix is cut off, so the byte totals include it.
    count(frame);
    // Skips an 11-character prefix; substr throws if the frame is shorter. A frame from a to b is
    // queued for b in space "a".
    queue_.push_back({std::string(peer), id_, SyncRoute::peer(), id_, frame.substr(11)});
  }
  std::expected<void, protocol::ProtocolError> send_directed_replication_frame(
      std::string_view group_id, std::optional<std::string_view> member, std::string_view frame) override {
    for (const std::string& m : groups_.at(std::string(group_id))) {
      // Without a member the frame goes to everybody but the sender; with one, to that member
      // alone. In a group of three a broadcast is queued and counted twice. A name outside the
      // group queues nothing and still succeeds.
      if (m == id_ || (member && *member != m)) continue;
      count(frame);
      queue_.push_back({m, std::string(group_id), SyncRoute::to_member(id_), id_, std::string(frame.substr(11))});
    }
    return {};
  }
  std::expected<std::vector<std::string>, protocol::ProtocolError> group_member_list(std::string_view group_id) override {
    return groups_.at(std::string(group_id));
  }
  std::optional<std::vector<std::string>> group_members_of_space(std::string_view space) override {
    auto found = groups_.find(std::string(space));
    // The empty result marks a space that is not a group. The lookups through at() throw for an
    // unknown group instead.
    if (found == groups_.end()) return std::nullopt;
    return found->second;
  }
  // This and the following capability checks give fixed answers, so no capability exchange is
  // needed before documents sync.
  bool peer_syncs_documents(std::string_view) const override { return true; }
  bool peer_advertised_data_level(std::string_view, unsigned) const override { return true; }
  bool peer_supports_data_v3(std::string_view) const override { return true; }
  bool peer_is_data_capable(std::string_view) const override { return true; }
  bool peer_carries_group_attachments(std::string_view) const override { return true; }
  void backfill_rich_capability(const std::vector<std::string>&) override {}
  void forget_data_capability(std::string_view) override {}
  std::expected<void, protocol::ProtocolError> carry_document_bytes(std::string_view, ByteView,
                                                                    const protocol::DataPurpose&) override {
    // Reports success without carrying anything, so content reaches another replica through the
    // queued frames only.
    return {};
  }
  bool outbound_transfer_in_progress(std::string_view, const protocol::DataPurpose&) const override { return false; }

 private:
  void count(std::string_view frame) {
    ++frames;
    frame_bytes += frame.size();
  }
  std::string id_;
  std::deque<QueuedFrame>& queue_;
  std::map<std::string, std::vector<std::string>>& groups_;
  // Members are built in the order declared here: storage and key slot come before the store that
  // asks for them through this object, and the store comes before the sync engine that takes a
  // reference to it.
  protocol::SharedProtocolStateStorage storage_ = std::make_shared<protocol::BenchStateStorage>();
  protocol::RecordKeySlot record_key_;
  datastore::DataStore store_;
  DataSync sync_;
};

}  // namespace velkor::data_sync
