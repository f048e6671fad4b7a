// Two sealing engines in BLE range set up their session while one of them
// writes its protocol state through a storage that fails now and then.
// Once that storage is healthy again, with or without a relaunch of the
// app, the pair settles its session by itself, and every text the hosts
// sent meanwhile is received, none told failed.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/peer_address.h"
#include "host_mesh.h"
#include "mls/storage/test_backend.h"
#include "protocol/session/session_state.h"
#include "protocol/storage/memory_state_storage.h"
#include "sealed_pair.h"

namespace velkor::ffi {
namespace {

using protocol::testing::MemoryStateStorage;
using protocol::testing::StateRecords;
using protocol::testing::StorageOp;
using testing::count_mentioning;
using testing::HostMesh;
using testing::HostNode;
using testing::SealedPair;

bool address_above(std::string_view a, std::string_view b) {
  auto left = core::parse_address(a);
  auto right = core::parse_address(b);
  return left && right && left->bytes > right->bytes;
}

struct OwedText {
  HostNode* from;
  HostNode* to;
  std::string content;
  std::string id;
};

// Fails writes of the protocol state while armed: every n-th one, or only
// the n-th one to a category, or only the write right after that one.
class FailingStateWrites final : public protocol::testing::RefusingStorage {
 public:
  using RefusingStorage::RefusingStorage;
  struct Shape {
    std::size_t every = 0;
    std::string_view category;
    std::size_t only = 0;
    bool next = false;
  };
  static Shape every_nth(std::size_t n) { return {n, {}, 0, false}; }
  static Shape nth_of(std::string_view category, std::size_t n) { return {0, category, n, false}; }
  static Shape right_after_nth_of(std::string_view category, std::size_t n) { return {0, category, n, true}; }
  void arm(Shape shape) {
    shape_ = shape;
    seen_ = 0;
    next_fails_ = false;
  }
  void heal() { arm(Shape{}); }
  std::size_t failed() const { return failed_; }

 private:
  std::optional<protocol::StateStoreError> refuse(StorageOp op, std::string_view category) override {
    if (op != StorageOp::Store) return std::nullopt;
    bool fails = false;
    if (shape_.every != 0) fails = ++seen_ % shape_.every == 0;
    if (next_fails_) {
      fails = true;
      next_fails_ = false;
    } else if (shape_.only != 0 && category == shape_.category && ++seen_ == shape_.only) {
      fails = !shape_.next;
      next_fails_ = shape_.next;
    }
    if (!fails) return std::nullopt;
    ++failed_;
    return protocol::testing::failure_of(op, "injected");
  }
  Shape shape_;
  std::size_t seen_ = 0;
  bool next_fails_ = false;
  std::size_t failed_ = 0;
};

struct FailingWritesRow {
  std::string name;
  // Whether the failing device's address is the greater one, so that it
  // takes the peer's Welcome and gives up its own.
  bool faulty_greater;
  FailingStateWrites::Shape failing;
  // Whether the failing side sends texts too, or only its peer.
  bool faulty_sends = true;
};

// `faulty` keeps its state in the host's storages, which fail on demand;
// `peer` is healthy. Both queue a send until their session is ready.
class FailingWritesPair {
 public:
  explicit FailingWritesPair(bool faulty_greater) {
    // The addresses are drawn anew each time: draw until they fall in the
    // order wanted.
    for (int draw = 0; draw < 64 && !faulty_; ++draw) {
      mesh_ = std::make_unique<HostMesh>();
      secure_ = std::make_shared<mls::testing::TestBackend>();
      records_ = std::make_shared<StateRecords>();
      state_ = std::make_shared<FailingStateWrites>(std::make_shared<MemoryStateStorage>(records_));
      peer_ = &mesh_->add_mls_node(testing::kBleOnly, testing::Sealing::Queued);
      HostNode& faulty = mesh_->add_hosted_node({secure_, state_}, testing::kBleOnly, testing::Sealing::Queued);
      if (address_above(faulty.user_id, peer_->user_id) == faulty_greater) faulty_ = &faulty;
    }
    if (!faulty_) throw std::runtime_error("no pair of addresses in the order wanted");
  }

  HostMesh& mesh() { return *mesh_; }
  HostNode& faulty() { return *faulty_; }
  HostNode& peer() { return *peer_; }

  void fail_writes(FailingStateWrites::Shape shape) { state_->arm(shape); }
  std::size_t writes_failed() const { return state_->failed(); }
  void heal_in_place() { state_->heal(); }
  void relaunch_healthy() {
    state_->heal();
    mesh_->relaunch(faulty_->user_id, {secure_, std::make_shared<MemoryStateStorage>(records_)});
    mesh_->link_ble(faulty_->user_id, peer_->user_id);
  }

