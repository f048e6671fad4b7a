// The telemetry upload: what the flush hands an uploader, what comes back,
// and how an answer becomes an outcome (keep, retry later, drop, halt).
// Value types and pure functions; uploaders are called from the pipe's
// worker only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::telemetry {

struct UploadRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct UploadResponse {
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::string> retry_after;  // visible ASCII and tabs only
};

// The response, or the client's error text when none came.
using UploadResult = std::expected<UploadResponse, std::string>;

// Polled during an upload; true ends it early (the worker is stopping).
using UploadAbort = std::function<bool()>;

class TelemetryUploader {
 public:
  virtual ~TelemetryUploader() = default;
  virtual UploadResult upload(const UploadRequest& request, const UploadAbort& abort) = 0;
};

// Where a pipe posts its batches and with what.
struct UploadEndpoint {
  std::unique_ptr<TelemetryUploader> uploader;
  std::string url;
};

using UploadEndpointFactory = std::function<UploadEndpoint()>;

struct UploadOutcome {
  enum class Kind : std::uint8_t { Ok, Retry, Drop, AuthHalt, Disabled };
  Kind kind = Kind::Drop;
  std::optional<std::uint64_t> accepted;  // Ok
  std::optional<std::int64_t> after_ms;   // Retry

  // "Ok { accepted: Some(3) }", "Retry { after_ms: None }", "Drop", ...
  std::string display() const;
  friend bool operator==(const UploadOutcome&, const UploadOutcome&) = default;
};

struct ClassifiedUpload {
  UploadOutcome outcome;
  // The new last error; none leaves it as it was (a 2xx answer).
  std::optional<std::string> error;
};

ClassifiedUpload classify_upload(const UploadResult& result, std::int64_t now_ms);

// A Retry-After value: seconds (digits, one leading "+"), or an HTTP date
// from now (never negative); none for anything else.
std::optional<std::int64_t> parse_retry_after(std::string_view value, std::int64_t now_ms);

inline constexpr std::int64_t kMaxRetryDelayMs = 900'000;

// The wait before the batch is tried again: the service's hint clamped to
// 0 .. 15 minutes, else 1 s doubling per consecutive retry up to 15
// minutes, plus the jitter's remainder modulo 1000.
std::int64_t retry_delay_ms(std::optional<std::int64_t> after_ms, std::uint32_t consecutive_retries,
                            std::uint32_t jitter);

}  // namespace velkor::telemetry
