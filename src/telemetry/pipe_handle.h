// TelemetryPipeHandle: what the engine and the host keep of one running
// pipe: the pipe, its worker thread ("velkor-telemetr") and whether it was
// shut down. The worker runs the flush on its own schedule and on demand.
// Thread-safe. Dropping the last handle stops the worker at once; workers
// released before they finished are joined when the library unloads.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "telemetry/telemetry_pipe.h"

namespace velkor::telemetry {

class TelemetryPipeHandle {
 public:
  // Starts the worker on the pipe; the system's error text when the thread
  // cannot start.
  static std::expected<std::shared_ptr<TelemetryPipeHandle>, std::string> start(std::shared_ptr<TelemetryPipe> pipe);
  ~TelemetryPipeHandle();
  TelemetryPipeHandle(const TelemetryPipeHandle&) = delete;
  TelemetryPipeHandle& operator=(const TelemetryPipeHandle&) = delete;

  const std::shared_ptr<TelemetryPipe>& pipe() const { return pipe_; }
  bool closed() const { return closed_.load(); }

  // Stops the worker (it makes a final flush with a 3 s deadline) and waits
  // up to `budget` for it; a second call returns at once.
  void shutdown(std::chrono::milliseconds budget);
  // Stops the worker and waits for it to end, however long its final flush
  // takes (an upload in flight is cut within a few milliseconds of the
  // final flush's 3 s deadline). For the engine's end: no pipe thread may
  // outlive it.
  void stop_and_join();
  // True when a flush that began after the call has completed in time.
  bool flush_blocking(std::chrono::milliseconds timeout);
  // Closes the usage session: summary, a flush of up to 3 s, a new session.
  void end_session();

 private:
  explicit TelemetryPipeHandle(std::shared_ptr<TelemetryPipe> pipe) : pipe_(std::move(pipe)) {}

  std::shared_ptr<TelemetryPipe> pipe_;
  std::mutex worker_mutex_;
  std::optional<std::thread> worker_;
  std::atomic<bool> closed_{false};
};

}  // namespace velkor::telemetry
