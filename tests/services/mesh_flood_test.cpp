// Several registries joined by an in-memory mesh through the engine port:
// discovery floods a line and a ring, responses find their way back to the
// originator, and calls reach a provider several links away.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "services/engine_port.h"

namespace velkor::services {
namespace {

class Mesh;

// One node: its registry, its direct neighbours (its known peers) and what
// it sent and raised.
struct Node final : ServiceEnginePort {
  Node(Mesh& mesh, std::string id, std::shared_ptr<const platform::time::Clock> clock)
      : mesh(mesh), id(std::move(id)), registry(std::move(clock)) {}

  bool send_service_message(const OutboundServiceMessage& message) override;
  void raise_service_event(const ServiceEvent& event) override { events.push_back(event); }

  std::size_t sent_with_prefix(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& message : sent) n += message.content.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Discovery responses this node wrote as the provider (relays excluded).
  std::size_t answers() const {
    std::size_t n = 0;
    for (const auto& message : sent) {
      if (auto payload = payload_after(message.content, kDiscoveryResponsePrefix)) {
        n += read_discovery_response(*payload)->provider_peer_id == id ? 1 : 0;
      }
    }
    return n;
  }
  std::size_t relays() const { return sent_with_prefix(kDiscoveryResponsePrefix) - answers(); }
  std::vector<std::string> discovered_providers() const {
    std::vector<std::string> out;
    for (const auto& event : events) {
      if (const auto* d = std::get_if<ServiceEvent::Discovered>(&event.kind)) out.push_back(d->provider);
    }
    return out;
  }

  Mesh& mesh;
  std::string id;
  ServiceRegistry registry;
  std::vector<std::string> neighbours;
  std::vector<OutboundServiceMessage> sent;
  std::vector<ServiceEvent> events;
};

// Delivers messages by recipient id, first sent first delivered, as the
// engine's routing would; each delivery is one new message (hop count 0).
class Mesh {
 public:
  Node& add(const std::string& id) {
    auto node = std::make_unique<Node>(*this, id, clock_);
    Node& ref = *node;
    nodes_.emplace(id, std::move(node));
    return ref;
  }
  void link(const std::string& a, const std::string& b) {
    node(a).neighbours.push_back(b);
    node(b).neighbours.push_back(a);
  }
  Node& node(const std::string& id) { return *nodes_.at(id); }

  bool enqueue(const std::string& sender, const OutboundServiceMessage& message) {
    if (!nodes_.contains(message.recipient)) return false;
    in_flight_.push_back({sender, message.recipient, message.content});
    return true;
  }
  void run() {
    for (std::size_t steps = 0; !in_flight_.empty(); ++steps) {
      ASSERT_LT(steps, 1000u) << "the flood does not settle";
      const InFlight message = std::move(in_flight_.front());
      in_flight_.pop_front();
      Node& to = node(message.recipient);
      dispatch_service_message(to.registry, to, message.content, message.sender, 0, to.id, to.neighbours);
    }
  }

