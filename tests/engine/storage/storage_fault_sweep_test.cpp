// Every storage call the engine makes, failed in turn with each error kind:
// writers, the six clearers, the read path, restores, stop, pause, release,
// the tick, parking undecryptable messages and custody. Each failure surfaces as documented (returned, logged or
// deliberately ignored), nothing sealed is ever stored in the clear, and
// what was not saved stays for the next attempt.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "engine/storage/record_clearers.h"
#include "engine_storage_fixture.h"
#include "platform/codec/byte_io.h"
#include "platform/log/log.h"
#include "protocol/decryption_queue/decryption_queue.h"
#include "protocol/decryption_queue/persist_pending_decrypt.h"
#include "protocol/session/welcome_lifecycle_record.h"
#include "protocol/storage/protocol_state_category.h"
#include "protocol/storage/sealed_record.h"
#include "reliability/custody/custody_store.h"
#include "reliability/dedup_seen_record.h"
#include "reliability/deduplicator.h"

namespace velkor::engine {
namespace {

using protocol::StateStoreError;
using protocol::testing::FaultInjectingStorage;
using protocol::testing::MemoryStateStorage;
using protocol::testing::StorageOp;
using testing::custody_entry_n;
using testing::id_n;
using testing::u64_le;

// An operation left out of this list would still be counted in the dry run but not failed, so its
// error paths would go untested without any test failing.
constexpr std::array kOps{StorageOp::Store, StorageOp::Load, StorageOp::Delete, StorageOp::List};
using testing::kHoldMs;

// The custody scenarios date their entries relative to kHoldMs, so the engine has to run with the
// same hold time or "one millisecond too old" would mean nothing.
EngineConfig sweep_config() {
  EngineConfig config = testing::valid_config();
  config.protocol.custody.enabled = true;
  config.protocol.custody.hold_ms = kHoldMs;
  return config;
}

// An engine whose storage fails nothing until armed.
struct Sweep {
  // Kept beside the fault layer so that checks can look at what really landed in storage, without
  // passing through faults and even after the engine is gone. Each of the next members is built
  // from an earlier one, so their order matters.
  std::shared_ptr<MemoryStateStorage> inner = std::make_shared<MemoryStateStorage>();
  // The sweep counts calls from 1, so the 0 given here names no call and setup can run
  // undisturbed.
  std::shared_ptr<FaultInjectingStorage> faults =
      std::make_shared<FaultInjectingStorage>(inner, StorageOp::Store, 0, StateStoreError::store_failed(""));
  testing::StoredEngine stored{faults, sweep_config()};
  // A queue of the test's own, on the fixture's clock; park() hands it over together with the
  // engine, which does the storing.
  protocol::DecryptionQueue queue{stored.fixture.clock};

