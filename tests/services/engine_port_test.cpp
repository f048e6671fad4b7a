// The engine steps on the port: sends before events, the neighbour list
// given to the handler, and the count of failed discovery sends.
#include "services/engine_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"

namespace velkor::services {
namespace {

using testing::field_of;
using testing::logged;
using testing::RegistryFixture;

// Records the order of calls; fails the sends whose recipients are listed.
struct RecordingPort final : ServiceEnginePort {
  // Recipients whose sends report failure. Such sends are still entered in `calls`, so a test sees
  // each attempt and not just the successes.
  std::vector<std::string> failing;
  std::vector<std::string> calls;

  bool send_service_message(const OutboundServiceMessage& message) override {
    calls.push_back("send " + message.recipient);
    return std::find(failing.begin(), failing.end(), message.recipient) == failing.end();
  }
  // std::get throws if the event is of another kind, so this port suits only tests that raise
  // RequestReceived events. The request id tells the events apart in `calls`.
  void raise_service_event(const ServiceEvent& event) override {
    calls.push_back("raise " + std::get<ServiceEvent::RequestReceived>(event.kind).request_id);
  }
};

ServiceEvent request_event(std::string id) {
  return {ServiceEvent::RequestReceived{
      .request_id = std::move(id), .service_id = "s", .method = "m", .body = "", .sender = "x"}};
}

// The send to "a" fails, yet "b" is still sent to and both events are still raised: a failed send
// neither stops the delivery nor holds back events.
TEST(DeliverOutcome, SendsEverythingThenRaisesEverything) {
  RecordingPort port;
  port.failing = {"a"};
  deliver_outcome(ServiceOutcome{.outgoing = {{"a", "1", std::nullopt}, {"b", "2", std::nullopt}},
                                 .events = {request_event("r1"), request_event("r2")}},
                  port);
  EXPECT_EQ(port.calls, (std::vector<std::string>{"send a", "send b", "raise r1", "raise r2"}));
}

TEST(DispatchServiceMessage, NeighboursLeaveOutTheSender) {
  RegistryFixture f;
  RecordingPort port;
  const std::vector<std::string> known = {"bob", "carol", "dave"};
  // The payload leaves out remaining_hops, and the query is forwarded all the same, so the default
  // budget is above zero. With no service registered, the recorded calls can only be forwarded
  // queries.
  dispatch_service_message(f.registry, port, R"(__SVC_DISC_Q__{"query_id":"q","originator":"olga"})", "bob", 0, "alice",
                           known);
  EXPECT_EQ(port.calls, (std::vector<std::string>{"send carol", "send dave"}));
}

TEST(DispatchServiceMessage, UnknownServicePrefixIsConsumedWithAWarning) {
  RegistryFixture f;
  RecordingPort port;
  platform::log::ScopedCapture capture;
  // The content has the form of a service message but fits no known kind. It must reach neither
  // the port nor an event.
  dispatch_service_message(f.registry, port, "__SVC_PING__{}", "bob", 0, "alice", {});
  EXPECT_TRUE(port.calls.empty());
  EXPECT_EQ(field_of(capture.sink(), "Received unknown service message prefix, consuming", "sender"), "bob");
}

TEST(DiscoverServices, CountsFailedSendsAgainstTheKnownPeers) {
  RegistryFixture f;
  std::vector<std::string> known;
  for (int i = 0; i < 25; ++i) known.push_back("p" + std::to_string(i));
  RecordingPort port;
  // Every known peer fails. Only 20 of the 25 are picked, so 20 failures are reported, while
  // "total" counts the known peers and not the attempts.
  port.failing = known;
  platform::log::ScopedCapture capture;
  const std::string query_id = discover_services(f.registry, port, "alice", known, "weather");
  EXPECT_EQ(port.calls.size(), kDiscoveryFanoutOrigin);
  // The query stays recorded even though no send succeeded.
  EXPECT_TRUE(f.registry.is_query_seen(query_id));
  EXPECT_EQ(field_of(capture.sink(), "Some discovery broadcasts failed to send", "failures"), "20");
  EXPECT_EQ(field_of(capture.sink(), "Some discovery broadcasts failed to send", "total"), "25");

  // Without this, the warning from the first run would still be in the sink and the check below
  // would fail.
  capture.sink().clear();
  RecordingPort working;
  discover_services(f.registry, working, "alice", known, std::nullopt);
  EXPECT_FALSE(logged(capture.sink(), "Some discovery broadcasts failed to send"));
}

}  // namespace
}  // namespace velkor::services
