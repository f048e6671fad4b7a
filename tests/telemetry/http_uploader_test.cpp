// The HTTPS uploader against a TLS server on 127.0.0.1 with a throwaway
// CA: the request as sent, the answers as read, and the ways an upload
// gets no answer (an untrusted server, a stalled one, a stop).
#include <gtest/gtest.h>

#include <algorithm>

#include "telemetry/http_uploader.h"
#include "telemetry/loopback_https_server.h"

namespace velkor::telemetry {
namespace {

using testing::LoopbackHttpsServer;
using testing::ScriptedAnswer;

// A request with the five headers in the order the pipe sends them. The idempotency key is fixed
// so that the received header lines can be compared literally.
UploadRequest batch_request(const LoopbackHttpsServer& server, std::string body = R"({"events":[]})") {
  return UploadRequest{.url = server.url(),
                       .headers = {{"Authorization", "Bearer key"},
                                   {"X-Mesh-Analytics-App-Id", "app"},
                                   {"Content-Type", "application/json"},
                                   {"Idempotency-Key", "00000000-0000-4000-8000-000000000001"},
                                   {"User-Agent", "velkor-sdk/0.28.0 (linux/6)"}},
                       .body = std::move(body)};
}

// Never asks for a stop, so an upload given this ends by an answer, an error or its timeout.
const UploadAbort kNever = [] { return false; };

// Trusts the CA in `ca_file`. The test server deletes that file when it is destroyed, so the
// server must outlive the uploads that use these options.
HttpUploaderOptions trusting(const std::string& ca_file,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(15'000)) {
  HttpUploaderOptions options;
  options.ca_file = ca_file;
  options.timeout = timeout;
  return options;
}

TEST(HttpUploader, PostsTheHeadersInOrderAndTheBodyAsGiven) {
  LoopbackHttpsServer server({ScriptedAnswer::status(202, R"({"accepted":1})")});
  auto uploader = make_http_uploader(trusting(server.ca_file()));
  const UploadResult result = uploader->upload(batch_request(server, R"({"events":[1]})"), kNever);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, 202);
  EXPECT_EQ(result->body, R"({"accepted":1})");

  ASSERT_EQ(server.requests().size(), 1U);
  const testing::ReceivedRequest sent = server.requests()[0];
  EXPECT_EQ(sent.request_line, "POST /v1/events HTTP/1.1");
  EXPECT_EQ(sent.body, R"({"events":[1]})");
  // Only what the transport needs besides ours: the host and the length.
  std::vector<std::string> ours;
  // Host and Content-Length are set aside and the rest must match exactly, so a header the HTTP
  // library adds by itself, such as Accept, fails the test.
  for (const std::string& header : sent.headers) {
    if (!header.starts_with("Host: ") && !header.starts_with("Content-Length: ")) ours.push_back(header);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization: Bearer key", "X-Mesh-Analytics-App-Id: app",
                                            "Content-Type: application/json",
                                            "Idempotency-Key: 00000000-0000-4000-8000-000000000001",
                                            "User-Agent: velkor-sdk/0.28.0 (linux/6)"}));
}

// An error status is still an answer, with its status, body and retry hint. A body of exactly
// 65'536 bytes arrives whole, while one of 70'000 comes back empty, not cut short, and keeps its
// status. Blanks before the Retry-After value are removed.
TEST(HttpUploader, EveryStatusComesBackAsAnAnswer) {
  const struct {
    const char* name;
    ScriptedAnswer answer;
    std::uint16_t status;
    std::string body;
    std::optional<std::string> retry_after;
  } rows[] = {
      {"redirect not followed", ScriptedAnswer::status(300, "moved", "Location: /elsewhere\r\n"), 300, "moved", {}},
      {"retry hint", ScriptedAnswer::status(429, "", "Retry-After:  120\r\n"), 429, "", "120"},
      {"body over 64 KiB", ScriptedAnswer::status(200, std::string(70'000, 'x')), 200, "", {}},
      {"body of 64 KiB", ScriptedAnswer::status(200, std::string(65'536, 'y')), 200, std::string(65'536, 'y'), {}},
      {"server error", ScriptedAnswer::status(503, "busy"), 503, "busy", {}},
  };
  // The script follows the order of the rows, so the nth upload gets the nth answer. A followed
  // redirect would use up an extra answer and shift all later rows.
  std::vector<ScriptedAnswer> script;
  for (const auto& row : rows) script.push_back(row.answer);
  LoopbackHttpsServer server(std::move(script));
  auto uploader = make_http_uploader(trusting(server.ca_file()));
  for (const auto& row : rows) {
    const UploadResult result = uploader->upload(batch_request(server), kNever);
    ASSERT_TRUE(result.has_value()) << row.name << ": " << result.error();
    EXPECT_EQ(result->status, row.status) << row.name;
    EXPECT_EQ(result->body, row.body) << row.name;
    EXPECT_EQ(result->retry_after, row.retry_after) << row.name;
  }
  EXPECT_EQ(server.requests().size(), std::size(rows));  // the redirect was not followed
}

// Three failures run in turn against one server that never answers. Its request count tells them
// apart: 0 after the refused handshake, 1 after the timeout, 2 once the stopped upload is out.
TEST(HttpUploader, NoAnswerFromAnUntrustedStalledOrStoppedUpload) {
  LoopbackHttpsServer server({ScriptedAnswer::stalled()});
  // Only its CA file is used; no request goes to it. Both servers make their own CA under the same
  // name, so the keys are what differ.
  const LoopbackHttpsServer stranger({ScriptedAnswer::status(200)});

  // The certificate check fails during the handshake, so the server never gets to read a request.
  const UploadResult untrusted = make_http_uploader(trusting(stranger.ca_file()))->upload(batch_request(server), kNever);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_FALSE(untrusted.error().empty());
  EXPECT_TRUE(server.requests().empty());

  // The request does arrive here; only the answer is missing when the 200 ms run out.
  auto quick = make_http_uploader(trusting(server.ca_file(), std::chrono::milliseconds(200)));
  const UploadResult timed_out = quick->upload(batch_request(server), kNever);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(server.requests().size(), 1U);

  // This uploader has the 15-second default, which leaves time for the callback to end the upload
  // first. The callback waits for a count of 2 because the timed-out request was the first.
  bool stop = false;
  auto patient = make_http_uploader(trusting(server.ca_file()));
  const UploadResult stopped = patient->upload(batch_request(server), [&] {
    // The worker is told to stop once the request is out.
    if (server.requests().size() == 2) stop = true;
    return stop;
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stop);
}

}  // namespace
}  // namespace velkor::telemetry
