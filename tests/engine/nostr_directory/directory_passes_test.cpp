// The directory's periodic passes on an engine with MLS and its Nostr
// link: key-package publication slots and the username claim, on a manual
// clock, and the key-package records a look-up finds.
#include <gtest/gtest.h>

#include "../storage/engine_storage_fixture.h"
#include "../storage/fake_nostr_link.h"
#include "engine/mls/key_package_payload.h"
#include "engine/storage/engine_storage.h"
#include "engine/storage/nostr_records.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/log/log.h"
#include "transport/nostr/nostr_keys.h"
#include "transport/transport_manager.h"

namespace velkor::engine::testing {
namespace {

using protocol::ProtocolEvent;

// Both switches are set because discovery depends on cold contact: with either one off, no
// username would be claimed. The user id doubles as the name to claim, so a test chooses the claim
// through it.
EngineConfig directory_config(std::string user_id) {
  EngineConfig config = valid_config();
  config.protocol.user_id = std::move(user_id);
  config.protocol.nostr_cold_contact_enabled = true;
  config.protocol.nostr_username_discovery_enabled = true;
  return config;
}

// An initialised, started engine whose Nostr link was built after the
// restore, as the host layer does it.
struct DirectoryEngine {
  // The engine and its storage live in `stored`, while the test keeps its own share of the link so
  // that it can act as host and relay on it.
  StoredEngine stored;
  std::shared_ptr<transport::NostrTransport> link;

  // The order matters. A shared record store must replace the default one before initialize_mls()
  // receives it, and the link has to be registered before restore_nostr_state() and start(). The
  // link turns Available last, so nothing is handed out until the engine runs. Passing `records`
  // lets the stored state outlive this engine.
  explicit DirectoryEngine(std::string user_id = "alice",
                           std::shared_ptr<protocol::testing::StateRecords> records = nullptr)
      : stored(nullptr, directory_config(std::move(user_id))) {
    if (records) stored.state = std::make_shared<protocol::testing::MemoryStateStorage>(records);
    EXPECT_TRUE(engine().initialize_mls(stored.secure, stored.state));
    link = make_nostr_link(stored.fixture.clock);
    engine().transport_manager().register_transport(protocol::TransportType::Nostr, link);
    engine().restore_nostr_state();
    EXPECT_TRUE(engine().start());
    link->set_status(transport::TransportStatus::Available);
  }
  Velkor& engine() { return stored.engine(); }
  platform::time::ManualClock& clock() { return *stored.fixture.clock; }

  // The frame ids of everything the link hands out now, each confirmed as
  // a relay would.
  std::vector<std::string> drain() {
    // Both a failed result and an empty one end the loop, so an error shows up as missing ids
    // rather than as a crash. Confirming each frame matters to later passes: an id seen here
    // counts as landed unless the test reports a failure for it afterwards.
    std::vector<std::string> ids;
    while (auto event = link->get_next_signed_event()) {
      if (!*event) break;
      ids.push_back((*event)->message_id);
      link->confirm_sent((*event)->message_id);
    }
    return ids;
  }
  std::size_t count_prefix(const std::vector<std::string>& ids, std::string_view prefix) {
    return static_cast<std::size_t>(std::ranges::count_if(ids, [&](const std::string& id) { return id.starts_with(prefix); }));
  }
  // The record's opened value (both categories are sealed); empty when absent.
  std::string record(std::string_view category) {
    // A failed read and an absent record both give the empty string, so a comparison with "" means
    // only that no value could be read.
    auto read = engine().read_protocol_state_record(category, "current", nullptr);
    if (!read || !read->present()) return {};
    return std::string(read->value()->begin(), read->value()->end());
  }
};

// Pins the first fill, its stored form and the one-minute spacing of passes.
TEST(KeyPackagePublication, AFreshEngineFillsFiveSlotsOncePerMinute) {
  DirectoryEngine d;
  d.engine().refresh_nostr_key_package_slots();
  const auto ids = d.drain();
  EXPECT_EQ(d.count_prefix(ids, "__nostr_kp__:"), 5U);
  const auto& slots = d.engine().publication_slots();
  ASSERT_EQ(slots.size(), 5U);
  std::set<std::string> distinct;
  // The set drops duplicates, so its size of five shows that no two slots share an id.
  for (const auto& slot : slots) distinct.insert(slot.slot_id);
  EXPECT_EQ(distinct.size(), 5U);
  // The stored record has to parse back to exactly the slots held in memory, order included,
  // because a restart has nothing else to rebuild them from.
  ASSERT_TRUE(read_publication_slots(d.record("nostr_key_package_slots")));
  EXPECT_EQ(*read_publication_slots(d.record("nostr_key_package_slots")), slots);
  // Pins the stored text itself: key order, no spaces, an array of objects. Only the first object
  // is spelled out. The tail is cut from the record just after its first "},", where find() gives
  // the index of the brace and + 2 steps over the brace and the comma.
  EXPECT_EQ(d.record("nostr_key_package_slots"),
            R"([{"slot_id":")" + slots[0].slot_id + R"(","package_id":")" + slots[0].package_id + "\"}," +
                d.record("nostr_key_package_slots").substr(d.record("nostr_key_package_slots").find("},") + 2));

