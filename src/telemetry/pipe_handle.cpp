/*
 * Runs a pipe's worker on its own thread and decides how long a caller waits for it to end. start
 * launches the thread; shutdown and stop_and_join both ask the pipe to stop and then take the
 * thread out of worker_ under worker_mutex_, so a single caller ends up joining or releasing it. A
 * worker that overruns its budget moves to a process-wide list whose destructor joins it.
 */
#include "telemetry/pipe_handle.h"

#include <pthread.h>

#include <cstring>
#include <system_error>
#include <vector>

namespace velkor::telemetry {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(5);
constexpr auto kSessionFlushBudget = std::chrono::milliseconds(3'000);

// Linux keeps 15 bytes of a thread name.
constexpr const char* kWorkerName = "velkor-telemetr";

// Workers released by a budgeted shutdown; joined before the library goes.
struct ReleasedWorkers {
  std::mutex mutex;
  std::vector<std::thread> threads;
  ~ReleasedWorkers() { join(); }
  void join() {
    std::vector<std::thread> taken;
    {
      std::lock_guard lock(mutex);
      // Swapped out first so that the mutex is not held while joining.
      taken.swap(threads);
    }
    for (std::thread& t : taken) {
      if (t.joinable()) t.join();
    }
  }
};

ReleasedWorkers& released_workers() {
  static ReleasedWorkers workers;
  return workers;
}

}  // namespace

std::expected<std::shared_ptr<TelemetryPipeHandle>, std::string> TelemetryPipeHandle::start(
    std::shared_ptr<TelemetryPipe> pipe) {
  std::shared_ptr<TelemetryPipeHandle> handle(new TelemetryPipeHandle(pipe));
  released_workers();  // built before any worker, so it is destroyed after them
  try {
    // The lambda owns a share of the pipe, so a released worker can keep running after the handle
    // is gone.
    handle->worker_.emplace([pipe, started = pipe->now_monotonic()] { pipe->run_worker(started); });
    // Named from here so that the name is in place when start returns.
    pthread_setname_np(handle->worker_->native_handle(), kWorkerName);
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return handle;
}

TelemetryPipeHandle::~TelemetryPipeHandle() { shutdown(std::chrono::milliseconds(0)); }

void TelemetryPipeHandle::shutdown(std::chrono::milliseconds budget) {
  if (closed_.exchange(true)) return;
  pipe_->request_stop();
  std::lock_guard lock(worker_mutex_);
  if (!worker_) return;
  std::thread worker = std::move(*worker_);
  worker_.reset();
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (!pipe_->worker_finished()) {
    // Tested before the first sleep, so a budget of 0, as the destructor passes, releases a busy
    // worker without waiting.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::lock_guard released(released_workers().mutex);
      released_workers().threads.push_back(std::move(worker));
      return;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  worker.join();
}

void TelemetryPipeHandle::stop_and_join() {
  closed_.store(true);
  pipe_->request_stop();
  std::optional<std::thread> worker;
  {
    std::lock_guard lock(worker_mutex_);
    worker.swap(worker_);
  }
  if (worker && worker->joinable()) worker->join();
}

bool TelemetryPipeHandle::flush_blocking(std::chrono::milliseconds timeout) {
  if (closed_.load()) return false;
  return pipe_->flush_and_wait(timeout);
}

void TelemetryPipeHandle::end_session() {
  if (!pipe_->is_enabled()) return;
  pipe_->close_session_bucket();
  // The result is not needed: queued records carry the id of the session they were pushed in, so
  // starting the next one does not relabel them.
  flush_blocking(kSessionFlushBudget);
  pipe_->start_next_session();
}

}  // namespace velkor::telemetry
