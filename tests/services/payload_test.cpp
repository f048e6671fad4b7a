// Service prefixes and payloads: composing and splitting contents, the
// compact writer's exact bytes, and the strict reader's rules.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "services/service_payloads.h"

namespace velkor::services {
namespace {

// A full discovery response object without the member `left_out`.
std::string response_without(std::string_view left_out) {
  // Each value is ready JSON text, so strings bring their own quotes while capabilities and
  // hop_count stand bare. The members follow the writer's field order, and each loop pass adds one
  // unless its name equals `left_out`. A name that matches no member leaves the object complete.
  const std::vector<std::pair<std::string_view, std::string_view>> members = {
      {"query_id", R"("q")"}, {"service_id", R"("s")"}, {"version", R"("v")"},   {"provider_peer_id", R"("p")"},
      {"capabilities", "{}"}, {"hop_count", "1"},       {"originator", R"("o")"}};
  std::string json = "{";
  for (const auto& [name, value] : members) {
    if (name == left_out) continue;
    // The text starts as "{" with size 1, so a larger size means a member has been written and a
    // comma is due. Testing the text rather than a loop index keeps the JSON valid when query_id,
    // the first member, is the one left out.
    if (json.size() > 1) json += ',';
    json += '"' + std::string(name) + "\":" + std::string(value);
  }
  return json + "}";
}

// The sizes pin the wire prefixes, which have different lengths: 14 bytes for both discovery
// kinds, 11 for a request and 12 for a response. A changed prefix would no longer match the
// literal contents used in these tests.
TEST(ServicePrefixes, LengthsAndSplitting) {
  EXPECT_EQ(kDiscoveryQueryPrefix.size(), 14u);
  EXPECT_EQ(kDiscoveryResponsePrefix.size(), 14u);
  EXPECT_EQ(kRequestPrefix.size(), 11u);
  EXPECT_EQ(kResponsePrefix.size(), 12u);

  EXPECT_EQ(payload_after("__SVC_REQ__{}", kRequestPrefix), "{}");
  // Content that is exactly the prefix gives an empty payload, which is not the same as nullopt:
  // the prefix did match. Refusing the empty text is left to the reader, as the "" case in
  // QueryRules shows.
  EXPECT_EQ(payload_after("__SVC_DISC_Q__", kDiscoveryQueryPrefix), "");
  // One byte short of the prefix, or a different byte: not this prefix.
  EXPECT_EQ(payload_after("__SVC_DISC_Q_", kDiscoveryQueryPrefix), std::nullopt);
  EXPECT_EQ(payload_after("__svc_REQ__{}", kRequestPrefix), std::nullopt);
  // The prefix has to start at the first byte. Leading space is not skipped here, though the JSON
  // reader does accept whitespace around the payload itself.
  EXPECT_EQ(payload_after(" __SVC_REQ__{}", kRequestPrefix), std::nullopt);
}

// Whole strings are compared, so a moved member, an added space or an extra member fails the test.
// An unset service_id is left out rather than written as null, while remaining_hops is written
// even when it holds its default of 10.
TEST(ServicePayloadWriter, MembersInFieldOrderWithoutWhitespace) {
  EXPECT_EQ(write_payload(ServiceDiscoveryQueryPayload{.query_id = "q1", .originator = "alice"}),
            R"({"query_id":"q1","originator":"alice","remaining_hops":10})");
  // A set service_id goes between originator and remaining_hops, following the field order. A hop
  // count of 0 is a real value and is still written.
  EXPECT_EQ(write_payload(ServiceDiscoveryQueryPayload{
                .query_id = "q1", .originator = "alice", .service_id = "weather", .remaining_hops = 0}),
            R"({"query_id":"q1","originator":"alice","service_id":"weather","remaining_hops":0})");
  // The capabilities are given as b, a and come out as a, b, so the bytes depend on the keys and
  // not on the order of insertion. 255 is the largest hop count the reader takes back, and an
  // empty originator is written as "" instead of being dropped.
  EXPECT_EQ(write_payload(ServiceDiscoveryResponsePayload{.query_id = "q",
                                                          .service_id = "s",
                                                          .version = "1.0",
                                                          .provider_peer_id = "p",
                                                          .capabilities = {{"b", "2"}, {"a", "1"}},
                                                          .hop_count = 255,
                                                          .originator = ""}),
            R"({"query_id":"q","service_id":"s","version":"1.0","provider_peer_id":"p",)"
            R"("capabilities":{"a":"1","b":"2"},"hop_count":255,"originator":""})");
  // Unlike the query's service_id, no response member is optional on the way out: unset texts
  // become "", no capabilities become {} and the hop count becomes 0.
  EXPECT_EQ(write_payload(ServiceDiscoveryResponsePayload{.query_id = "q", .capabilities = {}}),
            R"({"query_id":"q","service_id":"","version":"","provider_peer_id":"","capabilities":{},)"
            R"("hop_count":0,"originator":""})");
  EXPECT_EQ(write_payload(ServiceRequestPayload{.request_id = "r", .service_id = "s", .method = "m", .body = "b"}),
            R"({"request_id":"r","service_id":"s","method":"m","body":"b"})");
  EXPECT_EQ(write_payload(ServiceResponsePayload{.request_id = "r", .service_id = "s", .status = "ok", .body = ""}),
            R"({"request_id":"r","service_id":"s","status":"ok","body":""})");
}

TEST(ServicePayloadWriter, EscapesAsDocumented) {
  // The body holds the quote, the backslash, the five control characters that have a short escape,
  // and two that have none, 0x01 and 0x1f. After the space come a two-byte UTF-8 character and a
  // slash, which must pass through unchanged.
  const std::string body = std::string("\"\\\b\t\n\f\r") + '\x01' + '\x1f' + " \xc3\xa9/";
  EXPECT_EQ(write_payload(ServiceRequestPayload{.request_id = "r", .service_id = "s", .method = "m", .body = body}),
            R"({"request_id":"r","service_id":"s","method":"m","body":"\"\\\b\t\n\f\r\u0001\u001f )"
            "\xc3\xa9/\"}");
}

TEST(ServicePayloadReader, QueryRules) {
  struct Case {
    std::string_view json;
    bool valid;
    // These defaults are what the reader must fill in when a member is absent: no service id and
    // 10 hops. A row states them only when its JSON sets something else.
    std::optional<std::string> service_id = std::nullopt;
    std::uint8_t hops = 10;
  };
  // Only service_id may be null, and remaining_hops must be a plain integer from 0 to 255, so -0,
  // 1.5 and 1e1 are refused. Unknown members are skipped, but a repeated known one is refused even
  // when its first value was null. In the array form the service_id place must be filled, if only
  // with null, while the hop count may be left off: three or four elements pass, two or five do
  // not.
  const std::vector<Case> cases = {
      {R"({"query_id":"q","originator":"o"})", true},
      {R"({"query_id":"q","originator":"o","service_id":null})", true},
      {R"({"query_id":"q","originator":"o","service_id":"s"})", true, "s"},
      {R"({"query_id":"q","originator":"o","remaining_hops":0})", true, std::nullopt, 0},
      {R"({"query_id":"q","originator":"o","remaining_hops":255})", true, std::nullopt, 255},
      {R"({"remaining_hops":3,"service_id":"s","originator":"o","query_id":"q"})", true, "s", 3},
      {" \t\r\n{\"query_id\":\"q\",\"originator\":\"o\"} \n", true},
      {R"({"query_id":"q","originator":"o","note":[1,{"a":null}]})", true},
      {R"(["q","o",null])", true},
      {R"(["q","o","s",4])", true, "s", 4},
      {R"({"query_id":"q","originator":"o","remaining_hops":256})", false},
      {R"({"query_id":"q","originator":"o","remaining_hops":-1})", false},
      {R"({"query_id":"q","originator":"o","remaining_hops":1.5})", false},
      {R"({"query_id":"q","originator":"o","remaining_hops":-0})", false},
      {R"({"query_id":"q","originator":"o","remaining_hops":1e1})", false},
      {R"({"query_id":"q","originator":"o","remaining_hops":"3"})", false},
      {R"({"query_id":"q","originator":"o","remaining_hops":null})", false},
      {R"({"query_id":"q","originator":"o","service_id":7})", false},
      {R"({"query_id":"q","query_id":"q","originator":"o"})", false},
      {R"({"query_id":"q","originator":"o","service_id":null,"service_id":"s"})", false},
      {R"({"originator":"o"})", false},
      {R"({"query_id":"q"})", false},
      {R"({"query_id":1,"originator":"o"})", false},
      {R"({"query_id":"q","originator":"o"}x)", false},
      {R"({"query_id":"q","originator":"o"}{})", false},
      {R"(["q","o"])", false},
      {R"(["q","o",null,1,2])", false},
      {R"("q")", false},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto query = read_discovery_query(c.json);
    // The error may be read only when there is no value, hence the conditional in the message.
    // ASSERT is needed because the checks below dereference the query; a mismatch ends the whole
    // test, so later rows do not run.
    ASSERT_EQ(query.has_value(), c.valid) << (query ? "" : query.error().display());
    if (!c.valid) continue;
    EXPECT_EQ(query->query_id, "q");
    EXPECT_EQ(query->originator, "o");
    EXPECT_EQ(query->service_id, c.service_id);
    EXPECT_EQ(query->remaining_hops, c.hops);
  }
}

TEST(ServicePayloadReader, ResponseRules) {
  const std::string full =
      R"({"query_id":"q","service_id":"s","version":"v","provider_peer_id":"p","capabilities":{"k":"v"},)"
      R"("hop_count":2,"originator":"o"})";
  auto read = read_discovery_response(full);
  ASSERT_TRUE(read);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(*read, (ServiceDiscoveryResponsePayload{.query_id = "q",
                                                    .service_id = "s",
                                                    .version = "v",
                                                    .provider_peer_id = "p",
                                                    .capabilities = {{"k", "v"}},
                                                    .hop_count = 2,
                                                    .originator = "o"}));
  // Writing the parsed payload and reading it again must give an equal value, which ties the
  // writer and the strict reader together.
  EXPECT_EQ(read_discovery_response(write_payload(*read)), read);

  // Without originator: empty text. Without any other member: invalid.
  auto no_originator = read_discovery_response(
      R"({"query_id":"q","service_id":"s","version":"v","provider_peer_id":"p","capabilities":{},"hop_count":0})");
  ASSERT_TRUE(no_originator);
  EXPECT_EQ(no_originator->originator, "");
  for (std::string_view member :
       {"query_id", "service_id", "version", "provider_peer_id", "capabilities", "hop_count"}) {
    SCOPED_TRACE(member);
    // The generated object still has its originator, so exactly one member is missing and the
    // error can name only that one.
    auto missing = read_discovery_response(response_without(member));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "missing field `" + std::string(member) + "`");
  }