  // A failed slot waits for the next pass, 60 s after the first.
  d.link->report_send_failure("__nostr_kp__:" + slots[1].slot_id);
  // The pass at 0 s opened the minute. At 59 s the call does nothing, even with a failure waiting,
  // and at 60 s it sends the failed slot alone, since the other four were confirmed by drain().
  d.clock().advance_secs(59);
  d.engine().refresh_nostr_key_package_slots();
  EXPECT_TRUE(d.drain().empty());
  d.clock().advance_secs(1);
  d.engine().refresh_nostr_key_package_slots();
  EXPECT_EQ(d.drain(), std::vector<std::string>{"__nostr_kp__:" + slots[1].slot_id});
}

// process() alone has to run both passes, without the test calling either directly. The second
// call comes at the same clock reading, so neither pass is due.
TEST(DirectoryTick, OneTickPublishesFiveKeyPackagesAndTheClaim) {
  DirectoryEngine d;
  ASSERT_TRUE(d.engine().process());
  const auto ids = d.drain();
  EXPECT_EQ(d.count_prefix(ids, "__nostr_kp__:"), 5U);
  EXPECT_EQ(d.count_prefix(ids, "__nostr_disc__:"), 1U);
  ASSERT_TRUE(d.engine().process());  // within the minute: nothing more
  EXPECT_TRUE(d.drain().empty());
}

// Traced on the clock: published at 0 s, the first failure is taken at 60 s and resent at once.
// The second is taken at 120 s and resent at 180 s, the third taken at 240 s and resent at 360 s.
// The streak goes on although drain() confirms each resend before the next failure is reported.
TEST(KeyPackagePublication, FailuresBackOff) {
  DirectoryEngine d;
  d.engine().refresh_nostr_key_package_slots();
  (void)d.drain();
  const std::string slot = d.engine().publication_slots()[0].slot_id;
  // The n-th failure of a streak delays the next attempt by 0, 60, 120 s.
  for (const std::uint64_t delay : {0, 60, 120}) {
    d.link->report_send_failure("__nostr_kp__:" + slot);
    d.clock().advance_secs(60);
    d.engine().refresh_nostr_key_package_slots();  // takes the failure
    // The prefix holds the whole slot id, so the count is 1 only when this very slot was sent
    // again.
    const bool now = d.count_prefix(d.drain(), "__nostr_kp__:" + slot) == 1;
    EXPECT_EQ(now, delay == 0) << delay;
    if (delay > 0) {
      d.clock().advance_secs(delay);
      d.engine().refresh_nostr_key_package_slots();
      EXPECT_EQ(d.count_prefix(d.drain(), "__nostr_kp__:" + slot), 1U) << delay;
    }
  }
}

// The record store and the secure backend are both carried over from the first engine. The slot
// record is sealed, so the second engine needs the same backend to open what the first one stored.
TEST(KeyPackagePublication, ARestartRepublishesWithoutNewPackages) {
  auto records = std::make_shared<protocol::testing::StateRecords>();
  std::vector<NostrPublicationSlot> before;
  std::shared_ptr<mls::testing::TestBackend> secure;
  {
    // The inner scope destroys the first engine before the second is built, so the two never work
    // on the shared records at once.
    DirectoryEngine first("alice", records);
    first.engine().refresh_nostr_key_package_slots();
    before = first.engine().publication_slots();
    secure = first.stored.secure;
  }
  StoredEngine second(nullptr, directory_config("alice"));
  second.state = std::make_shared<protocol::testing::MemoryStateStorage>(records);
  ASSERT_TRUE(second.engine().initialize_mls(secure, second.state));
  auto link = make_nostr_link(second.fixture.clock);
  second.engine().transport_manager().register_transport(protocol::TransportType::Nostr, link);
  ASSERT_TRUE(second.engine().start());
  // Clears the calls made while starting, so that the check below sees just what the pass does.
  second.state->calls.clear();
  second.engine().refresh_nostr_key_package_slots();
  EXPECT_EQ(second.engine().publication_slots(), before);
  // Republishing restored slots leaves them unchanged, so there is nothing to write back. A store
  // here would mean that slots had been replaced.
  for (const std::string& call : second.state->call_texts()) EXPECT_NE(call, "store nostr_key_package_slots/current");
  std::size_t published = 0;
  while (auto event = link->get_next_signed_event()) {
    if (!*event) break;
    ++published;
  }
  EXPECT_EQ(published, 5U);
}

// Each record removes the reason the previous one was discarded for, so each reaches a different
// check: wrong content, then the wrong queried address, then a blocked sender.
TEST(KeyPackagePublication, FoundRecordsAreDispatchedOnlyFromTheQueriedAddress) {
  DirectoryEngine d;
  const auto handle = [&](const core::Message& message, std::string_view queried) {
    return d.engine().handle_published_key_package(*transport::json_for_transport(message), queried);
  };
  core::Message record;
  // These two bytes carry the version and variant bits of a version 4 UUID; the rest of the id
  // stays zero.
  record.id.bytes[6] = 0x40;
  record.id.bytes[8] = 0x80;
  record.sender = "vel1qysluvwl5922yctzd0u9gpr06gn3k7ldfvs0xn4g";
  record.recipient = record.sender;
  record.app_id = "chat";
  // Cutting the prefix after 14 characters leaves content that almost looks like a key package but
  // must not be taken for one.
  record.content = std::string(kKeyPackageMessagePrefix).substr(0, 14);
  platform::log::ScopedCapture logs;
  // A discarded record is still a success for the caller. The log line is the only trace of the
  // reason, which is why the messages are compared below.
  EXPECT_TRUE(handle(record, record.sender));
  record.content = std::string(kKeyPackageMessagePrefix) + "{}";
  EXPECT_TRUE(handle(record, "vel1other"));
  ASSERT_TRUE(d.engine().block_user(record.sender));
  EXPECT_TRUE(handle(record, record.sender));
  std::vector<std::string> lines;
  for (const auto& r : logs.sink().records()) {
    if (r.target == "velkor::protocol::nostr_discovery") lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Discarding a non-key-package record returned by a Nostr resolution query",
                       "Discarding a published key package that another address published",
                       "Discarding a published key package from a blocked user"}));
  // Bytes that do not decode into a message are an error, unlike a well-formed record that is
  // merely unwanted.
  const auto undecodable = d.engine().handle_published_key_package(as_bytes(std::string("nope")), record.sender);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().kind(), ProtocolError::Kind::Serialization);
}

