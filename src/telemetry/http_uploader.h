// The telemetry uploader over HTTPS (libcurl): web-PKI checks on, proxies
// from the environment, no redirects, one idle connection per host for
// 60 s, 15 s per request (10 s to connect), at most 64 KiB of an answer
// read. Used from the pipe's worker thread only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/upload.h"

namespace velkor::telemetry {

struct HttpUploaderOptions {
  // A CA bundle to trust instead of the system's (tests).
  std::optional<std::string> ca_file;
  // The whole request's time limit (shortened by tests).
  std::chrono::milliseconds timeout{15'000};
};

std::unique_ptr<TelemetryUploader> make_http_uploader(HttpUploaderOptions options = {});

// The hosted analytics service.
inline constexpr std::string_view kIngestUrl = "https://ingest.velkor.dev/v1/events";

// The HTTPS uploader aimed at the hosted service.
UploadEndpoint hosted_upload_endpoint();

}  // namespace velkor::telemetry
