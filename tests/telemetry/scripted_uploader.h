// A telemetry uploader for tests: answers each upload with the next
// scripted result (the last one repeats) and keeps every request.
// Thread-safe: the pipe's worker calls it while the test reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "telemetry/upload.h"

namespace velkor::telemetry::testing {

struct UploadScript {
  std::vector<UploadResult> answers;
  std::vector<UploadRequest> requests;
  mutable std::mutex mutex;

  std::size_t request_count() const {
    std::lock_guard lock(mutex);
    return requests.size();
  }
  UploadRequest request(std::size_t i) const {
    std::lock_guard lock(mutex);
    return requests.at(i);
  }
  // Waits until `count` uploads were asked for; false after 10 s.
  bool wait_for_requests(std::size_t count) const {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return requests.size() >= count; });
  }
  mutable std::condition_variable arrived;
};

class ScriptedUploader final : public TelemetryUploader {
 public:
  explicit ScriptedUploader(std::shared_ptr<UploadScript> script) : script_(std::move(script)) {}
  UploadResult upload(const UploadRequest& request, const UploadAbort&) override {
    std::lock_guard lock(script_->mutex);
    script_->requests.push_back(request);
    script_->arrived.notify_all();
    const std::size_t next = std::min(script_->requests.size(), script_->answers.size()) - 1;
    return script_->answers.at(next);
  }

 private:
  std::shared_ptr<UploadScript> script_;
};

inline UploadResult answer(std::uint16_t status, std::string body = {}, std::optional<std::string> retry_after = {}) {
  return UploadResponse{status, std::move(body), std::move(retry_after)};
}

}  // namespace velkor::telemetry::testing
