// Seeded random runs over one peer's Welcome lifecycle: attempts on a link
// that comes and goes or refuses, send failures and host failure reports,
// host confirmations, unreachable verdicts, presence reports, rediscovery,
// session confirmations, the periodic passes and the passing of time. Every stored lifecycle must follow a legal move
// from the one stored before it, attempts never wrap, and after an
// operation that succeeded and stored the lifecycle, store and memory agree.
#include <gtest/gtest.h>

#include <random>

#include "platform/base/arith.h"

#include "../fake_link.h"
#include "protocol/session/welcome_lifecycle_record.h"
#include "transport/transport_manager.h"
#include "welcome_fixture.h"

namespace velkor::engine {
namespace {

using protocol::DeliveryFailureCode;
using protocol::WelcomeLifecycleRecord;
using protocol::WelcomeState;

// Passes every call to the memory store and checks each stored lifecycle
// against the one stored before it for the same Welcome.
class MoveCheckingStorage final : public protocol::ProtocolStateStorage {
 public:
  // Public so that the run can read the stored bytes directly and compare them with memory.
  std::shared_ptr<protocol::testing::MemoryStateStorage> inner =
      std::make_shared<protocol::testing::MemoryStateStorage>();
  // Faults are collected instead of asserted, because store() runs deep inside engine calls and
  // has to return a result to them.
  std::vector<std::string> faults;
  // Compared before and after an operation to learn whether it stored the lifecycle at all.
  std::size_t lifecycle_stores = 0;

  std::expected<void, protocol::StateStoreError> store(std::string_view category, std::string_view key_id,
                                                       ByteView value) override {
    if (category == protocol::kWelcomeLifecycleCategory) {
      ++lifecycle_stores;
      check(value);
    }
    return inner->store(category, key_id, value);
  }
  std::expected<std::optional<Bytes>, protocol::StateStoreError> load(std::string_view category,
                                                                      std::string_view key_id) override {
    return inner->load(category, key_id);
  }
  std::expected<void, protocol::StateStoreError> delete_record(std::string_view category,
                                                               std::string_view key_id) override {
    // A deleted lifecycle has no successor, so the next one stored is treated as new and must
    // start in Created.
    if (category == protocol::kWelcomeLifecycleCategory) last_.reset();
    return inner->delete_record(category, key_id);
  }
  std::expected<std::vector<std::string>, protocol::StateStoreError> list_keys(std::string_view category) override {
    return inner->list_keys(category);
  }

