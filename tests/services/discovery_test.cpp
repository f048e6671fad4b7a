// Discovery: starting queries, answering and forwarding them, and taking
// in or relaying responses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/codec/uuid.h"
#include "services/fanout.h"

namespace velkor::services {
namespace {

using testing::field_of;
using testing::logged;
using testing::padded_to;
using testing::RegistryFixture;
using Discovered = ServiceEvent::Discovered;

// Names run from "peer-0" to "peer-(n-1)" in index order. The fan-out checks compare whole
// recipient lists, so this order is part of what they expect.
std::vector<std::string> peers(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("peer-" + std::to_string(i));
  return out;
}

// Builds the message with the same prefix and payload writer the registry uses, so tests can
// compare a forwarded query with it byte for byte. `hops` is a std::uint8_t, so a budget such as
// 256 cannot be made here and has to be written as raw JSON.
std::string query_content(std::string query_id, std::string originator, std::optional<std::string> service_id,
                          std::uint8_t hops) {
  return std::string(kDiscoveryQueryPrefix) +
         write_payload(ServiceDiscoveryQueryPayload{.query_id = std::move(query_id),
                                                    .originator = std::move(originator),
                                                    .service_id = std::move(service_id),
                                                    .remaining_hops = hops});
}

// Only the provider, the originator and the query id vary, since the accept, relay or drop
// decision turns on those. The other fields are fixed, and the expected event in
// ForThisNodeBecomesAnEvent repeats them, including the hop count of 3.
ServiceDiscoveryResponsePayload response_from(std::string provider, std::string originator,
                                              std::string query_id = "q1") {
  return {.query_id = std::move(query_id),
          .service_id = "weather",
          .version = "2.1",
          .provider_peer_id = std::move(provider),
          .capabilities = {{"units", "metric"}},
          .hop_count = 3,
          .originator = std::move(originator)};
}

std::string response_content(const ServiceDiscoveryResponsePayload& payload) {
  return std::string(kDiscoveryResponsePrefix) + write_payload(payload);
}

// Keeps both order and duplicates, so comparing the result with a list checks who is addressed,
// how often and in which sequence.
std::vector<std::string> recipients(const ServiceOutcome& outcome) {
  std::vector<std::string> out;
  for (const auto& message : outcome.outgoing) out.push_back(message.recipient);
  return out;
}

// ---- Starting a query ----

TEST(BroadcastDiscovery, WithoutPeersStillRecordsAFreshQuery) {
  // A query with no one to send it to must still get an id and be remembered. The capture is
  // opened before the broadcast because the log line is written during that call.
  RegistryFixture f;
  platform::log::ScopedCapture capture;
  const DiscoveryBroadcast broadcast = f.registry.broadcast_discovery("alice", {}, std::nullopt);
  EXPECT_TRUE(broadcast.messages.empty());
  // Both this check and the parse below are ASSERTs, as the later lines dereference `uuid` and
  // compare it with the id.
  ASSERT_EQ(broadcast.query_id.size(), 36u);
  auto uuid = platform::codec::Uuid::parse(broadcast.query_id);
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->to_string(), broadcast.query_id);  // lower-case hyphenated
  // The version is the high half of byte 6, the first digit of the third group: in
  // "5b0c7e1a-0000-4000-..." that byte is 0x40, and 0x40 >> 4 gives 4.
  EXPECT_EQ(uuid->bytes[6] >> 4, 4);                 // version 4
  EXPECT_TRUE(f.registry.is_query_seen(broadcast.query_id));
  EXPECT_EQ(field_of(capture.sink(), "Broadcast service discovery query", "peer_count"), "0");
  // The arguments are the same as in the first call, so the id cannot be derived from them alone.
  // Equal ids would make the second query look like a duplicate to every node that saw the first.
  EXPECT_NE(f.registry.broadcast_discovery("alice", {}, std::nullopt).query_id, broadcast.query_id);
}

// Checks both sides of the fan-out limit of 20: with 20 peers everyone is addressed in the given
// order, while with 21 the selection has to leave one out.
TEST(BroadcastDiscovery, ContentAndFanOut) {
  RegistryFixture f;
  const auto twenty = peers(20);
  const DiscoveryBroadcast all = f.registry.broadcast_discovery("alice", twenty, std::nullopt);
  // The broadcast's messages are wrapped in a ServiceOutcome only so that recipients() can read
  // them.
  EXPECT_EQ(recipients(ServiceOutcome{all.messages, {}}), twenty);
  for (const auto& message : all.messages) {
    // The JSON is spelled out here rather than built with query_content(), which pins the wire
    // form itself: key order, a starting budget of 10, and no "service_id" key at all when no
    // service is named.
    EXPECT_EQ(message.content,
              "__SVC_DISC_Q__{\"query_id\":\"" + all.query_id + "\",\"originator\":\"alice\",\"remaining_hops\":10}");
    EXPECT_EQ(message.priority, core::MessagePriority::Medium);
  }

  const auto twenty_one = peers(21);
  const DiscoveryBroadcast some = f.registry.broadcast_discovery("alice", twenty_one, "weather");
  // The query id is new on each run, so the chosen peers cannot be listed in the test. The
  // expectation repeats the selection with the same inputs: candidates, limit, query id, then the
  // node's own id.
  EXPECT_EQ(recipients(ServiceOutcome{some.messages, {}}),
            select_fanout_peers(twenty_one, kDiscoveryFanoutOrigin, some.query_id, "alice"));
  EXPECT_EQ(some.messages.front().content, query_content(some.query_id, "alice", "weather", 10));
}

// The registered service matches the query and the budget is still 10, so without the duplicate
// check this node would both answer and forward its own query. The empty outcome shows that
// neither happens.
TEST(BroadcastDiscovery, OwnQueryComingBackIsSkipped) {
  RegistryFixture f;
  f.registry.register_service({"weather", "1", {}});
  const DiscoveryBroadcast broadcast = f.registry.broadcast_discovery("alice", peers(2), std::nullopt);
  platform::log::ScopedCapture capture;
  auto back = f.registry.handle_discovery(broadcast.messages[0].content, "peer-1", 2, "alice", peers(2));
  // An engaged optional means the content was taken as a query, even though there is nothing to
  // do. An empty optional would mean it was not a discovery query.
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
  EXPECT_TRUE(logged(capture.sink(), "Duplicate discovery query, skipping"));
}

// ---- Handling a query ----

TEST(HandleDiscovery, OtherContentsAreNotQueries) {
  RegistryFixture f;
  EXPECT_FALSE(f.registry.handle_discovery("__SVC_DISC_Q_", "bob", 0, "alice", {}));
  EXPECT_FALSE(f.registry.handle_discovery(response_content(response_from("bob", "alice")), "bob", 0, "alice", {}));
  EXPECT_FALSE(f.registry.handle_discovery("hello", "bob", 0, "alice", {}));
}

// Follows one query through the handler. The arguments after the content are the sending
// neighbour, the hop count of the message, this node's id and its neighbours. Answers go to the
// sender "bob", although the query's originator is "olga".
TEST(HandleDiscovery, AnswersEveryServiceToTheSenderThenForwards) {
  RegistryFixture f;
  f.registry.register_service({"weather", "2", {{"units", "metric"}}});
  f.registry.register_service({"echo", "1", {}});
  const std::vector<std::string> neighbours = {"carol", "dave"};
  auto outcome =
      f.registry.handle_discovery(query_content("q1", "olga", std::nullopt, 10), "bob", 4, "alice", neighbours);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->events.empty());
  // Two registered services give two responses, and two neighbours give two forwarded copies. This
  // is an ASSERT because the lines below index up to element 3.
  ASSERT_EQ(outcome->outgoing.size(), 4u);
  // Responses first (map order), then the forwarded queries.
  EXPECT_EQ(
      outcome->outgoing[0],
      (OutboundServiceMessage{"bob",
                              R"(__SVC_DISC_R__{"query_id":"q1","service_id":"echo","version":"1",)"
                              R"("provider_peer_id":"alice","capabilities":{},"hop_count":4,"originator":"olga"})",
                              core::MessagePriority::Medium}));
  EXPECT_EQ(outcome->outgoing[1].recipient, "bob");
  // The response prefix "__SVC_DISC_R__" is 14 characters long, so substr(14) leaves just the
  // JSON.
  EXPECT_EQ(read_discovery_response(outcome->outgoing[1].content.substr(14))->service_id, "weather");
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(outcome->outgoing[i].recipient, neighbours[i - 2]);
    // Only the budget changes on the way through, from 10 to 9. Query id, originator and the
    // absent service id are passed on as received.
    EXPECT_EQ(outcome->outgoing[i].content, query_content("q1", "olga", std::nullopt, 9));
    EXPECT_EQ(outcome->outgoing[i].priority, core::MessagePriority::Medium);
  }
  EXPECT_TRUE(f.registry.is_query_seen("q1"));

  // The same query from another neighbour within the retention: nothing.
  auto again =
      f.registry.handle_discovery(query_content("q1", "olga", std::nullopt, 10), "carol", 4, "alice", neighbours);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

