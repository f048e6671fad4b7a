// Replicas of the data layer with document sync, wired to each other in
// process: every frame and carried snapshot a replica sends waits in one
// queue until the test delivers it (in order, shuffled, duplicated or
// late). Each replica keeps its storage across restarts. All peers sync
// documents at every level unless a test says otherwise. Header-only; not
// thread-safe.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "data_sync/data_sync.h"
#include "datastore/data_store.h"
#include "platform/codec/base64.h"
#include "protocol/storage/memory_state_storage.h"
#include "protocol/storage/record_key.h"

namespace velkor::data_sync::testing {

// One frame or carried snapshot on its way.
struct InFlight {
  std::string from;
  std::string to;
  std::string space;  // the receiver's space
  SyncRoute route;    // the receiver's reply route
  std::string body;   // the frame text after the prefix; empty for a transfer
  std::string doc;    // a transfer's document
  Bytes bytes;        // a transfer's snapshot
};

// Replica keeps a reference to the net and the net owns the replicas, so the members of Replica
// that touch the net are defined after ReplicaNet is complete.
class ReplicaNet;

// Stands on both sides of the data layer: the store reports changes through DataEnginePort, which
// forwards them to the sync, and the sync sends through DataSyncPort, which puts them in the net's
// queue.
class Replica final : public datastore::DataEnginePort, public DataSyncPort {
 public:
  // The key is set once and kept through restarts along with memory_, so a rebuilt store meets the
  // same records under the same key. Every replica gets equal key bytes.
  Replica(ReplicaNet& net, std::string id) : net_(net), id_(std::move(id)) {
    record_key_.install(Bytes(32, 9));
    restart();
  }
  // A new data layer and sync over the same storage; memory is forgotten.
  void restart() {
    // The sync was built over *store_, so it goes before that store is replaced. Until the new one
    // exists sync_ is null, and the push callbacks below must not run.
    sync_.reset();
    store_ = std::make_unique<datastore::DataStore>(*this, true);
    sync_ = std::make_unique<DataSync>(*this, *store_);
  }
  // The reference is good only until the next restart(), which replaces the object; call store()
  // or sync() again afterwards.
  datastore::DataStore& store() { return *store_; }
  DataSync& sync() { return *sync_; }
  const std::string& id() const { return id_; }
  std::vector<protocol::ProtocolEvent> events;
  // What this replica believes of its peers, one set for all of them. Erasing 6 on ann makes her
  // see no peer as carrying group attachments, while ben's view of ann stays as it was.
  std::set<unsigned> levels_of_peers{1, 2, 3, 4, 5, 6, 7};

  // datastore::DataEnginePort
  protocol::SharedProtocolStateStorage data_fallback_storage() override { return memory_; }
  const protocol::RecordKeySlot& data_record_key() const override { return record_key_; }
  void raise_data_event(protocol::ProtocolEvent event) override { events.push_back(std::move(event)); }
  std::expected<void, protocol::ProtocolError> erase_data_custody() override { return {}; }
  // The store calls this for a change it has made; origin is passed on untouched, so that the sync
  // can decide whom the change still has to reach.
  void push_data_change(std::string_view space, std::string_view doc, ByteView delta,
                        std::optional<std::string_view> origin) override {
    sync_->push_change(space, doc, delta, origin);
  }
  void push_or_offer_data(std::string_view space, std::optional<std::string_view> origin,
                          std::string_view cause) override {
    sync_->push_or_offer(space, origin, cause);
  }
  void forget_sync_state() override { sync_->forget_all(); }

  // DataSyncPort
  const std::string& local_user_id() const override { return id_; }
  platform::time::Instant monotonic_now() const override;
  bool sync_running() override { return true; }
  void send_peer_sync_frame(std::string_view peer, std::string frame) override;
  std::expected<void, protocol::ProtocolError> send_directed_replication_frame(
      std::string_view group_id, std::optional<std::string_view> member, std::string_view frame) override;
  std::expected<std::vector<std::string>, protocol::ProtocolError> group_member_list(
      std::string_view group_id) override;
  std::optional<std::vector<std::string>> group_members_of_space(std::string_view space) override;
  bool peer_syncs_documents(std::string_view peer) const override;
  bool peer_advertised_data_level(std::string_view peer, unsigned level) const override;
  // Needs level 1 as well as 3, unlike the two checks below, which look at a single level: with
  // {2, 3} a peer is data capable but does not support v3.
  bool peer_supports_data_v3(std::string_view peer) const override {
    return peer_syncs_documents(peer) && peer_advertised_data_level(peer, 3);
  }
  bool peer_is_data_capable(std::string_view peer) const override { return peer_advertised_data_level(peer, 2); }
  bool peer_carries_group_attachments(std::string_view peer) const override {
    return peer_advertised_data_level(peer, 6);
  }
  void backfill_rich_capability(const std::vector<std::string>& /*members*/) override {}
  void forget_data_capability(std::string_view /*peer*/) override {}
  std::expected<void, protocol::ProtocolError> carry_document_bytes(std::string_view peer, ByteView bytes,
                                                                    const protocol::DataPurpose& purpose) override;
  bool outbound_transfer_in_progress(std::string_view peer, const protocol::DataPurpose& purpose) const override;

