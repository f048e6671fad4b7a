// Delivery of events to listeners and the telemetry sink, the poisoned
// shared-state lock, and the telemetry copy of every kind.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "golden_events.h"
#include "platform/log/log.h"
#include "protocol/pseudonymize.h"
#include "protocol/shared_state.h"

namespace velkor::protocol {
namespace {

using E = ProtocolEvent;
namespace log = platform::log;

// Stands in for the host's sink and keeps a copy of each event it is given. The tests change its
// two switches while it is installed, to make it throw or to choose the kind it filters out.
class RecordingSink final : public TelemetrySink {
 public:
  void record(TelemetryRecord record) override {
    // Thrown before the event is stored, so a failed record leaves no trace in the list.
    if (throw_on_record) throw std::runtime_error("sink exploded");
    records.push_back(*record.event());
  }
  // Returning true keeps the event out of the sink.
  bool filter(const ProtocolEvent& event) override { return event.kind() == refused; }

  std::vector<ProtocolEvent> records;
  E::Kind refused = E::Kind::DataDocUnsyncable;
  bool throw_on_record = false;
};

struct Telemetry {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Shared with the installed dispatch, so a test can turn telemetry off and on without installing
  // it again.
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);

  // Each call builds a new dispatch around the same sink, switch and salt. A test may therefore
  // call it a second time just to learn the salt in use.
  std::shared_ptr<const TelemetryDispatch> dispatch(bool pseudonymize) const {
    InstallSalt salt{};
    for (std::uint8_t i = 0; i < 16; ++i) salt[i] = i;
    return std::make_shared<TelemetryDispatch>(TelemetryDispatch{sink, enabled, {pseudonymize, salt}, {}});
  }
};

// Leaves the lock poisoned: the exception unwinds the guard while it still holds the lock. The
// guard has to live inside the try block, so that it is destroyed by the exception and not by a
// normal return.
void poison(SharedStateLock& lock) {
  try {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

// An event nobody wants is normal, so it must not be logged either.
TEST(EventDelivery, NoListenersAndNoTelemetryDropsTheEvent) {
  log::ScopedCapture capture;
  SharedStateLock lock;
  lock.emit_event(E::NeighborLost{"p"});
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(EventDelivery, EachListenerGetsItsOwnCopyInRegistrationOrder) {
  SharedStateLock lock;
  std::vector<std::string> order;
  lock.add_listener([&order](ProtocolEvent event) {
    // Changes the event it received; the second listener must still see "p", which shows that the
    // two do not share one object.
    event.get_if<E::NeighborLost>()->peer_id = "changed by the first";
    order.push_back("first");
  });
  lock.add_listener([&order](ProtocolEvent event) {
    EXPECT_EQ(event.get_if<E::NeighborLost>()->peer_id, "p");
    order.push_back("second");
  });
  lock.emit_event(E::NeighborLost{"p"});
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

// One record for one failed call, with the exception's text and a description of the event. The
// later listener still gets the event unchanged.
TEST(EventDelivery, AThrowingListenerIsLoggedOnceAndSkipped) {
  log::ScopedCapture capture;
  SharedStateLock lock;
  int first_calls = 0;
  std::vector<ProtocolEvent> second;
  lock.add_listener([&first_calls](ProtocolEvent) {
    ++first_calls;
    throw std::runtime_error("host handler failed");
  });
  lock.add_listener([&second](ProtocolEvent event) { second.push_back(std::move(event)); });
  // Kept in a variable so that the delivered copy and the logged text can be compared with the
  // original.
  ProtocolEvent event = E::MessageSent{"id", "alice", "bob", "hello"};
  lock.emit_event(event);

  ASSERT_EQ(second.size(), 1U);
  EXPECT_EQ(second[0], event);
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "velkor::protocol::types");
  EXPECT_EQ(records[0].message, "EventCallback panicked; continuing. Handlers must not panic — see Velkor::on_event.");
  ASSERT_EQ(records[0].fields.size(), 2U);
  EXPECT_EQ(records[0].fields[0].name, "message");
  EXPECT_EQ(records[0].fields[0].value, "host handler failed");
  EXPECT_EQ(records[0].fields[1].name, "event");
  EXPECT_EQ(records[0].fields[1].value, event.diagnostic_text());
  // The message text must not reach the log, even when a handler fails on that very message.
  EXPECT_EQ(records[0].fields[1].value.find("hello"), std::string::npos);

  // The failing listener stays registered and sees the next event.
  lock.emit_event(E::NeighborLost{"p"});
  // A throw does not unregister the listener, so it is called, and fails, once for each event.
  EXPECT_EQ(first_calls, 2);
  EXPECT_EQ(second.size(), 2U);
}

// Events are dropped, not delivered from state that may be half changed. Only the first drop
// warns, so two events give one record, and it names the first event's kind.
TEST(EventDelivery, APoisonedLockDropsEventsAndWarnsOncePerEngine) {
  log::ScopedCapture capture;
  SharedStateLock lock;
  int calls = 0;
  lock.add_listener([&calls](ProtocolEvent) { ++calls; });
  poison(lock);

  lock.emit_event(E::NeighborLost{"p"});
  lock.emit_event(E::UserBlocked{"u"});
  EXPECT_EQ(calls, 0);
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "velkor::protocol");
  EXPECT_EQ(records[0].fields.at(0).value, "protocol.neighbor.lost");

  // Another engine warns for itself.
  SharedStateLock other;
  // The once-only mark belongs to each lock. The second one warns for itself, which brings the
  // records to two.
  poison(other);
  other.emit_event(E::NeighborLost{"p"});
  EXPECT_EQ(capture.sink().records().size(), 2U);
}

TEST(EventDelivery, APoisonedLockFailsStrictUsersAndRegistrations) {
  log::ScopedCapture capture;
  SharedStateLock lock;
  poison(lock);
  // The strict form returns an error in place of a guard, so nothing is held afterwards and the
  // calls below can try the lock again.
  auto strict = lock.lock();
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error(), ProtocolError::internal("Shared state mutex poisoned"));
  EXPECT_EQ(strict.error().reason_code(), "transport_send_failed");

  // Registration has no result to return, so the error record is the only sign that the listener
  // was not added.
  lock.add_listener([](ProtocolEvent) {});
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, "Failed to lock shared state in on_event");

  // The recovering form goes on with the state and names its caller.
  auto recovered = lock.lock_or_recover();
  // Empty because the registration above failed; the recovering form hands out the state as it was
  // left.
  EXPECT_TRUE(recovered->listeners.empty());
  records = capture.sink().records();
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[1].target, "velkor_core::sync");
  // The warning carries the place of the call, here this test's own file.
  EXPECT_NE(records[1].fields.at(0).value.find("event_delivery_test.cpp"), std::string::npos);
}