// The two services differ only in the case of one letter, so a match that ignored case would
// return two answers for "weather". Trailing spaces count as well.
TEST(HandleDiscovery, NamedServiceMatchesExactly) {
  RegistryFixture f;
  f.registry.register_service({"weather", "2", {}});
  f.registry.register_service({"Weather", "3", {}});
  for (const auto& [sought, matches] :
       std::vector<std::pair<std::string, std::size_t>>{{"weather", 1}, {"WEATHER", 0}, {"weather ", 0}, {"", 0}}) {
    SCOPED_TRACE(sought);
    // Each case needs its own query id, or the duplicate check would swallow every case after the
    // first. The budget of 0 and the empty neighbour list keep forwarded queries out of the count,
    // leaving answers only.
    auto outcome = f.registry.handle_discovery(query_content("q-" + sought, "olga", sought, 0), "bob", 1, "alice", {});
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->outgoing.size(), matches);
    if (matches == 1) {
      // Version "2" belongs to "weather" and "3" to "Weather", so this tells which of the two was
      // matched.
      EXPECT_EQ(read_discovery_response(outcome->outgoing[0].content.substr(14))->version, "2");
    }
  }
}

// The budget limits forwarding only, and a query that arrives with 0 is still answered. One
// service and one neighbour are set up, so outgoing[0] is the answer and outgoing[1], if present,
// is the forwarded copy.
TEST(HandleDiscovery, HopBudget) {
  RegistryFixture f;
  f.registry.register_service({"echo", "1", {}});
  const std::vector<std::string> neighbours = {"carol"};
  {
    platform::log::ScopedCapture capture;
    // The message's own hop count is 9 throughout this test and does not affect forwarding. What
    // decides is the remaining_hops carried in the payload.
    auto last =
        f.registry.handle_discovery(query_content("q0", "olga", std::nullopt, 0), "bob", 9, "alice", neighbours);
    EXPECT_EQ(recipients(*last), std::vector<std::string>{"bob"});  // answered, not forwarded
    EXPECT_TRUE(logged(capture.sink(), "Discovery query reached max hops, not forwarding"));
    EXPECT_EQ(field_of(capture.sink(), "Processed service discovery query", "forwarded_to"), "0");
    EXPECT_EQ(field_of(capture.sink(), "Processed service discovery query", "matches"), "1");
  }
  auto one = f.registry.handle_discovery(query_content("q1", "olga", std::nullopt, 1), "bob", 9, "alice", neighbours);
  ASSERT_EQ(one->outgoing.size(), 2u);
  // A budget of 1 allows one more link: the copy leaves with 0, so the next node answers it but
  // passes it no further.
  EXPECT_EQ(one->outgoing[1].content, query_content("q1", "olga", std::nullopt, 0));

  // A peer's budget is clamped to the originator's maximum before use.
  auto hostile =
      f.registry.handle_discovery(query_content("q255", "olga", std::nullopt, 255), "bob", 9, "alice", neighbours);
  ASSERT_EQ(hostile->outgoing.size(), 2u);
  // 255 is cut to 10 and then loses one for this hop, so 9 goes out, the same as for a query that
  // arrived with 10.
  EXPECT_EQ(hostile->outgoing[1].content, query_content("q255", "olga", std::nullopt, 9));
  // 11 is the smallest value above the maximum. It also ends up as 9, where a plain decrement
  // would have sent 10.
  auto eleven =
      f.registry.handle_discovery(query_content("q11", "olga", std::nullopt, 11), "bob", 9, "alice", neighbours);
  EXPECT_EQ(eleven->outgoing[1].content, query_content("q11", "olga", std::nullopt, 9));
}

