// Document sync over a data layer with in-memory storage, behind a port
// that records every frame it is asked to send and answers the roster and
// capability questions from tables a test fills. Header-only; not
// thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "data_sync/data_sync.h"
#include "datastore/data_fixture.h"

namespace velkor::data_sync::testing {

// One frame handed to a road: "peer", "group" or "member:<id>", the space
// and the frame text.
struct SentFrame {
  std::string road;
  std::string space;
  std::string text;
};

// Answers come from `groups` and `levels`, which a test fills. Sends, probes, events and transfers
// are appended to vectors that the test reads afterwards. The two refuse flags make the fallible
// sends return an error instead.
class FakeSyncPort final : public DataSyncPort {
 public:
  const std::string& local_user_id() const override { return self; }
  platform::time::Instant monotonic_now() const override { return now; }
  bool sync_running() override { return running; }
  void send_peer_sync_frame(std::string_view peer, std::string frame) override {
    // A peer frame stores the peer id in the space field, because a one-to-one space is named
    // after the peer.
    sent.push_back({"peer", std::string(peer), std::move(frame)});
  }
  std::expected<void, protocol::ProtocolError> send_directed_replication_frame(
      std::string_view group_id, std::optional<std::string_view> member, std::string_view frame) override {
    // The refusal returns before anything is recorded, so a test can tell a refused frame from a
    // sent one by `sent` staying empty.
    if (refuse_group_sends) return std::unexpected(protocol::ProtocolError::group_not_found(std::string(group_id)));
    // A frame for member "carol" of "team:1" is recorded with road "member:carol" and space
    // "team:1"; with no member the road is plain "group".
    sent.push_back({member ? "member:" + std::string(*member) : "group", std::string(group_id), std::string(frame)});
    return {};
  }
  std::expected<std::vector<std::string>, protocol::ProtocolError> group_member_list(
      std::string_view group_id) override {
    auto found = groups.find(std::string(group_id));
    // An unknown group is an error here, while `group_members_of_space` answers the same lookup
    // with nullopt.
    if (found == groups.end()) return std::unexpected(protocol::ProtocolError::group_not_found(std::string(group_id)));
    return found->second;
  }
  std::optional<std::vector<std::string>> group_members_of_space(std::string_view space) override {
    // A session space is reported as having no group roster even if a test put an entry for it in
    // `groups`.
    if (space.starts_with("session:")) return std::nullopt;
    auto found = groups.find(std::string(space));
    if (found == groups.end()) return std::nullopt;
    return found->second;
  }
  bool peer_syncs_documents(std::string_view peer) const override { return peer_advertised_data_level(peer, 1); }
  bool peer_advertised_data_level(std::string_view peer, unsigned level) const override {
    auto found = levels.find(std::string(peer));
    // Levels are matched one by one, not as a minimum: a peer with {1, 4} has neither 2 nor 3. A
    // peer missing from the table has no level at all.
    return found != levels.end() && found->second.contains(level);
  }
  bool peer_supports_data_v3(std::string_view peer) const override {
    return peer_syncs_documents(peer) && peer_advertised_data_level(peer, 3);
  }
  bool peer_is_data_capable(std::string_view peer) const override { return peer_advertised_data_level(peer, 2); }
  bool peer_carries_group_attachments(std::string_view peer) const override {
    return peer_advertised_data_level(peer, 6);
  }
  // The probe is only noted. It does not change `levels`, so a test must add the answer itself to
  // make the member capable.
  void backfill_rich_capability(const std::vector<std::string>& members) override { probes.push_back(members); }
  // The whole entry goes, so each later level question about this peer answers false until a test
  // adds it again.
  void forget_data_capability(std::string_view peer) override { levels.erase(std::string(peer)); }
  void raise_data_event(protocol::ProtocolEvent event) override { events.push_back(std::move(event)); }
  std::expected<void, protocol::ProtocolError> carry_document_bytes(std::string_view peer, ByteView bytes,
                                                                    const protocol::DataPurpose& purpose) override {
    // A refused transfer is not added to `carried`, so it does not count as in progress
    // afterwards.
    if (refuse_carriage) return std::unexpected(protocol::ProtocolError::too_many_media_transfers(std::string(peer)));
    carried.push_back({std::string(peer), purpose, static_cast<std::uint64_t>(bytes.size())});
    return {};
  }
  bool outbound_transfer_in_progress(std::string_view peer, const protocol::DataPurpose& purpose) const override {
    for (const Carried& c : carried) {
      // Both the peer and the purpose must match, so the same purpose under way to another peer
      // does not count.
      if (c.peer == peer && c.purpose == purpose) return true;
    }
    return false;
  }

  // The clock moves only through this call or a direct write to `now`: from the starting 5 s,
  // `advance_secs(10)` gives 15'000'000'000 ns.
  void advance_secs(std::uint64_t secs) { now.nanos += secs * 1'000'000'000; }

  std::string self = "me";
  platform::time::Instant now{5'000'000'000};
  bool running = true;
  bool refuse_group_sends = false;
  std::map<std::string, std::vector<std::string>> groups;
  std::map<std::string, std::set<unsigned>> levels;
  std::vector<SentFrame> sent;
  std::vector<std::vector<std::string>> probes;
  std::vector<protocol::ProtocolEvent> events;
  struct Carried {
    std::string peer;
    protocol::DataPurpose purpose;
    std::uint64_t bytes = 0;
  };
  // Transfers handed to the media path; each stays "in progress".
  std::vector<Carried> carried;
  bool refuse_carriage = false;
};

struct SyncFixture {
  SyncFixture() : sync(port, data.store) {}

  // A one-to-one peer at the given data levels.
  void peer(const std::string& id, std::set<unsigned> peer_levels) { port.levels[id] = std::move(peer_levels); }
  // A document with one edit, stored.
  void document(std::string_view space, std::string_view doc) {
    // A failed ASSERT returns from this helper only, and the calling test runs on with the
    // document missing or unflushed.
    ASSERT_TRUE(data.store.counter_increment(space, doc, "c", 1).has_value());
    ASSERT_TRUE(data.store.flush_document(space, doc).has_value());
  }
  // The offers sent, read back.
  std::vector<VersionsBody> offers() const {
    // Reads all that `port.sent` holds, so a test that wants the offers of one call clears it
    // first. Frames of other kinds are left out, and a frame that cannot be read fails the test.
    std::vector<VersionsBody> read;
    for (const SentFrame& frame : port.sent) {
      // The 11 characters skipped are the `__DATA_V1__` prefix, as the reader takes the JSON
      // alone.
      auto body = read_sync_frame(std::string_view(frame.text).substr(11));
      EXPECT_TRUE(body.has_value()) << frame.text;
      if (body && std::holds_alternative<VersionsBody>(*body)) read.push_back(std::get<VersionsBody>(*body));
    }
    return read;
  }

  // Keep this order: members are built from top to bottom, and `sync` is constructed from `port`
  // and `data.store`. It is also destroyed before them.
  datastore::testing::DataFixture data;
  FakeSyncPort port;
  DataSync sync;
};

}  // namespace velkor::data_sync::testing