 private:
  // Compares a record with the previous one. A record counts as the same Welcome when creation
  // time and frame id both match and it is not a replacement; then a state change must be legal.
  // Otherwise it must be Created.
  void check(ByteView value) {
    auto record = WelcomeLifecycleRecord::from_json(as_text(value));
    if (!record) {
      faults.push_back("unreadable: " + record.error().display());
      return;
    }
    // A Sent or Expired lifecycle may be replaced by a new one for the same
    // frame (presence re-send, rediscovery), possibly within one instant.
    const bool replaced = last_ && record->state == WelcomeState::Created &&
                          (last_->state == WelcomeState::Sent || last_->state == WelcomeState::Expired);
    const bool same_welcome = last_ && !replaced && last_->created_at_ns == record->created_at_ns &&
                              last_->welcome_message.id == record->welcome_message.id;
    // Storing the same state again is allowed, as when a failure updates the retry time of a
    // Welcome that is already Failed.
    if (same_welcome && last_->state != record->state && !protocol::welcome_move_is_legal(last_->state, record->state)) {
      faults.push_back(std::string("illegal stored move ") + std::string(protocol::state_name(last_->state)) + " -> " +
                       std::string(protocol::state_name(record->state)));
    }
    if (!same_welcome && record->state != WelcomeState::Created) faults.push_back("new lifecycle not Created");
    // The record becomes the new baseline even after a fault, so later stores are judged against
    // what was really written last.
    last_ = std::move(*record);
  }
  std::optional<WelcomeLifecycleRecord> last_;
};

// Runs 400 random operations on one engine and checks the counters and the store after each. The
// seed fixes both the retry limit and the sequence of random numbers, so a failing seed can be run
// again.
void run_lifecycle_seed(std::uint32_t seed) {
  auto checking = std::make_shared<MoveCheckingStorage>();
  EngineConfig config = testing::valid_config();
  // Gives limits from 1 to 4: seed 1 allows 2 retries, seed 3 allows 4 and seed 4 allows 1.
  config.protocol.retry.max_retries = 1 + seed % 4;
  testing::StoredEngine stored(checking, config);
  Velkor& engine = stored.engine();
  auto& clock = *stored.fixture.clock;
  clock.set_unix_nanos(testing::kWelcomeStartNanos);
  auto link = std::make_shared<testing::FakeLink>(protocol::TransportType::Ble);
  engine.transport_manager().register_transport(protocol::TransportType::Ble, link);
  ASSERT_TRUE(engine.start().has_value());
  auto& lifecycles = engine.session_layer().welcome_lifecycles;
  std::mt19937 random(seed);
  std::uint8_t next_id = 1;

  // Each new lifecycle gets the next frame id, which lets the storage check tell it from the one
  // before.
  auto new_welcome = [&] {
    core::Message frame = testing::welcome_frame();
    frame.id = testing::id_n(next_id++);
    return engine.create_welcome_lifecycle("bob", "session:bob", frame, "welcome_created");
  };
  ASSERT_TRUE(new_welcome());
  for (int step = 0; step < 400; ++step) {
    auto found = lifecycles.find("bob");
    // Kept as a number because the operation may erase or replace the record that the iterator
    // points to.
    const std::uint32_t attempt_before = found != lifecycles.end() ? found->second.attempt : 0;
    // Stays true for operations that report no result, so their stores are compared with memory as
    // well.
    bool succeeded = true;
    const std::size_t stores_before = checking->lifecycle_stores;
    // Values 0 to 12 have their own case; 13 falls to the default, which moves the clock.
    const auto op = random() % 14;
    SCOPED_TRACE(::testing::Message() << "op " << op);
    switch (op) {
      case 0: {  // an attempt hands the Welcome to a link
        // Operations that do not fit the current state do nothing, and the step still goes through
        // the checks below.
        if (found == lifecycles.end()) break;
        const WelcomeState state = found->second.state;
        if (state != WelcomeState::Created && state != WelcomeState::Failed) break;
        // Stands in for the counting done by a real attempt. The saturating add stops at the
        // maximum instead of wrapping to 0.
        found->second.attempt = saturating_add(found->second.attempt, std::uint32_t{1});
        succeeded = engine.transition_welcome_lifecycle("bob", WelcomeState::SendAttempted, "welcome_retry").has_value();
        break;
      }
      case 1: {  // the send or its confirmation failed
        // Created is skipped because a failure report is refused for a Welcome that was never
        // attempted.
        if (found == lifecycles.end() || found->second.state == WelcomeState::Created) break;
        static constexpr DeliveryFailureCode kReasons[] = {DeliveryFailureCode::TransportUnavailable,
                                                           DeliveryFailureCode::Timeout,
                                                           DeliveryFailureCode::InternalError};
        // One call in four sets the no-carrier flag, which gives the attempt back instead of using
        // it up.
        succeeded = engine
                        .handle_welcome_send_failure("bob", kReasons[random() % 3], "transport_send_failed",
                                                     random() % 4 == 0, "welcome_retry")
                        .has_value();
        break;
      }
      case 2:
        if (found != lifecycles.end()) {
          // Called in whatever state the lifecycle has. From Created it returns an error, which
          // clears succeeded and skips the store comparison.
          succeeded = engine.handle_confirm_sent(found->second.welcome_message.id.to_string()).has_value();
        }
        break;
      case 3:
        succeeded = engine.handle_recipient_unreachable("bob", "recipient_unreachable").has_value();
        break;
      case 4:
        // Confirms the session in one draw out of four. Once it is confirmed, unreachable verdicts
        // leave the Welcome alone.
        if (random() % 4 == 0) {
          succeeded = engine.transition_session_state("bob", "confirmation_ack_received").has_value();
        }
        break;
      case 5:
        if (found != lifecycles.end() &&
            (found->second.state == WelcomeState::Sent || found->second.state == WelcomeState::Expired)) {
          // Replaces a finished Welcome. Only Sent and Expired qualify, the same two states from
          // which the storage check accepts a replacement. The old confirmation and session state
          // go first, so the new lifecycle does not start beside them.
          engine.session_layer().confirmed_sessions.clear();
          ASSERT_TRUE(engine.clear_session_state("bob"));
          succeeded = new_welcome().has_value();
        }
        break;
      case 6:  // a real attempt: parked, expired, sent or refused by the link
        if (found != lifecycles.end()) succeeded = engine.attempt_welcome_send("bob", "welcome_retry").has_value();
        break;
      case 7:
        // Status and refusal are drawn separately, so the link can be unavailable, available but
        // refusing, or working when the next attempt comes.
        link->set_status(random() % 3 == 0 ? transport::TransportStatus::Unavailable
                                           : transport::TransportStatus::Available);
        link->refuse_sends = random() % 3 == 0;
        break;
      case 8:
        engine.handle_peer_presence("bob", random() % 2 == 0, std::nullopt);
        break;
      case 9:
        engine.handle_neighbor_discovered("bob", protocol::TransportType::Ble);
        break;
      case 10:
        succeeded = engine.process_welcome_timeouts().has_value();
        break;
      case 11:
        engine.process_session_confirmations("process_tick");
        break;
      case 12:
        if (found != lifecycles.end()) {
          static constexpr std::string_view kCodes[] = {"recipient_unreachable", "relay_stored",
                                                        "transport_send_failed"};
          // Host reports name the Internet transport, although the link registered here is Ble.
          succeeded = engine
                          .handle_host_send_failure(found->second.welcome_message.id.to_string(), kCodes[random() % 3],
                                                    protocol::TransportType::Internet)
                          .has_value();
        }
        break;
      default:
        // Up to 119 s at a time, so the 300 s deadline takes at least three such steps to pass.
        clock.advance_secs(random() % 120);
        break;
    }
    // Looked up again, since the operation may have removed or replaced the entry and left the
    // earlier iterator invalid.
    found = lifecycles.find("bob");
    if (found == lifecycles.end()) {
      // An operation may end with no lifecycle; a new one is created so that the following steps
      // have something to act on.
      ASSERT_TRUE(new_welcome());
      continue;
    }
    // One step may add at most one attempt. An attempt taken back at 0 would wrap to 4294967295
    // and fail here and in the next check.
    ASSERT_LE(found->second.attempt, attempt_before + 1) << "seed " << seed << " step " << step;
    ASSERT_LT(found->second.attempt, 1000U) << "seed " << seed << " step " << step;
    // Memory and store are compared only after an operation that both succeeded and wrote. Case 0,
    // for example, raises the attempt in memory before its transition, so a refused move would
    // leave the two apart.
    if (succeeded && checking->lifecycle_stores != stores_before) {
      const Bytes* value = checking->inner->find("welcome_lifecycles", "bob");
      ASSERT_NE(value, nullptr);
      ASSERT_EQ(as_text(*value), found->second.to_json()) << "seed " << seed << " step " << step;
    }
  }
  // The message is built only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(checking->faults.empty()) << "seed " << seed << ": " << checking->faults.front();
}

TEST(WelcomeLifecycleRandom, StoredMovesAreLegalAndStoreMatchesMemory) {
  // Forty seeds give ten runs for each of the four retry limits, 16,000 steps in all.
  for (std::uint32_t seed = 1; seed <= 40; ++seed) run_lifecycle_seed(seed);
}

}  // namespace
}  // namespace velkor::engine