TEST(HandleDiscovery, NeverForwardsToSenderOrOriginator) {
  RegistryFixture f;
  // No service is registered in this test, so anything in the outcome would have to be a forwarded
  // query.
  auto only_those = f.registry.handle_discovery(query_content("q1", "olga", std::nullopt, 5), "bob", 1, "alice",
                                                std::vector<std::string>{"bob", "olga"});
  ASSERT_TRUE(only_those);
  EXPECT_TRUE(only_those->empty());

  std::vector<std::string> neighbours = peers(8);
  // The sender goes in the middle and the originator at the end, giving ten neighbours. The result
  // must equal a selection made from the eight others alone, so the two have to be removed before
  // the peers are picked; removing them afterwards could leave fewer recipients and a different
  // choice.
  neighbours.insert(neighbours.begin() + 3, "bob");
  neighbours.push_back("olga");
  auto outcome =
      f.registry.handle_discovery(query_content("q2", "olga", std::nullopt, 5), "bob", 1, "alice", neighbours);
  EXPECT_EQ(recipients(*outcome), select_fanout_peers(peers(8), kDiscoveryFanoutForward, "q2", "alice"));
}

TEST(HandleDiscovery, BadPayloadsAreConsumed) {
  RegistryFixture f;
  f.registry.register_service({"echo", "1", {}});
  platform::log::ScopedCapture capture;
  // The three payloads are no JSON at all, an object without its originator, and a budget of 256,
  // one more than a std::uint8_t can hold.
  for (std::string_view content : {"__SVC_DISC_Q__", "__SVC_DISC_Q__{\"query_id\":\"q\"}",
                                   "__SVC_DISC_Q__{\"query_id\":\"q\",\"originator\":\"o\",\"remaining_hops\":256}"}) {
    auto outcome = f.registry.handle_discovery(content, "bob", 0, "alice", {});
    ASSERT_TRUE(outcome) << content;
    EXPECT_TRUE(outcome->empty()) << content;
  }
  EXPECT_TRUE(logged(capture.sink(), "Failed to parse service discovery query payload"));
  // A rejected payload must not use up its query id. If "q" were recorded here, a later
  // well-formed query with that id would be dropped as a duplicate.
  EXPECT_FALSE(f.registry.is_query_seen("q"));
}

