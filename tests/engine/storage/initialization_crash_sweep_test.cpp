// Power cut during initialize_mls: over a populated store that also holds
// records of the older layout, every storage call of the initialisation in
// turn is the last one that works; a second initialisation then finds the
// same identity and record key, loses no old record and accounts for every
// queued message exactly once.
#include <gtest/gtest.h>

#include "delivery/outbox.h"
#include "delivery/outbox_record.h"
#include "engine/pending_session/pending_session_queue.h"
#include "queued_records_support.h"

namespace velkor::engine::testing {
namespace {


// One budget of working calls shared by both storages.
struct Power {
  std::size_t budget = SIZE_MAX;
  std::size_t calls = 0;
  // Counts first and compares after: with a budget of 2, calls 1 and 2 work and call 3 fails. The
  // count never goes back, so once the power is cut it stays cut for both storages.
  bool cut() { return ++calls > budget; }
};

// Each operation asks for power before it reaches the inner storage, so a refused call leaves the
// records untouched: a cut falls between calls and never halfway through a write.
class CuttableState final : public protocol::ProtocolStateStorage {
 public:
  CuttableState(std::shared_ptr<protocol::ProtocolStateStorage> inner, std::shared_ptr<Power> power)
      : inner_(std::move(inner)), power_(std::move(power)) {}
  std::expected<void, protocol::StateStoreError> store(std::string_view c, std::string_view k, ByteView v) override {
    if (power_->cut()) return std::unexpected(protocol::StateStoreError::store_failed("power cut"));
    return inner_->store(c, k, v);
  }
  std::expected<std::optional<Bytes>, protocol::StateStoreError> load(std::string_view c, std::string_view k) override {
    if (power_->cut()) return std::unexpected(protocol::StateStoreError::load_failed("power cut"));
    return inner_->load(c, k);
  }
  std::expected<void, protocol::StateStoreError> delete_record(std::string_view c, std::string_view k) override {
    if (power_->cut()) return std::unexpected(protocol::StateStoreError::delete_failed("power cut"));
    return inner_->delete_record(c, k);
  }
  std::expected<std::vector<std::string>, protocol::StateStoreError> list_keys(std::string_view c) override {
    if (power_->cut()) return std::unexpected(protocol::StateStoreError::load_failed("power cut"));
    return inner_->list_keys(c);
  }

 private:
  std::shared_ptr<protocol::ProtocolStateStorage> inner_;
  std::shared_ptr<Power> power_;
};

// What survives a launch. It is held by value, so copying a Disk gives an independent store that
// one round of the sweep can damage without touching the others.
struct Disk {
  mls::testing::TestBackend secure;
  protocol::testing::StateRecords state;
};

struct Launch {
  EngineFixture fixture{hour_lifetime()};
  std::shared_ptr<mls::testing::TestBackend> secure = std::make_shared<mls::testing::TestBackend>();
  std::shared_ptr<protocol::testing::StateRecords> records;
  std::shared_ptr<protocol::testing::MemoryStateStorage> state;
  std::shared_ptr<Power> power = std::make_shared<Power>();
  std::expected<void, ProtocolError> result;

