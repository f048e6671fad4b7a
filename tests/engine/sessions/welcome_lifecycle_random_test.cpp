// Seeded random runs over one peer's Welcome lifecycle: attempts, send
// failures, host confirmations, unreachable verdicts, session confirmations
// and the passing of time. Every stored lifecycle must follow a legal move
// from the one stored before it, attempts never wrap, and after an
// operation that succeeded and stored the lifecycle, store and memory agree.
#include <gtest/gtest.h>

#include <random>

#include "platform/base/arith.h"

#include "protocol/session/welcome_lifecycle_record.h"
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
  std::shared_ptr<protocol::testing::MemoryStateStorage> inner =
      std::make_shared<protocol::testing::MemoryStateStorage>();
  std::vector<std::string> faults;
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
    if (category == protocol::kWelcomeLifecycleCategory) last_.reset();
    return inner->delete_record(category, key_id);
  }
  std::expected<std::vector<std::string>, protocol::StateStoreError> list_keys(std::string_view category) override {
    return inner->list_keys(category);
  }

 private:
  void check(ByteView value) {
    auto record = WelcomeLifecycleRecord::from_json(as_text(value));
    if (!record) {
      faults.push_back("unreadable: " + record.error().display());
      return;
    }
    const bool same_welcome = last_ && last_->created_at_ns == record->created_at_ns &&
                              last_->welcome_message.id == record->welcome_message.id;
    if (same_welcome && last_->state != record->state && !protocol::welcome_move_is_legal(last_->state, record->state)) {
      faults.push_back(std::string("illegal stored move ") + std::string(protocol::state_name(last_->state)) + " -> " +
                       std::string(protocol::state_name(record->state)));
    }
    if (!same_welcome && record->state != WelcomeState::Created) faults.push_back("new lifecycle not Created");
    last_ = std::move(*record);
  }
  std::optional<WelcomeLifecycleRecord> last_;
};

void run_lifecycle_seed(std::uint32_t seed) {
  auto checking = std::make_shared<MoveCheckingStorage>();
  EngineConfig config = testing::valid_config();
  config.protocol.retry.max_retries = 1 + seed % 4;
  testing::StoredEngine stored(checking, config);
  Velkor& engine = stored.engine();
  auto& clock = *stored.fixture.clock;
  clock.set_unix_nanos(testing::kWelcomeStartNanos);
  auto& lifecycles = engine.session_layer().welcome_lifecycles;
  std::mt19937 random(seed);
  std::uint8_t next_id = 1;

  auto new_welcome = [&] {
    core::Message frame = testing::welcome_frame();
    frame.id = testing::id_n(next_id++);
    return engine.create_welcome_lifecycle("bob", "session:bob", frame, "welcome_created");
  };
  ASSERT_TRUE(new_welcome());
  for (int step = 0; step < 400; ++step) {
    auto found = lifecycles.find("bob");
    const std::uint32_t attempt_before = found != lifecycles.end() ? found->second.attempt : 0;
    bool succeeded = true;
    const std::size_t stores_before = checking->lifecycle_stores;
    const auto op = random() % 8;
    SCOPED_TRACE(::testing::Message() << "op " << op);
    switch (op) {
      case 0: {  // an attempt hands the Welcome to a link
        if (found == lifecycles.end()) break;
        const WelcomeState state = found->second.state;
        if (state != WelcomeState::Created && state != WelcomeState::Failed) break;
        found->second.attempt = saturating_add(found->second.attempt, std::uint32_t{1});
        succeeded = engine.transition_welcome_lifecycle("bob", WelcomeState::SendAttempted, "welcome_retry").has_value();
        break;
      }
      case 1: {  // the send or its confirmation failed
        if (found == lifecycles.end() || found->second.state == WelcomeState::Created) break;
        static constexpr DeliveryFailureCode kReasons[] = {DeliveryFailureCode::TransportUnavailable,
                                                           DeliveryFailureCode::Timeout,
                                                           DeliveryFailureCode::InternalError};
        succeeded = engine
                        .handle_welcome_send_failure("bob", kReasons[random() % 3], "transport_send_failed",
                                                     random() % 4 == 0, "welcome_retry")
                        .has_value();
        break;
      }
      case 2:
        if (found != lifecycles.end()) {
          succeeded = engine.handle_confirm_sent(found->second.welcome_message.id.to_string()).has_value();
        }
        break;
      case 3:
        succeeded = engine.handle_recipient_unreachable("bob", "recipient_unreachable").has_value();
        break;
      case 4:
        if (random() % 4 == 0) {
          succeeded = engine.transition_session_state("bob", "confirmation_ack_received").has_value();
        }
        break;
      case 5:
        if (found != lifecycles.end() &&
            (found->second.state == WelcomeState::Sent || found->second.state == WelcomeState::Expired)) {
          engine.session_layer().confirmed_sessions.clear();
          ASSERT_TRUE(engine.clear_session_state("bob"));
          succeeded = new_welcome().has_value();
        }
        break;
      default:
        clock.advance_secs(random() % 120);
        break;
    }
    found = lifecycles.find("bob");
    if (found == lifecycles.end()) {
      ASSERT_TRUE(new_welcome());
      continue;
    }
    ASSERT_LE(found->second.attempt, attempt_before + 1) << "seed " << seed << " step " << step;
    ASSERT_LT(found->second.attempt, 1000U) << "seed " << seed << " step " << step;
    if (succeeded && checking->lifecycle_stores != stores_before) {
      const Bytes* value = checking->inner->find("welcome_lifecycles", "bob");
      ASSERT_NE(value, nullptr);
      ASSERT_EQ(as_text(*value), found->second.to_json()) << "seed " << seed << " step " << step;
    }
  }
  EXPECT_TRUE(checking->faults.empty()) << "seed " << seed << ": " << checking->faults.front();
}

TEST(WelcomeLifecycleRandom, StoredMovesAreLegalAndStoreMatchesMemory) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) run_lifecycle_seed(seed);
}

}  // namespace
}  // namespace velkor::engine