  // A repeated key inside capabilities is treated differently from a repeated member of the
  // payload: it is accepted and the last value wins, so "a" ends as "2".
  auto repeated = read_discovery_response(
      R"({"query_id":"q","service_id":"s","version":"v","provider_peer_id":"p","capabilities":{"a":"1","a":"2"},)"
      R"("hop_count":0})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->capabilities, (Capabilities{{"a", "2"}}));

  // Capabilities must be an object whose values are texts, so a number, an array and null all
  // fail. The originator may be absent but not null, and the five-element array fails because it
  // stops before hop_count.
  for (
      std::string_view bad : {
          R"({"query_id":"q","service_id":"s","version":"v","provider_peer_id":"p","capabilities":{"a":1},"hop_count":0})",
          R"({"query_id":"q","service_id":"s","version":"v","provider_peer_id":"p","capabilities":["a"],"hop_count":0})",
          R"({"query_id":"q","service_id":"s","version":"v","provider_peer_id":"p","capabilities":null,"hop_count":0})",
          R"({"query_id":"q","service_id":"s","version":"v","provider_peer_id":"p","capabilities":{},"hop_count":256})",
          R"({"query_id":"q","service_id":"s","version":"v","provider_peer_id":"p","capabilities":{},"hop_count":0,"originator":null})",
          R"({"query_id":"q","service_id":"s","version":2,"provider_peer_id":"p","capabilities":{},"hop_count":0})",
          R"(["q","s","v","p",{}])",
      }) {
    EXPECT_FALSE(read_discovery_response(bad)) << bad;
  }

  // The array form follows the field order, so the sixth element is the hop count. Only the last
  // place, originator, may be left off, and it then reads as empty text just as in the object
  // form.
  auto array6 = read_discovery_response(R"(["q","s","v","p",{"a":"b"},7])");
  ASSERT_TRUE(array6);
  EXPECT_EQ(array6->hop_count, 7);
  EXPECT_EQ(array6->originator, "");
  auto array7 = read_discovery_response(R"(["q","s","v","p",{},7,"o"])");
  ASSERT_TRUE(array7);
  EXPECT_EQ(array7->originator, "o");
}

TEST(ServicePayloadReader, RequestAndResponseRules) {
  // The members come in reverse order with an unknown nested one added, and neither affects the
  // result.
  auto request = read_request(R"({"body":"b","method":"m","service_id":"s","request_id":"r","extra":{"x":[]}})");
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, (ServiceRequestPayload{.request_id = "r", .service_id = "s", .method = "m", .body = "b"}));
  EXPECT_EQ(read_request(R"(["r","s","m","b"])"), request);
  // All four members are required, and a second body is refused even though it repeats the same
  // value. In the array form the count must be exactly four.
  for (std::string_view bad : {R"({"request_id":"r","service_id":"s","method":"m"})",
                               R"({"request_id":"r","service_id":"s","method":"m","body":1})",
                               R"({"request_id":"r","service_id":"s","method":"m","body":"b","body":"b"})",
                               R"(["r","s","m"])", R"(["r","s","m","b","x"])", ""}) {
    EXPECT_FALSE(read_request(bad)) << bad;
  }

  // An empty body is a valid value, but the member has to be present.
  auto response = read_response(R"({"request_id":"r","service_id":"s","status":"OK","body":""})");
  ASSERT_TRUE(response);  // the status is judged by the handler, not the reader
  EXPECT_EQ(response->status, "OK");
  EXPECT_FALSE(read_response(R"({"request_id":"r","service_id":"s","body":""})"));
  EXPECT_FALSE(read_response(R"({"request_id":"r","service_id":"s","status":null,"body":""})"));
}

// The match is exact: no trimming and no case folding. The sender and the receiver of a response
// both hold to these three texts.
TEST(ServiceStatus, OnlyTheThreeExactTexts) {
  for (std::string_view ok : {"ok", "not_found", "error"}) EXPECT_TRUE(is_valid_status(ok)) << ok;
  for (std::string_view bad : {"", "OK", "Error", "ok ", " ok", "not found", "NOT_FOUND"}) {
    EXPECT_FALSE(is_valid_status(bad)) << bad;
  }
}

}  // namespace
}  // namespace velkor::services
