// The host logger: which records reach standard error, and their lines.
#include <gtest/gtest.h>

#include "ffi/api/host_logger.h"

namespace velkor::ffi {
namespace {

namespace log = platform::log;

TEST(HostLogger, OnlyTheTelemetryPipesLinesAndDebugOnlyWhenSwitchedOn) {
  // Target and level must both pass: the upload target below the pipe's gets through, while "pip",
  // one letter short, is refused even at Error. The switch admits Debug but not Trace.
  const struct {
    const char* target;
    log::Level level;
    bool debug;
    bool passes;
  } rows[] = {
      {"velkor::telemetry::pipe", log::Level::Info, false, true},
      {"velkor::telemetry::pipe::upload", log::Level::Error, false, true},
      {"velkor::telemetry::pip", log::Level::Error, false, false},
      {"velkor_bind", log::Level::Warn, false, false},
      {"velkor::telemetry::pipe", log::Level::Debug, false, false},
      {"velkor::telemetry::pipe", log::Level::Debug, true, true},
      {"velkor::telemetry::pipe", log::Level::Trace, true, false},
  };
  for (const auto& row : rows) {
    // The switch outlives the call, so each row sets it before asking.
    set_host_logger_debug(row.debug);
    EXPECT_EQ(host_logger_passes(log::Record{row.level, row.target, "m", {}}), row.passes)
        << row.target << " " << log::level_name(row.level) << " debug " << row.debug;
  }

  // The sink is shared by the whole process; the one replaced is kept to be put back at the end.
  const std::shared_ptr<log::Sink> previous = log::set_sink(make_host_logger());
  ::testing::internal::CaptureStderr();
  // The last row left debug on, which would let the first line below through.
  set_host_logger_debug(false);
  log::debug("velkor::telemetry::pipe", "not written");
  log::warn("velkor_core::sync", "not written either");
  log::info("velkor::telemetry::pipe", "kept", {log::field("n", std::uint64_t{2})});
  set_host_logger_debug(true);
  log::debug("velkor::telemetry::pipe", "telemetry batch sent");
  const std::string written = ::testing::internal::GetCapturedStderr();
  // Later tests in this process would otherwise inherit the switch.
  set_host_logger_debug(false);
  log::set_sink(previous);
  // Comparing the whole text also proves that neither refused line left a trace.
  EXPECT_EQ(written,
            "[velkor] INFO velkor::telemetry::pipe: kept n=2\n"
            "[velkor] DEBUG velkor::telemetry::pipe: telemetry batch sent\n");
}

}  // namespace
}  // namespace velkor::ffi