TEST(EventTelemetry, KeyMaterialReachesTheHostButNotTheSink) {
  SharedStateLock lock;
  Telemetry telemetry;
  std::vector<ProtocolEvent> host;
  lock.add_listener([&host](ProtocolEvent event) { host.push_back(std::move(event)); });
  // The temporary guard is released at the end of this statement. Keeping it in a variable would
  // still hold the lock when the event is emitted.
  lock.lock().value()->telemetry = telemetry.dispatch(false);

  lock.emit_event(E::MessageReceived{.sender = "alice", .media_metadata = test_data::golden_media()});
  ASSERT_EQ(host.size(), 1U);
  ASSERT_EQ(telemetry.sink->records.size(), 1U);
  const auto& host_media = host[0].get_if<E::MessageReceived>()->media_metadata;
  const auto& sink_event = *telemetry.sink->records[0].get_if<E::MessageReceived>();
  EXPECT_EQ(host_media->encryption_key, "k");
  EXPECT_EQ(host_media->iv, "v");
  // Removed even though pseudonyms are off here: stripping media keys does not depend on that
  // setting. The file name and the sender pass through unchanged.
  EXPECT_FALSE(sink_event.media_metadata->encryption_key.has_value());
  EXPECT_FALSE(sink_event.media_metadata->iv.has_value());
  EXPECT_EQ(sink_event.media_metadata->file_name, "a.png");
  EXPECT_EQ(sink_event.sender, "alice");
}

TEST(EventTelemetry, PseudonymsReplaceIdentifiersInTheSinkCopyOnly) {
  SharedStateLock lock;
  Telemetry telemetry;
  std::vector<ProtocolEvent> host;
  lock.add_listener([&host](ProtocolEvent event) { host.push_back(std::move(event)); });
  lock.lock().value()->telemetry = telemetry.dispatch(true);

  // Identifiers inside a list must be replaced in every element, so two groups are sent and both
  // are checked.
  lock.emit_event(E::UserGroups{{{"grp-1", "Friends", "t0"}, {"grp-2", "Work", "t1"}}});
  lock.emit_event(E::MessageSent{"id", "alice", "bob", "hello"});

  ASSERT_EQ(telemetry.sink->records.size(), 2U);
  const auto& groups = telemetry.sink->records[0].get_if<E::UserGroups>()->groups;
  const InstallSalt salt = telemetry.dispatch(true)->pseudonyms.salt;
  EXPECT_EQ(groups[0].group_id, pseudonymize_id(salt, "grp-1"));
  EXPECT_EQ(groups[1].group_id, pseudonymize_id(salt, "grp-2"));
  EXPECT_EQ(groups[0].name, "Friends");
  EXPECT_EQ(groups[1].created_at, "t1");
  EXPECT_EQ(host[0].get_if<E::UserGroups>()->groups[0].group_id, "grp-1");

  const auto& sent = *telemetry.sink->records[1].get_if<E::MessageSent>();
  // The same value as for "alice" in the Pseudonymize test below, which uses the same salt. A
  // fixed text also catches a change in the hashing that comparing against pseudonymize_id would
  // miss.
  EXPECT_EQ(sent.sender, "4bae77313a70b8732fd7144d646a5cf8");
  EXPECT_EQ(sent.recipient, pseudonymize_id(salt, "bob"));
  // Only the identifiers of people and groups are replaced; message ids and content stay as they
  // are.
  EXPECT_EQ(sent.message_id, "id");
  EXPECT_EQ(sent.content, "hello");
  EXPECT_FALSE(sent.forward_info.has_value());
}