  // Host life in steps of a second: the air moved, a tick each.
  template <typename Done>
  void run_until(Done done, int max_secs) {
    for (int second = 0; second < max_secs && !done(); ++second) {
      mesh_->settle(256);
      mesh_->clock().advance_secs(1);
      for (HostNode* node : {faulty_, peer_}) EXPECT_TRUE(node->api->process().has_value());
    }
    mesh_->settle(256);
  }
  void send_texts(const std::string& when, bool faulty_sends) {
    for (auto [from, to] : {std::pair{faulty_, peer_}, std::pair{peer_, faulty_}}) {
      if (from == faulty_ && !faulty_sends) continue;
      const std::string content = when + " from " + from->user_id;
      auto id = from->api->send_message(to->user_id, content, core::MessagePriority::Medium, std::nullopt);
      // A send whose record could not be written is refused, and so never owed.
      texts_.push_back({from, to, content, id.value_or("")});
    }
  }
  bool established() const {
    return SealedPair::established(*faulty_, *peer_) && SealedPair::established(*peer_, *faulty_);
  }
  bool all_received() const {
    for (const OwedText& text : texts_) {
      if (!text.id.empty() && count_mentioning(text.to->events_of("message_received"), text.content) == 0) {
        return false;
      }
    }
    return true;
  }
  // Within a minute both sides hold the session confirmed and every text
  // taken arrived once, none told failed.
  void expect_settled_within_a_minute() {
    run_until([&] { return established() && all_received(); }, 60);
    EXPECT_TRUE(established());
    for (const OwedText& text : texts_) {
      if (text.id.empty()) continue;
      EXPECT_EQ(count_mentioning(text.to->events_of("message_received"), text.content), 1U) << text.content;
      EXPECT_EQ(count_mentioning(text.from->events_of("message_failed"), text.id), 0U) << text.content;
    }
  }

 private:
  std::unique_ptr<HostMesh> mesh_;
  std::shared_ptr<mls::testing::TestBackend> secure_;
  std::shared_ptr<StateRecords> records_;
  std::shared_ptr<FailingStateWrites> state_;
  std::vector<OwedText> texts_;
  HostNode* faulty_ = nullptr;
  HostNode* peer_ = nullptr;
};

// The failing side takes the peer's Welcome (its address is the greater)
// or keeps its own; its writes fail every 4th one, or only one: the
// session's first state record, its confirmation when the Welcome is
// taken, or the write right after that confirmation.
TEST(FailingSessionWrite, APairSettlesItsSessionOnceStorageIsHealthyAgain) {
  using protocol::kSessionStateCategory;
  const std::vector<FailingWritesRow> rows = {
      {"greater, every 4th write", true, FailingStateWrites::every_nth(4)},
      {"smaller, every 4th write", false, FailingStateWrites::every_nth(4)},
      {"greater, every 4th write, only the peer sends", true, FailingStateWrites::every_nth(4), false},
      {"greater, the first session state", true, FailingStateWrites::nth_of(kSessionStateCategory, 1)},
      {"greater, the confirmation", true, FailingStateWrites::nth_of(kSessionStateCategory, 2)},
      {"greater, the confirmation, only the peer sends", true, FailingStateWrites::nth_of(kSessionStateCategory, 2),
       false},
      {"greater, the write after the confirmation", true,
       FailingStateWrites::right_after_nth_of(kSessionStateCategory, 2)},
  };
  for (const FailingWritesRow& row : rows) {
    for (const bool relaunch : {false, true}) {
      SCOPED_TRACE(row.name + (relaunch ? ", relaunched" : ", in place"));
      FailingWritesPair pair(row.faulty_greater);
      pair.fail_writes(row.failing);
      pair.mesh().link_ble(pair.faulty().user_id, pair.peer().user_id);
      pair.send_texts("before", row.faulty_sends);
      pair.run_until([] { return false; }, 30);
      pair.send_texts("while failing", row.faulty_sends);
      pair.run_until([] { return false; }, 30);
      EXPECT_GT(pair.writes_failed(), 0U);
      if (relaunch) {
        pair.relaunch_healthy();
      } else {
        pair.heal_in_place();
      }
      pair.send_texts("healthy", row.faulty_sends);
      pair.expect_settled_within_a_minute();
    }
  }
}

}  // namespace
}  // namespace velkor::ffi