 private:
  ReplicaNet& net_;
  std::string id_;
  // Declared before the store and the sync, so on destruction those two go first, while the
  // storage and the key still exist.
  std::shared_ptr<protocol::testing::MemoryStateStorage> memory_ =
      std::make_shared<protocol::testing::MemoryStateStorage>();
  protocol::RecordKeySlot record_key_;
  std::unique_ptr<datastore::DataStore> store_;
  std::unique_ptr<DataSync> sync_;
};

class ReplicaNet {
 public:
  // A known id returns the replica already there; the new one built for the call is thrown away.
  // The map holds pointers, so references from earlier calls stay valid as more replicas join.
  Replica& add(const std::string& id) {
    auto [it, added] = replicas_.emplace(id, std::make_unique<Replica>(*this, id));
    return *it->second;
  }
  Replica& at(const std::string& id) { return *replicas_.at(id); }
  // Replaces the whole member list. A member needs no replica: what is sent to such a name is
  // queued, then dropped on delivery.
  void group(const std::string& id, std::vector<std::string> members) { groups[id] = std::move(members); }

  // Delivers what waits, in order, until nothing is left (bounded).
  std::size_t pump(std::size_t max = 100'000) {
    std::size_t delivered = 0;
    while (!queue.empty() && delivered < max) {
      // Taken off the queue before delivery, because the receiver may answer at once and append to
      // the same queue. Those answers are delivered in this same call, as far as max allows.
      InFlight next = std::move(queue.front());
      queue.pop_front();
      deliver(next);
      ++delivered;
    }
    return delivered;
  }
  // Delivers what waits in a shuffled order, some twice, some later.
  void pump_unruly(std::mt19937& rng) {
    for (std::size_t round = 0; round < 100'000 && !queue.empty(); ++round) {
      const std::size_t pick = std::uniform_int_distribution<std::size_t>(0, queue.size() - 1)(rng);
      // A copy, not a move: the entry stays in the queue when it is held back, and is queued again
      // when it is duplicated.
      InFlight next = queue[pick];
      const int roll = std::uniform_int_distribution<int>(0, 9)(rng);
      // One roll in ten leaves a frame where it is and uses up a round. Transfers have an empty
      // body and are never held back.
      if (roll == 0 && !next.body.empty()) continue;  // held back for now
      queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(pick));
      // The second copy is picked and rolled like any other entry, so it can be duplicated again.
      if (roll == 1) queue.push_back(next);  // a duplicate, later
      deliver(next);
    }
    // Has work left only when the rounds ran out before the queue did; the rest then goes in
    // order.
    pump();
  }
  void deliver(const InFlight& frame) {
    auto target = replicas_.find(frame.to);
    if (target == replicas_.end()) return;
    // The empty body is what tells a transfer from a frame, so whoever queues an entry by hand
    // must keep to that.
    if (frame.body.empty()) {
      // Noted before it is applied, so the list shows what arrived, whether or not the receiver
      // accepted it.
      transfers_done.push_back(frame);
      target->second->sync().apply_remote_blob(frame.space, frame.route, frame.doc, frame.bytes, true);
    } else {
      target->second->sync().handle_sync_frame(frame.space, frame.route, frame.from, frame.body);
    }
  }
  // Time stands still unless a test moves it, and it moves for all replicas at once:
  // advance_secs(31) adds 31'000'000'000 nanoseconds.
  void advance_secs(std::uint64_t secs) { now.nanos += secs * 1'000'000'000; }
  // Sees only what still waits in the queue. Both pumps remove an entry before delivering it, so a
  // transfer no longer counts while its receiver handles it.
  std::size_t carried_in_flight(const std::string& from, const std::string& to, const std::string& doc) const {
    std::size_t n = 0;
    for (const InFlight& f : queue) n += f.body.empty() && f.from == from && f.to == to && f.doc == doc ? 1 : 0;
    return n;
  }

  platform::time::Instant now{10'000'000'000};
  std::map<std::string, std::vector<std::string>> groups;
  std::deque<InFlight> queue;
  std::vector<InFlight> transfers_done;
  // Counts frames when they are sent, one per recipient, whether or not they are delivered.
  // Carried snapshots are left out.
  std::size_t frames_sent = 0;
  std::size_t frame_bytes = 0;

 private:
  friend class Replica;
  // Declared last, so the replicas are destroyed first, while the queue, groups and clock they
  // refer to still exist.
  std::map<std::string, std::unique_ptr<Replica>> replicas_;
};

inline platform::time::Instant Replica::monotonic_now() const { return net_.now; }

inline void Replica::send_peer_sync_frame(std::string_view peer, std::string frame) {
  ++net_.frames_sent;
  net_.frame_bytes += frame.size();
  // A one-to-one space is named after the other side, so what ann sends to ben lands in ben's
  // space "ann". The frame must have at least the 11 characters of the prefix, or substr throws.
  net_.queue.push_back(InFlight{.from = id_, .to = std::string(peer), .space = id_, .route = SyncRoute::peer(),
                                .body = frame.substr(11), .doc = {}, .bytes = {}});
}

inline std::expected<void, protocol::ProtocolError> Replica::send_directed_replication_frame(
    std::string_view group_id, std::optional<std::string_view> member, std::string_view frame) {
  auto members = group_member_list(group_id);
  if (!members) return std::unexpected(members.error());
  for (const std::string& m : *members) {
    // Without a member the frame goes to everyone but the sender: in a group of ann, ben and cat,
    // ann queues two. A named member outside the group gets nothing, and the call still succeeds.
    if (m == id_ || (member && *member != m)) continue;
    ++net_.frames_sent;
    net_.frame_bytes += frame.size();
    // The group's space has the same name on every replica. The route names the sender, so an
    // answer goes back to that member alone.
    net_.queue.push_back(InFlight{.from = id_, .to = m, .space = std::string(group_id),
                                  .route = SyncRoute::to_member(id_), .body = std::string(frame.substr(11)),
                                  .doc = {}, .bytes = {}});
  }
  return {};
}

inline std::expected<std::vector<std::string>, protocol::ProtocolError> Replica::group_member_list(
    std::string_view group_id) {
  auto found = net_.groups.find(std::string(group_id));
  if (found == net_.groups.end()) return std::unexpected(protocol::ProtocolError::group_not_found(std::string(group_id)));
  return found->second;
}

// A space that is no known group, such as a one-to-one space, gives nullopt instead of an error.
inline std::optional<std::vector<std::string>> Replica::group_members_of_space(std::string_view space) {
  auto members = group_member_list(space);
  if (!members) return std::nullopt;
  return *members;
}

inline bool Replica::peer_syncs_documents(std::string_view peer) const {
  return net_.replicas_.contains(std::string(peer)) && levels_of_peers.contains(1);
}

// A peer that was never added to the net has no level at all, whatever levels_of_peers holds.
inline bool Replica::peer_advertised_data_level(std::string_view peer, unsigned level) const {
  return net_.replicas_.contains(std::string(peer)) && levels_of_peers.contains(level);
}

inline std::expected<void, protocol::ProtocolError> Replica::carry_document_bytes(
    std::string_view peer, ByteView bytes, const protocol::DataPurpose& purpose) {
  // The view is copied, since the entry may wait long after the caller's bytes are gone.
  net_.queue.push_back(InFlight{.from = id_, .to = std::string(peer), .space = id_, .route = SyncRoute::peer(),
                                .body = {}, .doc = purpose.subject, .bytes = Bytes(bytes.begin(), bytes.end())});
  return {};
}

inline bool Replica::outbound_transfer_in_progress(std::string_view peer,
                                                   const protocol::DataPurpose& purpose) const {
  // Lets the sync see its own undelivered snapshot of this document to this peer; a test that
  // clears the queue also ends the transfer.
  return net_.carried_in_flight(id_, std::string(peer), purpose.subject) > 0;
}

// The document's JSON, or the error's text.
inline std::string json_of(Replica& r, std::string_view space, std::string_view doc) {
  // An error comes back as text, so a test can compare a removed document's message just as it
  // compares content.
  auto json = r.store().doc_json(space, doc);
  return json ? *json : "error: " + json.error().display();
}

}  // namespace velkor::data_sync::testing