TEST(HandleDiscovery, PayloadSizeLimit) {
  RegistryFixture f;
  f.registry.register_service({"echo", "1", {}});
  const std::string base = write_payload(ServiceDiscoveryQueryPayload{.query_id = "q", .originator = "o"});
  const std::string exact = padded_to(base, kMaxPayloadBytes);
  // Pins the limit to a literal number, so changing the constant fails here, and also confirms
  // that padded_to() hit the exact size.
  ASSERT_EQ(exact.size(), 131072u);
  // The limit applies to the payload without its prefix: the whole content is 14 bytes longer than
  // the limit and is still accepted. The added "pad" member is ignored by the reader.
  auto read = f.registry.handle_discovery(std::string(kDiscoveryQueryPrefix) + exact, "bob", 0, "alice", {});
  EXPECT_EQ(read->outgoing.size(), 1u);

  platform::log::ScopedCapture capture;
  // Uses a new id, so that the last check, that "q2" was never recorded, can only refer to the
  // oversized message.
  const std::string over =
      padded_to(write_payload(ServiceDiscoveryQueryPayload{.query_id = "q2", .originator = "o"}), kMaxPayloadBytes + 1);
  auto dropped = f.registry.handle_discovery(std::string(kDiscoveryQueryPrefix) + over, "bob", 0, "alice", {});
  EXPECT_TRUE(dropped->empty());
  EXPECT_EQ(field_of(capture.sink(), "Discovery query payload too large, dropping", "size"), "131073");
  EXPECT_FALSE(f.registry.is_query_seen("q2"));
}

// ---- Responses ----

TEST(DiscoveryResponse, ForThisNodeBecomesAnEvent) {
  RegistryFixture f;
  for (const std::string originator : {"alice", ""}) {
    SCOPED_TRACE(originator);
    const ServiceOutcome outcome =
        f.registry.handle_discovery_response(response_content(response_from("bob", originator)), "bob", "alice");
    EXPECT_TRUE(outcome.outgoing.empty());
    ASSERT_EQ(outcome.events.size(), 1u);
    EXPECT_EQ(outcome.events[0], (ServiceEvent{Discovered{.query_id = "q1",
                                                          .service_id = "weather",
                                                          .version = "2.1",
                                                          .provider = "bob",
                                                          .capabilities = {{"units", "metric"}},
                                                          .hop_count = 3}}));
  }
}

