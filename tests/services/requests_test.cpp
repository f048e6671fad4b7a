// Requests and responses: building calls and answers, and handling the
// received ones through the prefix routing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fixtures.h"

namespace velkor::services {
namespace {

using testing::field_of;
using testing::logged;
using testing::padded_to;
using testing::RegistryFixture;

// Builds the content as it arrives on the wire, always with request id "r1". It goes straight to
// the writer and not through send_request, so the tests can deliver methods and bodies that
// send_request would refuse.
std::string request_content(std::string_view service_id, std::string method, std::string body) {
  return std::string(kRequestPrefix) + write_payload(ServiceRequestPayload{.request_id = "r1",
                                                                           .service_id = std::string(service_id),
                                                                           .method = std::move(method),
                                                                           .body = std::move(body)});
}

// The counterpart for answers, always from "echo". It does not check the status, so the handler
// can be given texts that send_response would refuse.
std::string response_content(std::string status, std::string body = "done") {
  return std::string(kResponsePrefix) +
         write_payload(ServiceResponsePayload{
             .request_id = "r1", .service_id = "echo", .status = std::move(status), .body = std::move(body)});
}

// The result has two layers. No value means the content has none of the service prefixes; a value
// that is empty() means a service message was recognised but led to no event and no outgoing
// message, which is how a drop shows.
std::optional<ServiceOutcome> receive(ServiceRegistry& registry, std::string_view content,
                                      std::string_view sender = "bob") {
  return registry.handle_message(content, sender, 1, "alice", std::vector<std::string>{"carol"});
}

TEST(SendRequest, BuildsAHighPriorityCallWithAFreshId) {
  RegistryFixture f;
  auto sent = f.registry.send_request("bob", "echo", "say", "hi");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->message.recipient, "bob");
  EXPECT_EQ(sent->message.priority, core::MessagePriority::High);
  // The id is new on each call, so the expected content is built around the one returned. This
  // also proves that the caller gets the same id that goes out in the message.
  EXPECT_EQ(sent->message.content, "__SVC_REQ__{\"request_id\":\"" + sent->request_id +
                                       "\",\"service_id\":\"echo\",\"method\":\"say\",\"body\":\"hi\"}");
  // The set drops duplicates, so 50 entries after 50 calls mean that no id came twice.
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.insert(f.registry.send_request("bob", "echo", "say", "hi")->request_id);
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_TRUE(f.registry.send_request("bob", "", "m", ""));  // the service id is not checked
}

// Both limits are inclusive and counted in bytes: a 256-byte method with a 65536-byte body passes,
// and one byte more in either is refused with the actual size in the text.
TEST(SendRequest, Limits) {
  RegistryFixture f;
  EXPECT_TRUE(f.registry.send_request("bob", "echo", std::string(256, 'm'), std::string(65536, 'b')));
  auto body = f.registry.send_request("bob", "echo", "m", std::string(65537, 'b'));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().display(), "payload too large: request body size 65537 exceeds maximum 65536");
  auto method = f.registry.send_request("bob", "echo", std::string(257, 'm'), "");
  ASSERT_FALSE(method);
  EXPECT_EQ(method.error().display(), "payload too large: method length 257 exceeds maximum 256");
  // The body is checked first.
  EXPECT_EQ(f.registry.send_request("bob", "echo", std::string(300, 'm'), std::string(70000, 'b')).error().text,
            "request body size 70000 exceeds maximum 65536");
}

// The request id is passed in by the caller, because an answer must carry the id of the request it
// belongs to. The status must be one of the three exact texts, and the body limit is the same as
// for requests.
TEST(SendResponse, StatusAndLimits) {
  RegistryFixture f;
  auto ok = f.registry.send_response("r1", "bob", "echo", "not_found", "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (OutboundServiceMessage{
                     "bob", R"(__SVC_RESP__{"request_id":"r1","service_id":"echo","status":"not_found","body":""})",
                     core::MessagePriority::High}));
  EXPECT_TRUE(f.registry.send_response("r1", "bob", "echo", "error", std::string(65536, 'b')));
  for (std::string_view status : {"", "OK", "Error", "ok "}) {
    auto refused = f.registry.send_response("r1", "bob", "echo", status, "");
    ASSERT_FALSE(refused) << status;
    // The error keeps the refused status exactly as given, including a trailing space.
    EXPECT_EQ(refused.error(), ServiceError::invalid_status(std::string(status)));
  }
  EXPECT_EQ(f.registry.send_response("r1", "bob", "echo", "", "").error().display(),
            "invalid status:  (expected one of: ok, not_found, error)");
  EXPECT_EQ(f.registry.send_response("r1", "bob", "echo", "ok", std::string(65537, 'b')).error().display(),
            "payload too large: response body size 65537 exceeds maximum 65536");
}