 private:
  struct InFlight {
    std::string sender;
    std::string recipient;
    std::string content;
  };
  std::shared_ptr<platform::time::ManualClock> clock_ = std::make_shared<platform::time::ManualClock>();
  std::map<std::string, std::unique_ptr<Node>> nodes_;
  std::deque<InFlight> in_flight_;
};

bool Node::send_service_message(const OutboundServiceMessage& message) {
  sent.push_back(message);
  return mesh.enqueue(id, message);
}

// O is the originator; A, B and C each offer one service.
void build(Mesh& mesh, const std::vector<std::pair<std::string, std::string>>& links) {
  mesh.add("O");
  for (const std::string id : {"A", "B", "C"}) {
    mesh.add(id).registry.register_service({"svc-" + id, "1." + id, {{"node", id}}});
  }
  for (const auto& [a, b] : links) mesh.link(a, b);
}

std::string discover(Mesh& mesh, std::optional<std::string_view> service_id = std::nullopt) {
  Node& origin = mesh.node("O");
  std::string query_id = discover_services(origin.registry, origin, "O", origin.neighbours, service_id);
  mesh.run();
  return query_id;
}

void expect_each_answers_and_forwards_once(Mesh& mesh, const std::map<std::string, std::size_t>& forwarded) {
  for (const std::string id : {"A", "B", "C"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(mesh.node(id).answers(), 1u);
    EXPECT_EQ(mesh.node(id).sent_with_prefix(kDiscoveryQueryPrefix), forwarded.at(id));
  }
}

TEST(MeshFlood, LineOfFour) {
  Mesh mesh;
  build(mesh, {{"O", "A"}, {"A", "B"}, {"B", "C"}});
  const std::string query_id = discover(mesh);

  // C ends the line: it has nobody left to forward to.
  expect_each_answers_and_forwards_once(mesh, {{"A", 1}, {"B", 1}, {"C", 0}});
  // B's and C's answers reach O through the node that handed them the query.
  EXPECT_EQ(mesh.node("A").relays(), 1u);
  EXPECT_EQ(mesh.node("B").relays(), 1u);
  EXPECT_EQ(mesh.node("C").relays(), 0u);

  Node& origin = mesh.node("O");
  EXPECT_EQ(origin.discovered_providers(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(origin.events.back(), (ServiceEvent{ServiceEvent::Discovered{.query_id = query_id,
                                                                         .service_id = "svc-C",
                                                                         .version = "1.C",
                                                                         .provider = "C",
                                                                         .capabilities = {{"node", "C"}},
                                                                         .hop_count = 0}}));
  for (const std::string id : {"A", "B", "C"}) EXPECT_TRUE(mesh.node(id).events.empty()) << id;

  // A query naming one service is answered by that service alone.
  origin.events.clear();
  discover(mesh, "svc-B");
  EXPECT_EQ(origin.discovered_providers(), std::vector<std::string>{"B"});
}

TEST(MeshFlood, RingOfFour) {
  Mesh mesh;
  build(mesh, {{"O", "A"}, {"A", "B"}, {"B", "C"}, {"C", "O"}});
  platform::log::ScopedCapture capture;
  discover(mesh);

  // B hears the query from both sides and C hears it back from B: the later
  // copies are skipped.
  expect_each_answers_and_forwards_once(mesh, {{"A", 1}, {"B", 1}, {"C", 1}});
  std::size_t duplicates = 0;
  for (const auto& record : capture.sink().records()) {
    duplicates += record.message == "Duplicate discovery query, skipping" ? 1 : 0;
  }
  EXPECT_EQ(duplicates, 2u);

  std::vector<std::string> providers = mesh.node("O").discovered_providers();
  std::sort(providers.begin(), providers.end());
  EXPECT_EQ(providers, (std::vector<std::string>{"A", "B", "C"}));
}

TEST(MeshFlood, CallsReachAProviderAcrossTheMesh) {
  Mesh mesh;
  build(mesh, {{"O", "A"}, {"A", "B"}, {"B", "C"}});
  Node& origin = mesh.node("O");
  Node& provider = mesh.node("C");

  auto request = origin.registry.send_request("C", "svc-C", "lookup", "k=1");
  ASSERT_TRUE(request);
  ASSERT_TRUE(origin.send_service_message(request->message));
  mesh.run();
  ASSERT_EQ(provider.events.size(), 1u);
  const auto& received = std::get<ServiceEvent::RequestReceived>(provider.events[0].kind);
  EXPECT_EQ(received.sender, "O");
  EXPECT_EQ(received.request_id, request->request_id);

  auto answer = provider.registry.send_response(received.request_id, received.sender, received.service_id, "ok", "v=2");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(provider.send_service_message(*answer));
  mesh.run();
  EXPECT_EQ(
      origin.events,
      (std::vector<ServiceEvent>{{ServiceEvent::ResponseReceived{
          .request_id = request->request_id, .service_id = "svc-C", .status = "ok", .body = "v=2", .sender = "C"}}}));

  // A service the provider does not offer is answered by its engine.
  auto missing = origin.registry.send_request("B", "svc-C", "lookup", "");
  ASSERT_TRUE(origin.send_service_message(missing->message));
  mesh.run();
  const auto& not_found = std::get<ServiceEvent::ResponseReceived>(origin.events.back().kind);
  EXPECT_EQ(not_found.request_id, missing->request_id);
  EXPECT_EQ(not_found.status, "not_found");
  EXPECT_EQ(not_found.sender, "B");
  EXPECT_TRUE(mesh.node("B").events.empty());
}

}  // namespace
}  // namespace velkor::services