TEST(UsernameClaim, TheConfiguredNameIsClaimedAndWithdrawn) {
  DirectoryEngine d;
  // An empty claim is written with an explicit null and an empty array, not with its keys left
  // out.
  EXPECT_EQ(persisted_discovery_claim_json(DiscoveryClaim{}), R"({"claim":null,"retracting":[]})");
  d.engine().maintain_username_claim();
  const std::string tag = *transport::nostr::discovery_tag_for_username("alice");
  EXPECT_EQ(d.drain(), std::vector<std::string>{"__nostr_disc__:" + tag});
  EXPECT_EQ(d.record("nostr_discovery_claim"), R"({"claim":"alice","retracting":[]})");

  // Discovery switched off: the claim is withdrawn and its retraction owed.
  d.link->set_username_discovery_enabled(false);
  // Moves past the minute, so that the next pass is due and can notice the changed setting.
  d.clock().advance_secs(60);
  d.engine().maintain_username_claim();
  // The name moves from `claim` to `retracting` in the same pass that queues the frames. The debt
  // is therefore on record before a relay has confirmed anything.
  EXPECT_EQ(d.record("nostr_discovery_claim"), R"({"claim":null,"retracting":["alice"]})");
  const auto ids = d.drain();
  ASSERT_EQ(ids.size(), 2U);  // the tombstone, then its deletion
  // The tombstone goes out under the same id as the claim did, since both are derived from the
  // name's tag.
  EXPECT_EQ(ids[0], "__nostr_disc__:" + tag);
  EXPECT_TRUE(ids[1].starts_with("__nostr_del__:"));
  // drain() confirmed both frames, so the next due pass strikes the name off the owed list.
  d.clock().advance_secs(60);
  d.engine().maintain_username_claim();
  EXPECT_EQ(d.record("nostr_discovery_claim"), R"({"claim":null,"retracting":[]})");
}