  Velkor& engine() { return stored.engine(); }
  testing::EngineFixture& fixture() { return stored.fixture; }
  // Reads through the engine, so the record is also opened, and folds the result into one string:
  // the error text, "none" when there is no usable record, or the content itself.
  std::string read(std::string_view category, std::string_view key) {
    auto read = engine().read_protocol_state_record(category, key, nullptr);
    if (!read) return "error: " + read.error().display();
    if (!read->present()) return "none";
    return std::string(as_text(*read->value()));
  }
  // A record stored as the engine stores it.
  void put(std::string_view category, std::string_view key) {
    // An ASSERT in a helper leaves only that helper: the scenario goes on after a failed put, with
    // the test already marked as failed.
    ASSERT_TRUE(engine().store_protocol_state(category, key, as_bytes("record")));
  }
  // Parks a sealed message from bob in a queue that holds one per peer.
  void park(std::uint8_t n) {
    // The number n gives each parked message its own id and content, so the records of two parks
    // do not overwrite each other.
    core::Message message;
    message.id = id_n(n);
    message.sender = "bob";
    message.recipient = "alice";
    message.app_id = "chat";
    message.content = "__MLS_ENC__" + std::to_string(n);
    protocol::PendingQueueConfig config;
    // With one place per peer and ten overall, a second message from bob meets the peer limit and
    // not the global one.
    config.max_pending_per_peer = 1;
    config.max_pending_global = 10;
    config.pending_ttl_ms = 60'000;
    protocol::persist_pending_decrypt(queue, config, engine(), "bob", std::move(message), std::nullopt);
  }
  // Puts the entry both in storage and in the engine's memory, so that an act dropping it from
  // memory also has a record to delete.
  void hold(const reliability::custody::CustodyEntry& entry) {
    ASSERT_TRUE(engine().store_custody_record(entry));
    engine().custody().insert(entry);
  }
};

// Names one call to fail: nth counts from 1 among calls of the same operation, starting at the
// act. For example {Delete, 2, error} lets the first delete of the act through and fails the
// second.
struct Fault {
  StorageOp op;
  std::size_t nth;
  StateStoreError error;
};

// What the act reports and, when the failure is logged, the line that
// carries its text.
struct Expect {
  // The defaults describe a failure that is swallowed: the act reports ok, and without a log line
  // sweep() demands that no captured log field carries the error's text.
  std::string result = "ok";
  std::optional<std::string> log;
};

using After = std::function<void(Sweep&, const std::optional<Fault>&)>;

// Setup runs before the fault is armed, act is the only part whose storage calls are counted and
// failed, expect turns a fault into the awaited report, and after checks the state left behind.
// All of them run again on a new Sweep for each fault, so setup has to build everything the act
// needs.
struct Scenario {
  Scenario(std::string name, std::function<void(Sweep&)> setup, std::function<std::string(Sweep&)> act,
           std::function<Expect(const Fault&)> expect)
      : name(std::move(name)), setup(std::move(setup)), act(std::move(act)), expect(std::move(expect)) {}
  // The builder calls work on the temporary and return a reference to it, so the chain must end in
  // the same expression, as it does inside push_back; a reference kept beyond that would dangle.
  Scenario&& then(After check) && {
    after = std::move(check);
    return std::move(*this);
  }
  // Sets what the act reports in the dry run only. Runs with a fault are compared with the result
  // that expect gives.
  Scenario&& cleanly(std::string result) && {
    clean_result = std::move(result);
    return std::move(*this);
  }
  // The key is exempted without its category, so it is skipped in every sealed category of that
  // scenario.
  Scenario&& planting(std::string key) && {
    planted.insert(std::move(key));
    return std::move(*this);
  }

