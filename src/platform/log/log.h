// The logging facade: records with a level, a target, a message and named
// fields go to the installed sink. No output unless a sink is installed.
// Thread-safe; sinks must be thread-safe too.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::platform::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR"
std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
};

// A field from a text or a count.
inline Field field(std::string name, std::string_view value) { return {std::move(name), std::string(value)}; }
inline Field field(std::string name, std::uint64_t value) { return {std::move(name), std::to_string(value)}; }

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Replaces the process-wide sink (nullptr: no output). Returns the old one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

// Cheap check so call sites skip formatting when nobody listens.
bool enabled();

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

inline void trace(std::string_view target, std::string message, std::vector<Field> fields = {}) { emit(Level::Trace, target, std::move(message), std::move(fields)); }
inline void debug(std::string_view target, std::string message, std::vector<Field> fields = {}) { emit(Level::Debug, target, std::move(message), std::move(fields)); }
inline void info(std::string_view target, std::string message, std::vector<Field> fields = {}) { emit(Level::Info, target, std::move(message), std::move(fields)); }
inline void warn(std::string_view target, std::string message, std::vector<Field> fields = {}) { emit(Level::Warn, target, std::move(message), std::move(fields)); }
inline void error(std::string_view target, std::string message, std::vector<Field> fields = {}) { emit(Level::Error, target, std::move(message), std::move(fields)); }

// Keeps every record; for tests.
class CaptureSink final : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Writes "[velkor] LEVEL target: message" lines to standard error, each
// field following the message as " name=value". Write errors are ignored.
class StderrSink final : public Sink {
 public:
  void write(const Record& record) override;
  // The line without its line feed.
  static std::string format_line(const Record& record);
};

// Installs a capture sink for the lifetime of the object (tests).
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace velkor::platform::log