  // The no-op deleter lets the storage work directly on disk.state, so each state write lands
  // there at once. The Disk must therefore outlive the Launch.
  Launch(Disk& disk, std::size_t budget) : records(std::shared_ptr<protocol::testing::StateRecords>(&disk.state, [](auto*) {})) {
    secure->entries = disk.secure.entries;
    state = std::make_shared<protocol::testing::MemoryStateStorage>(records);
    power->budget = budget;
    // The hook captures the shared Power by value and sits on this launch's own backend, so a cut
    // never carries over into the Disk or a later launch.
    secure->failure = [power = power](const mls::testing::TestBackend::Call&) -> std::optional<mls::MlsStorageError> {
      if (power->cut()) return mls::MlsStorageError{mls::MlsStorageError::Kind::StoreFailed, "power cut"};
      return std::nullopt;
    };
    result = fixture.engine->initialize_mls(secure, std::make_shared<CuttableState>(state, power));
    // Secure entries were copied in and are copied back here, also after a failed initialisation,
    // so partial progress is kept. Secure writes made after this point stay in this launch, unlike
    // state writes.
    disk.secure.entries = secure->entries;
    (void)fixture.engine->start();  // anything held is reported now
  }
  Velkor& engine() { return *fixture.engine; }
};

// A store left by an earlier launch, plus records of the older layout that
// were never adopted.
Disk populated_disk(std::vector<std::string>& message_ids) {
  Disk disk;
  {
    // This launch has to end before the disk is edited and returned, because it holds a pointer
    // into it.
    Launch first(disk, SIZE_MAX);
    EXPECT_TRUE(first.result.has_value());
    Velkor& engine = first.engine();
    EXPECT_TRUE(engine.block_user("mallory").has_value());
    const std::int64_t now = first.fixture.clock->now_unix_nanos();
    for (std::uint16_t n = 1; n <= 3; ++n) {
      PayloadRequest request;
      request.recipient = "carol";
      request.content = "parked " + std::to_string(n);
      auto id = engine.queue_pending_message(request);
      EXPECT_TRUE(id.has_value());
      message_ids.push_back(id->to_string());
    }
    for (std::uint16_t n = 10; n <= 11; ++n) {
      engine.persist_outbox_entry(outbox_entry(n, now, now));
      message_ids.push_back(id16(n).to_string());
    }
  }
  // Removing the adoption marker makes the next launch take in the older-layout records added
  // below.
  disk.state.erase({"protocol_state_adoption", "v1"});
  // The blocked user's name is the key, so the value can be empty.
  disk.secure.entries[{"blocked_users", "zoe"}] = Bytes{};
  constexpr std::int64_t kLegacySentAt = 1'700'000'000'000'000'000;
  // The older outbox record is the entry's plain JSON, put into the secure storage under the
  // message id. With it, six messages are tracked: three parked and three in the outbox.
  const std::string legacy = delivery::outbox_entry_json(outbox_entry(20, kLegacySentAt, kLegacySentAt));
  disk.secure.entries[{"outbox", id16(20).to_string()}] = Bytes(legacy.begin(), legacy.end());
  message_ids.push_back(id16(20).to_string());
  return disk;
}

// A set drops repeats, so this tells whether a message was reported as failed, not how often.
std::set<std::string> reported(const std::vector<ProtocolEvent>& events) {
  std::set<std::string> ids;
  for (const auto& [id, reason] : failed_messages(events)) ids.insert(id);
  return ids;
}

TEST(InitializationCrashSweep, EveryCutLeavesIdentityKeyOldRecordsAndMessagesAccountedFor) {
  std::vector<std::string> message_ids;
  const Disk base = populated_disk(message_ids);
  std::size_t total_calls = 0;
  std::string address;
  Bytes record_key;
  {
    Disk dry = base;
    Launch run(dry, SIZE_MAX);
    ASSERT_TRUE(run.result.has_value());
    // Taken after the constructor, so calls made by start() are counted along with those of
    // initialize_mls.
    total_calls = run.power->calls;
    // Without a cut every message comes back.
    EXPECT_EQ(run.engine().pending_session_queue().total_count(), 3u);
    // Two entries saved by the first launch plus the one from the older layout.
    EXPECT_EQ(run.engine().outbox().size(), 3u);
    address = run.engine().local_user_id();
    const ByteView key = run.engine().record_key().key();
    // The key is copied because the view points into an engine that ends with this scope.
    record_key.assign(key.begin(), key.end());
  }
  // Guards the sweep itself: with hardly any calls counted, the loop would pass while proving
  // little.
  ASSERT_GT(total_calls, 20u);

  // Cut 0 lets no call work, and cut total_calls lets as many work as the uncut run needed, so
  // both ends are covered.
  for (std::size_t cut = 0; cut <= total_calls; ++cut) {
    SCOPED_TRACE(cut);
    Disk disk = base;
    std::set<std::string> seen;
    {
      // The result is not checked, since initialisation may fail or succeed depending on the cut.
      // What carries over is the disk and the failures already reported.
      Launch broken(disk, cut);
      seen = reported(*broken.fixture.events);
    }
    Launch again(disk, SIZE_MAX);
    ASSERT_TRUE(again.result.has_value()) << again.result.error().display();
    Velkor& engine = again.engine();
    EXPECT_EQ(engine.local_user_id(), address);
    const ByteView key = engine.record_key().key();
    EXPECT_EQ(Bytes(key.begin(), key.end()), record_key);
    EXPECT_TRUE(engine.is_user_blocked("zoe"));
    EXPECT_TRUE(engine.is_user_blocked("mallory"));
    for (const std::string& id : reported(*again.fixture.events)) seen.insert(id);

    // Counts each id over the queue and the outbox together, so a message restored into both would
    // show as 2.
    std::map<std::string, int> restored;
    for (const auto& [recipient, messages] : engine.pending_session_queue().by_recipient) {
      for (const auto& message : messages) ++restored[message.message_id.to_string()];
    }
    for (const auto& [id, entry] : engine.outbox().entries()) ++restored[id.to_string()];
    for (const std::string& id : message_ids) {
      SCOPED_TRACE(id);
      // A message may still wait in a record that this launch did not load; the older-layout copy
      // in the secure storage counts too.
      const bool on_disk = disk.state.contains({"outbox", id}) || disk.state.contains({"pending_message_entries", id}) ||
                           disk.secure.entries.contains({"outbox", id});
      EXPECT_LE(restored[id], 1);
      // Restored, reported by either launch, or still on disk: a message found in none of these is
      // lost.
      EXPECT_TRUE(restored[id] == 1 || seen.contains(id) || on_disk);
    }
  }
}

}  // namespace
}  // namespace velkor::engine::testing