TEST(EventTelemetry, DisabledOrFilteredDispatchRecordsNothing) {
  SharedStateLock lock;
  Telemetry telemetry;
  lock.lock().value()->telemetry = telemetry.dispatch(true);
  telemetry.enabled->store(false);
  lock.emit_event(E::NeighborLost{"p"});
  telemetry.enabled->store(true);
  // The kind that RecordingSink filters by default, so this event is held back although telemetry
  // is on again.
  lock.emit_event(E::DataDocUnsyncable{"s", "d"});
  EXPECT_TRUE(telemetry.sink->records.empty());
  // Shows that the empty list above came from the switch and the filter, not from a dispatch that
  // never worked.
  lock.emit_event(E::NeighborLost{"p"});
  EXPECT_EQ(telemetry.sink->records.size(), 1U);
}

TEST(EventTelemetry, AThrowingSinkLosesThatRecordOnly) {
  log::ScopedCapture capture;
  SharedStateLock lock;
  Telemetry telemetry;
  int host_calls = 0;
  lock.add_listener([&host_calls](ProtocolEvent) { ++host_calls; });
  lock.lock().value()->telemetry = telemetry.dispatch(false);
  telemetry.sink->throw_on_record = true;
  lock.emit_event(E::NeighborLost{"p"});

  // A failing sink must not cost the host its own delivery of the event.
  EXPECT_EQ(host_calls, 1);
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].target, "velkor::telemetry::dispatch");
  EXPECT_EQ(records[0].message,
            "TelemetrySink panicked; record dropped. Sinks must not panic — see the TelemetrySink docstring.");
  EXPECT_EQ(records[0].fields.at(0).name, "telemetry_record");
  EXPECT_EQ(records[0].fields.at(0).value, "protocol.neighbor.lost");
  EXPECT_EQ(records[0].fields.at(1).value, "sink exploded");

  telemetry.sink->throw_on_record = false;
  lock.emit_event(E::NeighborLost{"p"});
  EXPECT_EQ(telemetry.sink->records.size(), 1U);
  // The sink's exception must not poison the lock, or every later event would be dropped.
  EXPECT_TRUE(lock.lock().has_value());
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, as an empty one is found at every
// position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The whole pseudonymisation table: in the telemetry copy of every kind,
// exactly the identifier members change and media keys disappear.
TEST(EventTelemetry, EveryKindChangesExactlyItsIdentifierMembers) {
  PseudonymSettings settings{true, {}};
  for (auto& golden : test_data::golden_events()) {
    SCOPED_TRACE(std::string(golden.event.kind_name()));
    std::string expected = replace_all(golden.json, R"(,"encryption_key":"k","iv":"v")", "");
    for (const std::string& id : test_data::golden_identities()) {
      // The quotes are part of the search, so an identifier is replaced only where it is a whole
      // JSON string and not where it is part of a longer text.
      expected = replace_all(expected, "\"" + id + "\"", "\"" + pseudonymize_id(settings.salt, id) + "\"");
    }
    // The preparation changes its argument in place, so each of the two settings starts from a
    // fresh copy of the golden event.
    ProtocolEvent copy = golden.event;
    prepare_telemetry_copy(copy, settings);
    EXPECT_EQ(copy.to_json(), expected);

    ProtocolEvent plain = golden.event;
    // With default settings the identifiers stay, and the media keys are still removed.
    prepare_telemetry_copy(plain, PseudonymSettings{});
    EXPECT_EQ(plain.to_json(), replace_all(golden.json, R"(,"encryption_key":"k","iv":"v")", ""));
  }
}

TEST(Pseudonymize, SaltedTruncatedSha256InLowerCaseHex) {
  InstallSalt salt{};
  // An empty id is hashed like any other. The result has 32 hex digits, which is 16 of the 32
  // bytes of a SHA-256 digest.
  EXPECT_EQ(pseudonymize_id(salt, ""), "374708fff7719dd5979ec875d56cd228");
  for (std::uint8_t i = 0; i < 16; ++i) salt[i] = i;
  EXPECT_EQ(pseudonymize_id(salt, "alice"), "4bae77313a70b8732fd7144d646a5cf8");
  std::string id = "alice";
  // The flag alone decides: the same id and salt leave the text untouched here and replace it in
  // the next call.
  pseudonymize_in_place(id, {false, salt});
  EXPECT_EQ(id, "alice");
  pseudonymize_in_place(id, {true, salt});
  EXPECT_EQ(id, "4bae77313a70b8732fd7144d646a5cf8");
}

}  // namespace
}  // namespace velkor::protocol