TEST(HandleMessage, RoutesByPrefix) {
  RegistryFixture f;
  // An unknown or incomplete prefix gives no outcome at all, so the caller can tell that the
  // content was not handled here.
  EXPECT_FALSE(receive(f.registry, "__SVC_OTHER__{}"));
  EXPECT_FALSE(receive(f.registry, "__SVC_"));
  EXPECT_FALSE(receive(f.registry, "__SVC_RESP_"));
  // The prefix alone is enough for routing. The empty payload then fails to parse, so the outcome
  // is present but holds nothing.
  auto empty_request = receive(f.registry, "__SVC_REQ__");
  ASSERT_TRUE(empty_request);
  EXPECT_TRUE(empty_request->empty());
  // A discovery query is answered through the same entry point.
  f.registry.register_service({"echo", "1", {}});
  // The query names no service and has no hops left, and the one registered service yields a
  // single outgoing message.
  auto query = receive(f.registry, R"(__SVC_DISC_Q__{"query_id":"q","originator":"olga","remaining_hops":0})");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->outgoing.size(), 1u);
  auto response =
      receive(f.registry, R"(__SVC_DISC_R__{"query_id":"q","service_id":"s","version":"1","provider_peer_id":"bob",)"
                          R"("capabilities":{},"hop_count":1,"originator":"alice"})");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->events.size(), 1u);
}

// The registry does not answer a request for a registered service; it raises an event and leaves
// the reply to the host. The method is passed on unchecked, and the sender comes from the
// handle_message argument because the payload has no such member.
TEST(HandleRequest, RegisteredServiceGoesToTheHost) {
  RegistryFixture f;
  f.registry.register_service({"echo", "1", {}});
  auto outcome = receive(f.registry, request_content("echo", "any-method", "payload"));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->outgoing.empty());
  EXPECT_EQ(
      outcome->events,
      (std::vector<ServiceEvent>{{ServiceEvent::RequestReceived{
          .request_id = "r1", .service_id = "echo", .method = "any-method", .body = "payload", .sender = "bob"}}}));
}

// The service is registered as "Echo", so a request for "echo" finds nothing. The registry itself
// sends not_found to the sender, repeating the request and service ids, and the host sees no
// event.
TEST(HandleRequest, UnknownServiceIsAnsweredNotFound) {
  RegistryFixture f;
  f.registry.register_service({"Echo", "1", {}});
  auto outcome = receive(f.registry, request_content("echo", "m", "b"), "bob");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->events.empty());
  EXPECT_EQ(outcome->outgoing,
            (std::vector<OutboundServiceMessage>{
                {"bob", R"(__SVC_RESP__{"request_id":"r1","service_id":"echo","status":"not_found","body":""})",
                 core::MessagePriority::High}}));
}

TEST(HandleRequest, LimitsAndTheirOrder) {
  RegistryFixture f;
  f.registry.register_service({"echo", "1", {}});
  // A method and a body that are both exactly at their limits still reach the host, so the drops
  // below are caused by the single extra byte.
  EXPECT_EQ(receive(f.registry, request_content("echo", std::string(256, 'm'), std::string(65536, 'b')))->events.size(),
            1u);

  platform::log::ScopedCapture capture;
  EXPECT_TRUE(receive(f.registry, request_content("echo", "m", std::string(65537, 'b')))->empty());
  EXPECT_EQ(field_of(capture.sink(), "Service request body too large, dropping", "size"), "65537");
  EXPECT_TRUE(receive(f.registry, request_content("echo", std::string(257, 'm'), ""))->empty());
  EXPECT_EQ(field_of(capture.sink(), "Service request method too long, dropping", "len"), "257");

  // Both too long: the body is reported.
  capture.sink().clear();
  EXPECT_TRUE(receive(f.registry, request_content("echo", std::string(257, 'm'), std::string(65537, 'b')))->empty());
  EXPECT_TRUE(logged(capture.sink(), "Service request body too large, dropping"));
  // The capture was cleared before this case. Otherwise the method line logged by the earlier drop
  // would still be there and this check would fail.
  EXPECT_FALSE(logged(capture.sink(), "Service request method too long, dropping"));

  // An over-long method for an unknown service gets no not_found answer.
  EXPECT_TRUE(receive(f.registry, request_content("missing", std::string(257, 'm'), ""))->empty());
}

