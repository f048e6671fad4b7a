#include "platform/log/log.h"

#include <atomic>
#include <cstdio>

namespace velkor::platform::log {
namespace {

struct Facade {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
  std::atomic<bool> active{false};  // mirrors `sink != nullptr` for the cheap check
};

// Leaked on purpose: records may still be emitted while static objects are
// being destroyed at exit.
Facade& facade() {
  static auto* const instance = new Facade;
  return *instance;
}

std::mutex& stderr_mutex() {
  static auto* const instance = new std::mutex;
  return *instance;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  Facade& f = facade();
  std::lock_guard lock(f.mutex);
  f.active.store(sink != nullptr, std::memory_order_relaxed);
  std::swap(f.sink, sink);
  return sink;
}

std::shared_ptr<Sink> current_sink() {
  Facade& f = facade();
  std::lock_guard lock(f.mutex);
  return f.sink;
}

bool enabled() { return facade().active.load(std::memory_order_relaxed); }

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  if (!enabled()) return;
  // The sink runs outside the facade's lock so that it may log or swap sinks.
  const std::shared_ptr<Sink> sink = current_sink();
  if (!sink) return;
  sink->write(Record{level, std::string(target), std::move(message), std::move(fields)});
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

std::string StderrSink::format_line(const Record& record) {
  std::string line = "[velkor] ";
  line.append(level_name(record.level));
  line.push_back(' ');
  line.append(record.target);
  line.append(": ");
  line.append(record.message);
  for (const Field& field : record.fields) {
    line.push_back(' ');
    line.append(field.name);
    line.push_back('=');
    line.append(field.value);
  }
  return line;
}

void StderrSink::write(const Record& record) {
  std::string line = format_line(record);
  line.push_back('\n');
  std::lock_guard lock(stderr_mutex());
  // Logging must never fail its caller: write errors are ignored.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fflush(stderr);
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()), previous_(set_sink(sink_)) {}

ScopedCapture::~ScopedCapture() { set_sink(std::move(previous_)); }

}  // namespace velkor::platform::log