  std::string name;
  std::function<void(Sweep&)> setup;
  std::function<std::string(Sweep&)> act;
  std::function<Expect(const Fault&)> expect;
  // What stays after the act (fault: the one that fired), for a retry.
  After after = [](Sweep&, const std::optional<Fault>&) {};
  std::string clean_result = "ok";
  std::set<std::string> planted;  // sealed-category keys written unsealed on purpose
};

template <class E>
std::string outcome(const std::expected<void, E>& done) {
  return done ? "ok" : "error: " + done.error().display();
}

// Four answers: the error, "present", "absent" for a record that was not there, and "dropped" for
// one that was there but could not be used.
std::string read_outcome(const std::expected<protocol::ProtocolStateRead, StateStoreError>& read) {
  if (!read) return "error: " + read.error().display();
  if (read->present()) return "present";
  return std::holds_alternative<protocol::ProtocolStateRead::Absent>(read->outcome) ? "absent" : "dropped";
}

// Builds the text that outcome() gives for an internal protocol error, so expectations can be
// compared as plain strings.
std::string internal(std::string text) { return "error: " + ProtocolError::internal(std::move(text)).display(); }

// For failures the caller does not hear of: the result stays "ok" and the log line is the only
// trace.
Expect logged(std::string message) {
  Expect expect;
  expect.log = std::move(message);
  return expect;
}

// Leaving the log out is itself a check: an error that is returned must then not be logged as
// well.
Expect returns(std::string result, std::optional<std::string> log = std::nullopt) {
  Expect expect;
  expect.result = std::move(result);
  expect.log = std::move(log);
  return expect;
}

constexpr std::string_view kStoreCorrupt = "Protocol state record reported corrupt by its store; dropping";

// The read path's answer to a failed load, as the restores see it.
Expect restore_load(const Fault& f, std::optional<std::string> unreadable_log = std::nullopt) {
  // A record that is not found is a normal state for a restore, so it must pass without a log
  // line.
  if (f.error.kind == StateStoreError::Kind::NotFound) return {};
  if (f.error.kind == StateStoreError::Kind::Corrupted) return logged(std::string(kStoreCorrupt));
  // The remaining kinds say that the store could not be read. Only the custody restore names a
  // line for this; for the other restores the sweep insists on silence.
  return returns("ok", std::move(unreadable_log));
}


// The record is stored under its peer id, which is why the clear scenario looks for it under
// "bob".
protocol::WelcomeLifecycleRecord welcome_for_bob() {
  protocol::WelcomeLifecycleRecord record;
  record.peer_id = "bob";
  record.group_id = "g";
  return record;
}

// Records ids 1 to count as seen from bob. The count has to stay below 255, since n would wrap to
// 0 at that limit and the loop would not end.
void record_seen_ids(Velkor& engine, std::uint8_t count) {
  for (std::uint8_t n = 1; n <= count; ++n) {
    engine.deduplicator().record_inbound(reliability::SeenKey::of(id_n(n), "bob"));
    engine.note_seen_id_recorded();
  }
}

// Leaves two things unsaved, a Lamport clock at 1 from the built message and one seen id, so that
// stop and release each have two flushes to make.
void start_with_one_lamport_tick_and_one_seen_id(Sweep& s) {
  ASSERT_TRUE(s.engine().start());
  ASSERT_TRUE(s.engine().build_outbound_message("bob", "x", core::MessagePriority::Low, std::nullopt, std::nullopt));
  record_seen_ids(s.engine(), 1);
}

// The two flushes of stop and release: the clock first, then the seen ids.
Expect clock_then_seen_ids(const Fault& f) {
  // The position of the store tells the flushes apart: a fault on store 1 must produce the clock's
  // line, one on store 2 the seen set's. Swapping the flushes in the engine would break this.
  return logged(f.nth == 1 ? "Failed to persist Lamport clock" : "Failed to persist deduplicator seen set");
}

std::vector<Scenario> writer_scenarios() {
  std::vector<Scenario> all;
  all.push_back(Scenario(
                    "Lamport writer", [](Sweep& s) { s.engine().persist_lamport_clock(10); },
                    [](Sweep& s) {
                      // Setup saved 10, so 74 is 64 ahead, which is far enough for this call to
                      // write.
                      s.engine().maybe_persist_lamport_clock(74);
                      return std::string("ok");
                    },
                    [](const Fault&) { return logged("Failed to persist Lamport clock"); })
                    .then([](Sweep& s, const std::optional<Fault>& f) {
                      // The saved mark may move only after the store succeeded; if it moved first,
                      // the engine would take an unsaved value for saved.
                      EXPECT_EQ(s.engine().lamport_persisted(), f ? 10U : 74U);
                      EXPECT_EQ(s.read("lamport_clock", "current"), std::string(as_text(u64_le(f ? 10 : 74))));
                      s.engine().maybe_persist_lamport_clock(75);  // the next attempt writes when it failed
                      // After a failure the mark is still 10, so 75 is 65 ahead and is written.
                      // After a success the mark is 74, only 1 behind, so nothing is written and
                      // it stays 74.
                      EXPECT_EQ(s.engine().lamport_persisted(), f ? 75U : 74U);
                    }));
  all.push_back(Scenario(
      "Nostr watermark writer", [](Sweep&) {},
      [](Sweep& s) {
        // The writer returns nothing, so the log line is the one thing that shows a failed store
        // here.
        s.engine().persist_nostr_watermark(7);
        return std::string("ok");
      },
      [](const Fault&) { return logged("Failed to persist Nostr receive watermark"); }));
  all.push_back(Scenario(
                    "Seen ids at the tick",
                    [](Sweep& s) {
                      // Starting belongs in setup: storage calls made by start() would otherwise
                      // be counted and failed as if they were the tick's.
                      ASSERT_TRUE(s.engine().start());
                      // With 32 unsaved ids the next tick writes the seen set.
                      record_seen_ids(s.engine(), 32);
                    },
                    [](Sweep& s) { return outcome(s.engine().process()); },
                    [](const Fault&) { return logged("Failed to persist deduplicator seen set"); })
                    .then([](Sweep& s, const std::optional<Fault>& f) {
                      // A failed write keeps all 32 ids counted as unsaved, and that is what makes
                      // the next process() try again and bring the count to 0.
                      EXPECT_EQ(s.engine().dedup_dirty_count(), f ? 32U : 0U);
                      ASSERT_TRUE(s.engine().process());
                      EXPECT_EQ(s.engine().dedup_dirty_count(), 0U);
                    }));
  all.push_back(Scenario(
                    "Stop", start_with_one_lamport_tick_and_one_seen_id,
                    [](Sweep& s) { return outcome(s.engine().stop()); }, clock_then_seen_ids)
                    .then([](Sweep& s, const std::optional<Fault>& f) {
                      EXPECT_EQ(s.engine().run_state(), LifecycleState::Stopped);
                      // Each flush stands alone. A fault on store 1 leaves the clock mark at 0 but
                      // still saves the seen id; a fault on store 2 leaves the mark at 1 and one
                      // id unsaved. The engine ends up stopped in both cases.
                      EXPECT_EQ(s.engine().lamport_persisted(), f && f->nth == 1 ? 0U : 1U);
                      EXPECT_EQ(s.engine().dedup_dirty_count(), f && f->nth == 2 ? 1U : 0U);
                    }));
  all.push_back(Scenario(
                    "Pause", start_with_one_lamport_tick_and_one_seen_id,
                    [](Sweep& s) { return outcome(s.engine().pause()); },
                    [](const Fault&) { return logged("Failed to persist Lamport clock"); })
                    .then([](Sweep& s, const std::optional<Fault>& f) {
                      // Pause is expected to save the clock and nothing else. If it also stored
                      // the seen set, that would be a second call, and failing it would not give
                      // the clock's log line.
                      EXPECT_EQ(s.engine().run_state(), LifecycleState::Paused);
                      EXPECT_EQ(s.engine().lamport_persisted(), f ? 0U : 1U);
                    }));
  all.push_back(Scenario(
                    "Release", start_with_one_lamport_tick_and_one_seen_id,
                    [](Sweep& s) {
                      // Here the act is the destruction of the engine. What follows must not call
                      // engine() any more, so the check looks at the inner store.
                      s.fixture().engine.reset();
                      return std::string("ok");
                    },
                    clock_then_seen_ids)
                    .then([](Sweep& s, const std::optional<Fault>& f) {
                      // One failed flush does not keep the other from being written.
                      EXPECT_EQ(s.inner->find("lamport_clock", "current") != nullptr, !f || f->nth != 1);
                      EXPECT_EQ(s.inner->find("dedup_seen_ids", "current") != nullptr, !f || f->nth != 2);
                    }));
  all.push_back(Scenario(
      "Welcome lifecycle write", [](Sweep&) {},
      [](Sweep& s) { return outcome(s.engine().persist_welcome_lifecycle(welcome_for_bob())); },
      [](const Fault& f) {
        // The caller gets the store's error wrapped in an internal error that names the peer, and
        // the sweep also checks that it is not logged a second time.
        return returns(internal(fmt::format("Failed to persist welcome lifecycle for bob: {}", f.error.display())));
      }));
  all.push_back(Scenario(
                    "Welcome lifecycle clear",
                    [](Sweep& s) { ASSERT_TRUE(s.engine().persist_welcome_lifecycle(welcome_for_bob())); },
                    [](Sweep& s) { return outcome(s.engine().clear_welcome_lifecycle("bob")); },
                    [](const Fault& f) {
                      return returns(
                          internal(fmt::format("Failed to clear welcome lifecycle for bob: {}", f.error.display())));
                    })
                    .then([](Sweep& s, const std::optional<Fault>& f) {
                      // The record is still there exactly when a fault fired, so a later clear has
                      // something to work on.
                      EXPECT_EQ(s.inner->find("welcome_lifecycles", "bob") != nullptr, f.has_value());
                    }));
  // The three void clearers for pending messages, pending decryptions and media descriptors share
  // one pattern: a record put in place first, then a failure that shows only in the log.
  all.push_back(Scenario(
      "Pending message clear", [](Sweep& s) { s.put("pending_message_entries", "m1"); },
      [](Sweep& s) {
        s.engine().clear_pending_message_record("m1");
        return std::string("ok");
      },
      [](const Fault&) { return logged("Failed to clear persisted pending message"); }));
  all.push_back(Scenario(
      "Pending decryption clear", [](Sweep& s) { s.put("pending_decrypt_entries", "m1"); },
      [](Sweep& s) {
        s.engine().clear_pending_decrypt_record("m1");
        return std::string("ok");
      },
      [](const Fault&) { return logged("Failed to clear persisted pending decryption entry"); }));
  all.push_back(Scenario(
      "Peer key package delete", [](Sweep& s) { s.put("peer_key_packages", "bob"); },
      [](Sweep& s) {
        delete_peer_key_package_record(s.engine().protocol_state_storage(), "bob");
        return std::string("ok");
      },
      [](const Fault&) { return Expect{}; }));  // ignored: the record is met again next launch
  // The caller learns only true or false, so the reason for the failure has to reach the log; both
  // are checked.
  all.push_back(Scenario(
      "Legacy pending queue clear", [](Sweep& s) { s.put("pending_messages", "bob"); },
      [](Sweep& s) {
        return std::string(clear_legacy_pending_queue(s.engine().protocol_state_storage(), "bob") ? "ok" : "false");
      },
      [](const Fault&) { return returns("false", "Failed to clear migrated legacy pending queue"); }));
  all.push_back(Scenario(
      "Media descriptor delete", [](Sweep& s) { s.put("media_descriptors", "f1"); },
      [](Sweep& s) {
        delete_media_descriptor_record(s.engine().protocol_state_storage(), "f1");
        return std::string("ok");
      },
      [](const Fault&) { return logged("Failed to delete media descriptor key"); }));
  // The act makes two kinds of call, a delete for the evicted first message and a store for the
  // second, and the operation that failed decides which log line must appear.
  all.push_back(Scenario(
                    "Parking an undecryptable message", [](Sweep& s) { s.park(1); },
                    [](Sweep& s) {
                      s.park(2);  // evicts the first
                      return std::string("ok");
                    },
                    [](const Fault& f) {
                      return logged(f.op == StorageOp::Delete ? "Failed to clear persisted pending decryption entry"
                                                              : "Failed to persist pending decryption entry");
                    })
                    .then([](Sweep& s, const std::optional<Fault>&) {
                      ASSERT_NE(s.queue.entries("bob"), nullptr);
                      EXPECT_EQ(s.queue.entries("bob")->size(), 1U);  // queued whatever the storage said
                    }));
  // The old value is stored first so that a failed write has something to damage; reading it back
  // shows that the replacement happens completely or not at all.
  all.push_back(Scenario(
                    "Write path over a stored record",
                    [](Sweep& s) { ASSERT_TRUE(s.engine().store_protocol_state("outbox", "a", as_bytes("old"))); },
                    [](Sweep& s) { return outcome(s.engine().store_protocol_state("outbox", "a", as_bytes("new"))); },
                    [](const Fault& f) { return returns("error: " + f.error.display()); })
                    .then([](Sweep& s, const std::optional<Fault>& f) {
                      EXPECT_EQ(s.read("outbox", "a"), f ? "old" : "new");  // a failed store keeps the old one readable
                    }));
  return all;
}

std::vector<Scenario> reader_scenarios() {
  std::vector<Scenario> all;
  auto read_a = [](Sweep& s) { return read_outcome(s.engine().read_protocol_state_record("outbox", "a", nullptr)); };
  // The scenarios outlive this function, so the lambda below that reuses this one captures it by
  // value; a reference would dangle once the list is returned.
  auto read_expect = [](const Fault& f) {
    // The store's error kind decides the answer: not found counts as absent, corrupted as dropped
    // with a log line, and the rest comes back as an error, unlogged.
    if (f.error.kind == StateStoreError::Kind::NotFound) return returns("absent");
    if (f.error.kind == StateStoreError::Kind::Corrupted) {
      return returns("dropped", std::string(kStoreCorrupt));
    }
    return returns("error: " + f.error.display());
  };
  all.push_back(Scenario(
                    "Read path, usable record",
                    [](Sweep& s) { ASSERT_TRUE(s.engine().store_protocol_state("outbox", "a", as_bytes("v"))); },
                    read_a, read_expect)
                    .cleanly("present"));
  all.push_back(Scenario(
                    "Read path, record sealed for another key id",
                    [](Sweep& s) {
                      ASSERT_TRUE(s.engine().store_protocol_state("outbox", "b", as_bytes("v")));
                      // Copies the sealed bytes of "b" into the slot of "a". Sealing is bound to
                      // the key id, so the record does not open there, and even the clean run
                      // reads "dropped". The key is listed as planted because the final check
                      // could not open it either.
                      s.inner->put("outbox", "a", *s.inner->find("outbox", "b"));
                    },
                    read_a,
                    [read_expect](const Fault& f) {
                      // A failed delete of the unusable record is ignored.
                      return f.op == StorageOp::Delete ? returns("dropped") : read_expect(f);
                    })
                    .cleanly("dropped")
                    .planting("a"));
  // The stored 200 wins over the 0 passed in when it can be read. With a failed load the restore
  // gives back the 0 it was handed, whatever the error kind.
  all.push_back(Scenario(
                    "Lamport clock restore", [](Sweep& s) { s.engine().persist_lamport_clock(200); },
                    [](Sweep& s) { return std::to_string(s.engine().restore_lamport_clock(0)); },
                    [](const Fault& f) {
                      Expect e = restore_load(f);
                      e.result = "0";  // the clock runs on unchanged
                      return e;
                    })
                    .cleanly("200"));
  all.push_back(Scenario(
      "Seen set restore",
      [](Sweep& s) {
        // The two ids are saved right away, so the restore has a record to load.
        record_seen_ids(s.engine(), 2);
        s.engine().persist_dedup_seen_ids();
      },
      [](Sweep& s) {
        // A new budget for each run, so that deletes spent in one run cannot change what the next
        // one is allowed to do.
        protocol::LaunchDeleteBudget pool;
        s.engine().restore_seen_ids(pool);
        return std::string("ok");
      },
      [](const Fault& f) { return restore_load(f); }));
  all.push_back(Scenario(
      "Seen set of another version",
      [](Sweep& s) {
        // The record can be read but has a version the restore does not accept, so the act makes a
        // delete after its load and both get failed in turn.
        const reliability::DedupSeenRecord record{.version = 2, .entries = {}};
        ASSERT_TRUE(s.engine().store_protocol_state("dedup_seen_ids", "current", as_bytes(record.to_json())));
      },
      [](Sweep& s) {
        protocol::LaunchDeleteBudget pool;
        s.engine().restore_seen_ids(pool);
        return std::string("ok");
      },
      // A failed delete leaves the record for the next launch, silently.
      [](const Fault& f) { return f.op == StorageOp::Load ? restore_load(f) : Expect{}; }));
  return all;
}

std::vector<Scenario> custody_scenarios() {
  std::vector<Scenario> all;
  // The deposit's caller receives the store's own error without any wrapping, and nothing is
  // logged.
  all.push_back(Scenario(
      "Custody deposit record", [](Sweep&) {},
      [](Sweep& s) { return outcome(s.engine().store_custody_record(custody_entry_n(1, 0))); },
      [](const Fault& f) { return returns("error: " + f.error.display()); }));
  // The entry must leave memory even when the delete of its record fails, and process() still
  // reports ok.
  all.push_back(Scenario(
                    "Custody expiry at the sweep",
                    [](Sweep& s) {
                      ASSERT_TRUE(s.engine().start());
                      s.fixture().clock->advance_secs(60);
                      // Dated after the clock was moved, so the entry is exactly one millisecond
                      // past its hold time when the tick looks at it.
                      s.hold(custody_entry_n(1, s.fixture().clock->now_unix_millis() - kHoldMs - 1));
                    },
                    [](Sweep& s) { return outcome(s.engine().process()); },
                    [](const Fault&) { return logged("Failed to delete a custody record"); })
                    .then([](Sweep& s, const std::optional<Fault>&) { EXPECT_TRUE(s.engine().custody().empty()); }));
  all.push_back(Scenario(
                    "Custody erase",
                    [](Sweep& s) {
                      s.hold(custody_entry_n(1, 0));
                      s.hold(custody_entry_n(2, 0));
                      // This one is in storage but not in memory, so erasing only what memory
                      // knows would miss it; the erase has to list the stored records.
                      ASSERT_TRUE(s.engine().store_custody_record(custody_entry_n(3, 0)));  // left by an earlier launch
                    },
                    [](Sweep& s) { return outcome(s.engine().erase_custody()); },
                    [](const Fault& f) {
                      // A listing that finds nothing means there is nothing to erase and counts as
                      // success. The same kind from a delete is still reported as an error.
                      if (f.op == StorageOp::List && f.error.kind == StateStoreError::Kind::NotFound) return Expect{};
                      return returns(
                          internal(fmt::format("failed to delete every custody record: {}", f.error.display())));
                    })
                    .then([](Sweep& s, const std::optional<Fault>&) { EXPECT_TRUE(s.engine().custody().empty()); }));
  all.push_back(Scenario(
                    "Custody restore",
                    [](Sweep& s) {
                      const std::int64_t now_ms = s.fixture().clock->now_unix_millis();
                      ASSERT_TRUE(s.engine().store_custody_record(custody_entry_n(1, now_ms)));
                      // One millisecond past the hold time, so the restore must delete this record
                      // instead of loading it into memory, which gives the sweep a delete to fail.
                      ASSERT_TRUE(s.engine().store_custody_record(custody_entry_n(2, now_ms - kHoldMs - 1)));
                    },
                    [](Sweep& s) {
                      protocol::LaunchDeleteBudget pool;
                      s.engine().restore_custody_records(pool);
                      return std::string("ok");
                    },
                    [](const Fault& f) {
                      // A failed listing ends the restore with a log line, a failed load affects
                      // only its own record, and a failed delete of the expired record is logged.
                      switch (f.op) {
                        case StorageOp::List:
                          return f.error.kind == StateStoreError::Kind::NotFound
                                     ? Expect{}
                                     : logged("Failed to list custody records");
                        case StorageOp::Load:
                          return restore_load(f, "Custody record could not be read; leaving it");
                        default:
                          return logged("Failed to delete a custody record");
                      }
                    })
                    .then([](Sweep& s, const std::optional<Fault>& f) {
                      // Record 1 is loaded first, so only a failed listing or a failure of load 1
                      // keeps it out. A fault on load 2 or on the delete must not touch it.
                      const bool frame_1_unread =
                          f && (f->op == StorageOp::List || (f->op == StorageOp::Load && f->nth == 1));
                      EXPECT_EQ(s.engine().custody().holds(id_n(1)), !frame_1_unread);
                      // The expired record stays out of memory under every fault, even when it
                      // could not be deleted from storage.
                      EXPECT_FALSE(s.engine().custody().holds(id_n(2)));
                    }));
  return all;
}

// Message and error text must sit in the same log record; the right line without the error, or the
// error under another line, does not count.
bool has_line_with_error(const std::vector<platform::log::Record>& records, std::string_view message,
                         std::string_view error_text) {
  return std::ranges::any_of(records, [&](const platform::log::Record& record) {
    return record.message == message &&
           std::ranges::any_of(record.fields, [&](const auto& field) { return field.value == error_text; });
  });
}

// Looks at the fields of every captured line whatever its message, so an unexpected report of the
// error is found under any wording.
bool mentions(const std::vector<platform::log::Record>& records, std::string_view error_text) {
  return std::ranges::any_of(records, [&](const platform::log::Record& record) {
    return std::ranges::any_of(record.fields, [&](const auto& field) { return field.value == error_text; });
  });
}

// Every record of a sealed category opens under the engine's key: nothing
// went to storage in the clear.
void expect_nothing_sealed_in_the_clear(Sweep& s, const Scenario& scenario, ByteView key) {
  for (const auto& [slot, value] : *s.inner->records()) {
    if (!protocol::is_sealed_category_name(slot.first) || scenario.planted.contains(slot.second)) continue;
    // The record is opened with the category and key it lies under, so one that was sealed for
    // another slot fails here just like plain text.
    EXPECT_TRUE(protocol::open_sealed_record(key, slot.first, slot.second, value).has_value())
        << slot.first << "/" << slot.second;
  }
}

// A dry run counts the act's storage calls per operation; then each single call is failed once
// with each error kind. An act with two stores and no other calls therefore runs twice per error
// kind. A scenario that gains a storage call is covered without a change here, as long as its
// expectation knows the new call.
void sweep(const Scenario& scenario) {
  SCOPED_TRACE(scenario.name);
  std::map<StorageOp, std::size_t> calls;
  {
    Sweep dry;
    scenario.setup(dry);
    // Drops the calls made by setup, so that the counts begin where the fault is armed later.
    dry.inner->calls.clear();
    EXPECT_EQ(scenario.act(dry), scenario.clean_result);
    for (const auto& call : dry.inner->calls) ++calls[call.op];
    // Without this, an act that makes no storage call would pass with nothing failed at all.
    ASSERT_FALSE(dry.inner->calls.empty()) << "the scenario makes no storage call";
    scenario.after(dry, std::nullopt);
  }
  for (StorageOp op : kOps) {
    // An operation the act did not use reads as 0 from the map and is skipped.
    for (std::size_t nth = 1; nth <= calls[op]; ++nth) {
      for (const StateStoreError& error : protocol::testing::every_state_store_error()) {
        const Fault fault{op, nth, error};
        SCOPED_TRACE(std::string(protocol::testing::op_name(op)) + " #" + std::to_string(nth) + " " + error.display());
        // Each fault gets its own engine and storage, since what one failure leaves behind would
        // change the calls of the next run.
        Sweep s;
        scenario.setup(s);
        // Copied before the act, because the release scenario destroys the engine and its key
        // while the stored records still have to be opened afterwards.
        const Bytes key(s.engine().record_key().key().begin(), s.engine().record_key().key().end());
        // Armed only after setup, so that nth counts from the act's first call just as in the dry
        // run.
        s.faults->rearm(op, nth, error);
        platform::log::ScopedCapture capture;
        const std::string result = scenario.act(s);
        // Shows that the run reached the call counted in the dry run; otherwise the checks below
        // would judge a run without any failure.
        ASSERT_TRUE(s.faults->fired());
        const Expect expected = scenario.expect(fault);
        EXPECT_EQ(result, expected.result);
        // Taken before the after step, whose retries may log lines of their own.
        const auto records = capture.sink().records();
        if (expected.log) {
          EXPECT_TRUE(has_line_with_error(records, *expected.log, error.display())) << *expected.log;
        } else {
          EXPECT_FALSE(mentions(records, error.display()));
        }
        expect_nothing_sealed_in_the_clear(s, scenario, key);
        // Comes last because it may write again, and the check for unsealed records should see the
        // storage as the failure left it.
        scenario.after(s, fault);
      }
    }
  }
}

TEST(StorageFaultSweep, WritersClearersStopPauseReleaseAndTick) {
  // A failed ASSERT inside sweep() ends that scenario only; the loop goes on with the next one.
  for (const Scenario& scenario : writer_scenarios()) sweep(scenario);
}

TEST(StorageFaultSweep, ReadPathAndRestores) {
  for (const Scenario& scenario : reader_scenarios()) sweep(scenario);
}

TEST(StorageFaultSweep, Custody) {
  for (const Scenario& scenario : custody_scenarios()) sweep(scenario);
}

}  // namespace
}  // namespace velkor::engine