TEST(DiscoveryResponse, ProviderMustBeTheSenderUnlessRelayedForOurQuery) {
  RegistryFixture f;
  platform::log::ScopedCapture capture;
  // Nobody may name another node as provider for a query this node did not
  // start, nor with an empty originator.
  for (const std::string originator : {"alice", ""}) {
    // "mallory" sends a response that names "bob" as provider. This registry never started "q1",
    // so being named as originator is not enough to accept it.
    EXPECT_TRUE(
        f.registry.handle_discovery_response(response_content(response_from("bob", originator)), "mallory", "alice")
            .empty());
  }
  EXPECT_EQ(field_of(capture.sink(), "Discovery response not sent by its provider, dropping", "provider"), "bob");

  // A response relayed to us for a query we started is accepted as relayed.
  const DiscoveryBroadcast broadcast = f.registry.broadcast_discovery("alice", peers(1), std::nullopt);
  // Starting the query recorded its id, which is what lets "bob" hand over an answer from "carol".
  // The event must name the payload's provider, not the node that delivered it.
  const ServiceOutcome relayed = f.registry.handle_discovery_response(
      response_content(response_from("carol", "alice", broadcast.query_id)), "bob", "alice");
  ASSERT_EQ(relayed.events.size(), 1u);
  EXPECT_EQ(std::get<Discovered>(relayed.events[0].kind).provider, "carol");
}

TEST(DiscoveryResponse, RelayedOnlyForQueriesForwardedHere) {
  RegistryFixture f;
  const std::string content = response_content(response_from("carol", "olga"));
  platform::log::ScopedCapture capture;

  // Never saw the query: dropped.
  EXPECT_TRUE(f.registry.handle_discovery_response(content, "carol", "alice").empty());
  EXPECT_TRUE(logged(capture.sink(), "Discovery response for a query not forwarded here, dropping"));

  // Saw it with no hops left, so it went nowhere from here: dropped.
  f.registry.handle_discovery(query_content("q1", "olga", std::nullopt, 0), "olga", 1, "alice", peers(3));
  EXPECT_TRUE(f.registry.handle_discovery_response(content, "carol", "alice").empty());

  // Forwarded it: relayed byte for byte to the originator.
  f.registry.handle_discovery(query_content("q2", "olga", std::nullopt, 3), "olga", 1, "alice",
                              std::vector<std::string>{"carol"});
  const std::string for_q2 = response_content(response_from("carol", "olga", "q2"));
  const ServiceOutcome relayed = f.registry.handle_discovery_response(for_q2, "carol", "alice");
  EXPECT_TRUE(relayed.events.empty());
  EXPECT_EQ(relayed.outgoing, (std::vector<OutboundServiceMessage>{{"olga", for_q2, core::MessagePriority::Medium}}));

  // ... but not toward another originator, nor when a third node names the
  // provider.
  EXPECT_TRUE(
      f.registry.handle_discovery_response(response_content(response_from("carol", "victim", "q2")), "carol", "alice")
          .empty());
  EXPECT_TRUE(f.registry.handle_discovery_response(for_q2, "mallory", "alice").empty());

  // Forgotten with the query after the retention.
  f.clock->advance_secs(kSeenQueryRetentionSecs);
  f.registry.prune_seen_queries();
  EXPECT_TRUE(f.registry.handle_discovery_response(for_q2, "carol", "alice").empty());
}

TEST(DiscoveryResponse, BadPayloadsAndSizeLimit) {
  RegistryFixture f;
  platform::log::ScopedCapture capture;
  // Unlike the query handler, this one returns a plain outcome, so a payload that cannot be read
  // shows up as an empty outcome and a log line.
  EXPECT_TRUE(f.registry.handle_discovery_response("__SVC_DISC_R__", "bob", "alice").empty());
  EXPECT_TRUE(f.registry.handle_discovery_response("__SVC_DISC_R__{\"query_id\":\"q\"}", "bob", "alice").empty());
  EXPECT_TRUE(logged(capture.sink(), "Failed to parse service discovery response payload"));

  const std::string exact = padded_to(write_payload(response_from("bob", "alice")), kMaxPayloadBytes);
  // At exactly the limit the padded response is still read and raised as an event; one byte more
  // is dropped, and the logged size again leaves out the prefix.
  EXPECT_EQ(
      f.registry.handle_discovery_response(std::string(kDiscoveryResponsePrefix) + exact, "bob", "alice").events.size(),
      1u);
  const std::string over = padded_to(write_payload(response_from("bob", "alice")), kMaxPayloadBytes + 1);
  EXPECT_TRUE(
      f.registry.handle_discovery_response(std::string(kDiscoveryResponsePrefix) + over, "bob", "alice").empty());
  EXPECT_EQ(field_of(capture.sink(), "Discovery response payload too large, dropping", "size"), "131073");
}

}  // namespace
}  // namespace velkor::services