// The configured user id is itself an address, so the first pass neither sends nor stores
// anything. That same fact makes the pass withdraw "carol" once a claim to that name is restored.
TEST(UsernameClaim, AnAddressIsNeverClaimedAndOwedRetractionsAreCapped) {
  DirectoryEngine d("vel1qysluvwl5922yctzd0u9gpr06gn3k7ldfvs0xn4g");
  d.engine().maintain_username_claim();
  EXPECT_TRUE(d.drain().empty());
  EXPECT_EQ(d.record("nostr_discovery_claim"), "");

  std::string stored = R"({"claim":"carol","retracting":[)";
  // Builds "old0" to "old7" with a comma before every entry but the first, which fills the owed
  // list to its cap of eight.
  for (int i = 0; i < 8; ++i) stored += (i ? ",\"old" : "\"old") + std::to_string(i) + "\"";
  ASSERT_TRUE(d.engine().store_protocol_state("nostr_discovery_claim", "current", as_bytes(stored + "]}")));
  d.engine().restore_discovery_claim();
  // A reference to the engine's live claim, so the checks below see what the pass made of it.
  const DiscoveryClaim& claim = d.engine().discovery_claim();
  platform::log::ScopedCapture logs;
  d.clock().advance_secs(60);
  d.engine().maintain_username_claim();
  // Withdrawing "carol" would make nine owed retractions. The oldest, "old0", is dropped, which
  // leaves "old1" to "old7" and "carol" at the end: eight again, with one warning.
  EXPECT_EQ(claim.retracting.size(), 8U);
  EXPECT_EQ(claim.retracting.front(), "old1");
  EXPECT_EQ(claim.retracting.back(), "carol");
  std::size_t warned = 0;
  for (const auto& r : logs.sink().records()) {
    warned += r.message.starts_with("Too many un-landed username retractions") ? 1 : 0;
  }
  EXPECT_EQ(warned, 1U);
}

}  // namespace
}  // namespace velkor::engine::testing
