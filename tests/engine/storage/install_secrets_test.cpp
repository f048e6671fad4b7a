// The per-install secrets and the Nostr state an initialisation restores:
// the telemetry scrub secret, the Nostr signing secret on the Nostr link,
// the receive watermark with its 900 s and 300 s rules, the publication
// slots and the discovery claim.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/storage/engine_storage.h"
#include "engine/storage/nostr_records.h"
#include "fake_nostr_link.h"
#include "platform/json/reader.h"
#include "protocol/log_targets.h"
#include "queued_records_support.h"
#include "transport/nostr/nostr_keys.h"
#include "transport/transport_manager.h"

namespace velkor::engine::testing {
namespace {

using Call = mls::testing::TestBackend::Call;
using platform::log::Level;

// The tests put values or an injected failure into in-memory storages, call one restore method
// directly and judge it by the captured log lines, the storage calls it made and the state left in
// the engine or on the Nostr link. Several clear the recorded calls and run the method again,
// because a secret that is already settled must cause no further storage access. Log lines are
// compared as whole lists in the order they were written, so an extra line at or above the chosen
// level fails a test too.
std::vector<std::string> messages_at_least(const platform::log::CaptureSink& sink, Level level) {
  std::vector<std::string> out;
  for (const auto& record : sink.records()) {
    if (record.level >= level) out.push_back(record.message);
  }
  return out;
}

// Builds a failure hook that refuses one operation in one namespace and lets everything else
// through by returning nullopt. The names are captured by value because the hook outlives the
// arguments.
std::function<std::optional<mls::MlsStorageError>(const Call&)> fail(std::string op, std::string ns) {
  return [op, ns](const Call& call) -> std::optional<mls::MlsStorageError> {
    if (call.op == op && call.name_space == ns) return mls::MlsStorageError{mls::MlsStorageError::Kind::LoadFailed, "io"};
    return std::nullopt;
  };
}

// Returns a copy, so a value taken before a restore can be compared with the one after it.
Bytes scrub_bytes(Velkor& engine) {
  const auto& bytes = engine.scrub_secret().bytes;
  return Bytes(bytes.begin(), bytes.end());
}

// Each row gives what is stored, which operation fails, and the outcome. Persistence and
// replacement are separate results: a failed load keeps the construction-time value, while a
// failed store still switches to a new value that lasts only for the session.
TEST(ScrubSecret, StoredValuesOfEveryLengthAndEveryStorageFailure) {
  const std::pair<std::string, std::string> slot{"scrub_secret", "current"};
  const struct {
    std::string name;
    // nullopt means the slot is empty, which differs from a stored value of the wrong length: only
    // the latter logs the length warning.
    std::optional<std::size_t> stored_len;
    std::string failing_op;
    std::vector<std::string> lines;  // info and above
    bool persistent;
    bool replaced;  // the construction-time value is gone
  } cases[] = {
      {"sixteen bytes", 16, "", {}, true, true},
      {"fifteen bytes", 15, "",
       {"Persisted scrub secret had unexpected length; regenerating",
        "Generated and persisted per-install telemetry scrub secret"}, true, true},
      {"seventeen bytes", 17, "",
       {"Persisted scrub secret had unexpected length; regenerating",
        "Generated and persisted per-install telemetry scrub secret"}, true, true},
      {"none stored", std::nullopt, "", {"Generated and persisted per-install telemetry scrub secret"}, true, true},
      {"load fails", 16, "load", {"Failed to load telemetry scrub secret; keeping random fallback"}, false, false},
      {"store fails", std::nullopt, "store", {"Failed to persist telemetry scrub secret; using session-local secret"},
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoredEngine stored;
    Velkor& engine = stored.engine();
    // The repeated 0xAB makes the stored value easy to tell from a generated one.
    if (c.stored_len) stored.secure->entries[slot] = Bytes(*c.stored_len, 0xAB);
    if (!c.failing_op.empty()) stored.secure->failure = fail(c.failing_op, "scrub_secret");
    // Read before the restore: the engine already has a random secret from construction, and the
    // test needs it to see whether it was kept.
    const Bytes provisional = scrub_bytes(engine);
    platform::log::ScopedCapture capture;
    engine.restore_scrub_secret();
    EXPECT_EQ(messages_at_least(capture.sink(), Level::Info), c.lines);
    EXPECT_EQ(engine.scrub_secret_persistent(), c.persistent);
    const Bytes now = scrub_bytes(engine);
    EXPECT_EQ(now != provisional, c.replaced);
    // An empty optional never equals 16, so the rows without a stored value skip this check.
    if (c.stored_len == 16 && c.failing_op.empty()) {
      EXPECT_EQ(now, Bytes(16, 0xAB));
    }
    // Persistent must mean that storage holds exactly the bytes in use. The failed-load row is
    // left out: its stored value exists but is not the one in use.
    if (c.persistent) {
      EXPECT_EQ(stored.secure->entries.at(slot), now);
    }
    // Only generated values have the UUID bits. The stored 0xAB bytes would give 0xA0 for the
    // first mask, so the sixteen-byte row is excluded.
    if (c.replaced && c.stored_len != 16) {
      EXPECT_EQ(now[6] & 0xF0, 0x40);  // version 4
      EXPECT_EQ(now[8] & 0xC0, 0x80);  // variant 10
    }
    // Once stored it is never looked at again.
    stored.secure->calls.clear();
    engine.restore_scrub_secret();
    // The reverse also holds: when the secret is not persistent, the second call goes to storage
    // again.
    EXPECT_EQ(stored.secure->calls.empty(), c.persistent);
  }
}

// An engine with a Nostr link already registered. `stored` must stay declared before `link`,
// because the link's initialiser reads the clock inside it. The test keeps a share of the link to
// see which key or watermark the engine installed.
struct NostrEngine {
  StoredEngine stored;
  std::shared_ptr<transport::NostrTransport> link = make_nostr_link(stored.fixture.clock);
  NostrEngine() { stored.engine().transport_manager().register_transport(protocol::TransportType::Nostr, link); }
  Velkor& engine() { return stored.engine(); }
  // Returns null when nothing is stored, so callers can tell absence from an empty value.
  const Bytes* stored_secret() const {
    auto it = stored.secure->entries.find({"nostr_signing_secret", "current"});
    return it == stored.secure->entries.end() ? nullptr : &it->second;
  }
  // Whether the link signs with the key of `secret`.
  bool signs_with(const Bytes& secret) const {
    // Compares public keys: the one derived from the given secret must match the one the link
    // reports, so the link need not reveal its secret.
    return link->public_key_hex() == transport::nostr::derive_signing_keys(secret)->public_key_hex();
  }
};

TEST(NostrSigningSecret, CreatedOnceStoredAndTheSameAfterARestart) {
  NostrEngine first;
  platform::log::ScopedCapture capture;
  first.engine().load_nostr_signing_secret();
  ASSERT_NE(first.stored_secret(), nullptr);
  EXPECT_EQ(first.stored_secret()->size(), 32u);
  EXPECT_TRUE(first.signs_with(*first.stored_secret()));
  EXPECT_EQ(messages_at_least(capture.sink(), Level::Info),
            std::vector<std::string>{"Generated and persisted per-install Nostr signing secret"});
  // Clearing the record of calls first means that an empty list afterwards proves the second load
  // did not touch storage.
  first.stored.secure->calls.clear();
  first.engine().load_nostr_signing_secret();  // installed: nothing more
  EXPECT_TRUE(first.stored.secure->calls.empty());

  NostrEngine second;
  // The restart shares only the secure storage and keeps its own protocol-state storage, so an
  // equal key can only have come from the secure one. Both the helper's pointer and the engine's
  // attachment have to be switched.
  second.stored.secure = first.stored.secure;
  second.engine().attach_storages(first.stored.secure, second.stored.state, protocol::SecureStorageKind::Host);
  capture.sink().clear();
  second.engine().load_nostr_signing_secret();
  EXPECT_EQ(second.link->public_key_hex(), first.link->public_key_hex());
  // No line at Info or above shows that the secret was read back and not generated again.
  EXPECT_TRUE(messages_at_least(capture.sink(), Level::Info).empty());
}

// Covers two ways to end up without a usable stored secret. A stored value of 16 bytes is
// overwritten by one of 32 with a warning. A refused store leaves the new secret in memory, and
// the next call must store that same secret, or the public key would change within one launch.
TEST(NostrSigningSecret, AWrongLengthIsReplacedAndAnUnstoredSecretIsReusedWithinTheLaunch) {
  NostrEngine wrong;
  wrong.stored.secure->entries[{"nostr_signing_secret", "current"}] = Bytes(16, 7);
  platform::log::ScopedCapture capture;
  wrong.engine().load_nostr_signing_secret();
  EXPECT_EQ(messages_at_least(capture.sink(), Level::Warn),
            std::vector<std::string>{"Persisted Nostr signing secret had unexpected length; regenerating"});
  EXPECT_EQ(wrong.stored_secret()->size(), 32u);

  NostrEngine refusing;
  refusing.stored.secure->failure = fail("store", "nostr_signing_secret");
  refusing.engine().load_nostr_signing_secret();
  // Copied while the store still fails, to be compared once the retry has succeeded.
  const std::string first_key = refusing.link->public_key_hex();
  refusing.stored.secure->failure = nullptr;
  refusing.engine().load_nostr_signing_secret();
  EXPECT_TRUE(refusing.signs_with(*refusing.stored_secret()));
  EXPECT_EQ(refusing.link->public_key_hex(), first_key);
}

// A link of another class registered under the Nostr kind.
using PlainLink = IdleNostrKindLink<transport::Transport>;

// With no link registered, the load returns before reading or creating a secret. With a link of
// the wrong class, it gives one warning, since there is nothing that can take the key.
TEST(NostrSigningSecret, NothingWithoutANostrLinkAndWarningsWhenItCannotTakeTheKey) {
  StoredEngine bare;
  // Drops the calls made while the engine was set up.
  bare.secure->calls.clear();
  bare.engine().load_nostr_signing_secret();
  EXPECT_TRUE(bare.secure->calls.empty());

  StoredEngine other;
  other.engine().transport_manager().register_transport(protocol::TransportType::Nostr,
                                                        std::make_shared<PlainLink>());
  {
    platform::log::ScopedCapture capture;
    other.engine().load_nostr_signing_secret();
    EXPECT_EQ(messages_at_least(capture.sink(), Level::Warn),
              std::vector<std::string>{
                  "Transport registered as Nostr is not a NostrTransport; cannot install signing key"});
  }
}

// Three parts: whether a stored mark ahead of the clock is accepted, how far an event must advance
// the mark to be written, and what happens to a record of the wrong size.
TEST(NostrWatermark, TheNineHundredSecondRuleOnRestoreAndThreeHundredSecondWrites) {
  const struct {
    std::string name;
    std::int64_t ahead_secs;
    bool restored;
  } cases[] = {{"899 s ahead", 899, true}, {"901 s ahead", 901, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NostrEngine nostr;
    const std::int64_t now_secs = nostr.stored.fixture.clock->now_unix_millis() / 1000;
    // The mark is stored as eight little-endian bytes of whole seconds, hence the clock's
    // milliseconds divided by 1000.
    nostr.stored.state->put("nostr_watermark", "current", u64_le(static_cast<std::uint64_t>(now_secs + c.ahead_secs)));
    platform::log::ScopedCapture capture;
    nostr.engine().restore_nostr_watermark();
    std::vector<platform::log::Record> lines;
    for (const auto& line : capture.sink().records()) {
      // Keeps only the storage target's lines, so that logging from elsewhere does not disturb the
      // count.
      if (line.target == kStorageLogTarget) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, c.restored ? "Restored Nostr receive watermark from storage"
                                           : "Refused a future-dated Nostr receive watermark from storage; keeping the "
                                             "live mark and rewriting on the next accepted event");
    EXPECT_EQ(nostr.link->receive_watermark().has_value(), c.restored);
    // After a refusal the next accepted event is written at once.
    nostr.stored.state->calls.clear();
    // After a restore, an event one second past the mark is under the 300 s step and is not
    // written. After a refusal, the event is at now + 901 - 1000, 99 s in the past, and is still
    // written, because the refused mark no longer counts.
    nostr.engine().note_nostr_event_time(now_secs + c.ahead_secs + (c.restored ? 1 : -1000));
    EXPECT_EQ(nostr.stored.state->calls.size(), c.restored ? 0u : 1u);
  }

  NostrEngine writes;
  // Sets the base for the table below. 1299 is 299 s ahead and 900 is older, so neither is
  // written; 1300 is exactly 300 s ahead, is written and becomes the new base. From there 1599 is
  // again 299 s ahead and 1600 is 300. The order of the rows therefore matters.
  writes.engine().persist_nostr_watermark(1000);
  const struct {
    std::int64_t event;
    bool written;
  } events[] = {{1299, false}, {900, false}, {1300, true}, {1599, false}, {1600, true}};
  for (const auto& e : events) {
    SCOPED_TRACE(e.event);
    writes.stored.state->calls.clear();
    writes.engine().note_nostr_event_time(e.event);
    EXPECT_EQ(writes.stored.state->calls.size(), e.written ? 1u : 0u);
  }

  NostrEngine corrupt;
  // Four bytes instead of eight: the mark is ignored with a single line, and the record stays in
  // storage.
  corrupt.stored.state->put("nostr_watermark", "current", Bytes{1, 2, 3, 4});
  platform::log::ScopedCapture capture;
  corrupt.engine().restore_nostr_watermark();
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_EQ(capture.sink().records()[0].message,
            "Corrupted Nostr receive watermark in storage (expected 8 bytes), starting fresh");
  EXPECT_NE(corrupt.stored.state->find("nostr_watermark", "current"), nullptr);
}

TEST(NostrDirectoryRecords, SlotsAreCutToFiveAndClaimsMustBeNormalised) {
  StoredEngine stored;
  std::string seven = "[";
  // The doubled braces are format escapes, giving objects such as
  // {"slot_id":"s0","package_id":"p0"}, with a comma before all but the first.
  for (int i = 0; i < 7; ++i) seven += (i ? "," : "") + fmt::format(R"({{"slot_id":"s{}","package_id":"p{}"}})", i, i);
  seven += "]";
  ASSERT_TRUE(stored.engine().store_protocol_state("nostr_key_package_slots", "current", as_bytes(seven)));
  platform::log::ScopedCapture capture;
  stored.engine().restore_publication_slots();
  // The first five in listed order are kept, so index 4 holds s4, while s5 and s6 are dropped. The
  // logged count is the number after the cut.
  ASSERT_EQ(stored.engine().publication_slots().size(), 5u);
  EXPECT_EQ(stored.engine().publication_slots()[4], (NostrPublicationSlot{"s4", "p4"}));
  const auto records = capture.sink().records();
  const auto* line = find_line(records, "Restored Nostr publication slots");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line_field(*line, "slots"), "5");

  // A null claim is a valid way to have none and is not reported. An uppercase name is refused,
  // not lowered, and a repeated key makes the record corrupt instead of letting one value win.
  const struct {
    std::string json;
    std::optional<std::string> claim;
    bool corrupt;
  } claims[] = {
      {R"({"claim":"alice","retracting":["bob"]})", "alice", false},
      {R"({"claim":null})", std::nullopt, false},
      {R"({"claim":"Alice"})", std::nullopt, true},
      {R"({"claim":"alice","claim":"bob"})", std::nullopt, true},
  };
  for (const auto& c : claims) {
    SCOPED_TRACE(c.json);
    // A new engine for each row, so a claim restored by an earlier row cannot be mistaken for this
    // one's.
    StoredEngine engine;
    ASSERT_TRUE(engine.engine().store_protocol_state("nostr_discovery_claim", "current", as_bytes(c.json)));
    capture.sink().clear();
    engine.engine().restore_discovery_claim();
    EXPECT_EQ(engine.engine().discovery_claim().claim, c.claim);
    EXPECT_EQ(find_line(capture.sink().records(), "Corrupted Nostr discovery claim; starting fresh") != nullptr,
              c.corrupt);
  }
  // Calls the reader directly to see the reason for the refusal, which the restore's log message
  // does not contain.
  auto refused = read_discovery_claim(R"({"claim":"Alice"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "username is not in normalized form");
  auto none = platform::json::parse("  null");
  ASSERT_TRUE(none.has_value());
  // The outer result succeeds and the inner optional is empty: null is an answer, not an error.
  EXPECT_EQ(deserialize_optional_normalized_username(*none).value(), std::nullopt);
}

}  // namespace
}  // namespace velkor::engine::testing

namespace velkor::engine::testing {
namespace {

// The first engine writes a sealed record, then a second one is initialised over the same storages
// while the record key cannot be loaded. The failed initialisation must leave no key and no slots
// in the engine, and the stored bytes exactly as they were.
TEST(NostrDirectoryRecords, WithoutARecordKeyTheSealedRecordsStayOnDiskAndUnused) {
  StoredEngine keyed;
  const std::string slots = R"([{"slot_id":"s","package_id":"p"}])";
  ASSERT_TRUE(keyed.engine().store_protocol_state("nostr_key_package_slots", "current", as_bytes(slots)));
  // A copy of the bytes as stored, for the comparison at the end.
  const Bytes sealed = *keyed.state->find("nostr_key_package_slots", "current");

  EngineFixture keyless;
  // Fails only the record key's namespace, so nothing else in the secure storage can be the cause
  // of the failure.
  keyed.secure->failure = [](const Call& call) -> std::optional<mls::MlsStorageError> {
    if (call.name_space == "protocol_state_record_key") {
      return mls::MlsStorageError{mls::MlsStorageError::Kind::LoadFailed, "locked"};
    }
    return std::nullopt;
  };
  // The initialisation fails rather than run with what it cannot keep.
  ASSERT_FALSE(keyless.engine->initialize_mls(keyed.secure, keyed.state).has_value());
  EXPECT_FALSE(keyless.engine->mls_initialized());
  EXPECT_FALSE(keyless.engine->record_key().present());
  EXPECT_TRUE(keyless.engine->publication_slots().empty());
  EXPECT_EQ(*keyed.state->find("nostr_key_package_slots", "current"), sealed);
}

}  // namespace
}  // namespace velkor::engine::testing
