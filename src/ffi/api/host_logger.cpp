/*
 * Filters log records by target prefix, then level, before standard error. The debug switch is
 * read per record, so toggling it needs no reinstall.
 */
#include "ffi/api/host_logger.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

namespace velkor::ffi {

namespace log = platform::log;

namespace {

constexpr std::string_view kPassedTargetPrefix = "velkor::telemetry::pipe";

std::atomic<bool> debug_switch{false};

class HostLogger final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    if (host_logger_passes(record)) stderr_.write(record);
  }

 private:
  log::StderrSink stderr_;
};

}  // namespace

bool host_logger_passes(const log::Record& record) {
  if (!std::string_view(record.target).starts_with(kPassedTargetPrefix)) return false;
  switch (record.level) {
    case log::Level::Trace:
      return false;
    case log::Level::Debug:
      // Relaxed order is enough because the flag guards no other data.
      return debug_switch.load(std::memory_order_relaxed);
    default:
      return true;
  }
}

std::shared_ptr<log::Sink> make_host_logger() { return std::make_shared<HostLogger>(); }

void install_host_logger_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The once flag is spent even when another sink is found here, so a later call installs
    // nothing after that sink is gone.
    if (log::current_sink() == nullptr) log::set_sink(make_host_logger());
  });
}

void set_host_logger_debug(bool on) { debug_switch.store(on, std::memory_order_relaxed); }

}  // namespace velkor::ffi