TEST(HandleRequest, PayloadSizeLimit) {
  RegistryFixture f;
  const std::string base =
      write_payload(ServiceRequestPayload{.request_id = "r", .service_id = "x", .method = "m", .body = ""});
  // The limit applies to the payload without its prefix: here the whole content is 11 bytes over
  // kMaxPayloadBytes and is still parsed. No service "x" is registered, so the not_found answer
  // proves that parsing took place.
  auto exact = receive(f.registry, std::string(kRequestPrefix) + padded_to(base, kMaxPayloadBytes));
  EXPECT_EQ(exact->outgoing.size(), 1u);  // parsed and answered not_found

  platform::log::ScopedCapture capture;
  auto over = receive(f.registry, std::string(kRequestPrefix) + padded_to(base, kMaxPayloadBytes + 1));
  EXPECT_TRUE(over->empty());
  // The logged size is kMaxPayloadBytes + 1, so the limit is 131072 bytes, and it again leaves out
  // the prefix.
  EXPECT_EQ(field_of(capture.sink(), "Service request payload too large, dropping", "size"), "131073");
  EXPECT_TRUE(receive(f.registry, "__SVC_REQ__{\"request_id\":\"r\"}")->empty());
  EXPECT_TRUE(logged(capture.sink(), "Failed to parse service request payload"));
}

TEST(HandleResponse, EveryValidResponseIsRaised) {
  RegistryFixture f;
  // The registry does not match answers to the requests it sent, so a host that needs this has to
  // compare request ids itself. The sender is the one passed to handle_message.
  const ServiceEvent expected{ServiceEvent::ResponseReceived{
      .request_id = "r1", .service_id = "echo", .status = "ok", .body = "done", .sender = "bob"}};
  // Never requested from here, and repeated: raised each time.
  for (int i = 0; i < 2; ++i) {
    auto outcome = receive(f.registry, response_content("ok"));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->outgoing.empty());
    EXPECT_EQ(outcome->events, std::vector<ServiceEvent>{expected});
  }
}

TEST(HandleResponse, DropsBadStatusBodyAndPayload) {
  RegistryFixture f;
  platform::log::ScopedCapture capture;
  for (std::string status : {"OK", "Error", "ok ", ""}) {
    EXPECT_TRUE(receive(f.registry, response_content(status))->empty()) << status;
  }
  // Four responses were dropped, and the field expected here is that of the first.
  EXPECT_EQ(field_of(capture.sink(), "Service response with invalid status, dropping", "status"), "OK");
  // The body limit is inclusive and does not depend on the status: an "error" answer may carry the
  // full 65536 bytes.
  EXPECT_EQ(receive(f.registry, response_content("error", std::string(65536, 'b')))->events.size(), 1u);
  EXPECT_TRUE(receive(f.registry, response_content("error", std::string(65537, 'b')))->empty());
  EXPECT_EQ(field_of(capture.sink(), "Service response body too large, dropping", "size"), "65537");

  const std::string base =
      write_payload(ServiceResponsePayload{.request_id = "r", .service_id = "x", .status = "ok", .body = ""});
  EXPECT_EQ(receive(f.registry, std::string(kResponsePrefix) + padded_to(base, kMaxPayloadBytes))->events.size(), 1u);
  EXPECT_TRUE(receive(f.registry, std::string(kResponsePrefix) + padded_to(base, kMaxPayloadBytes + 1))->empty());
  EXPECT_EQ(field_of(capture.sink(), "Service response payload too large, dropping", "size"), "131073");
  // The array form needs all four elements, and this one lacks the body, so it is dropped as a
  // parse failure before its status matters.
  EXPECT_TRUE(receive(f.registry, "__SVC_RESP__[\"r\",\"x\",\"ok\"]")->empty());
  EXPECT_TRUE(logged(capture.sink(), "Failed to parse service response payload"));
}

}  // namespace
}  // namespace velkor::services
