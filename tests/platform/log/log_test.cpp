/*
 * Tests how the emit functions hand records to the current sink, and what a capturing and a stderr
 * sink do with them. The current sink is shared by all threads, so a test that installs one must
 * put the former back. ScopedCapture does this when it goes out of scope; the test that calls
 * set_sink directly ends by setting null.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace velkor::platform::log {
namespace {

TEST(Log, SilentWithoutSink) {
  // Needs a process without a sink: one left behind by an earlier test would stop this test here.
  ASSERT_EQ(current_sink(), nullptr);
  EXPECT_FALSE(enabled());
  testing::internal::CaptureStderr();
  error("velkor::test", "nobody listens", {{"peer_id", "p"}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Log, LevelNames) {
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
  EXPECT_EQ(level_name(Level::Debug), "DEBUG");
  EXPECT_EQ(level_name(Level::Info), "INFO");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Error), "ERROR");
}

TEST(Log, CaptureKeepsRecordsInOrderAndRestoresThePreviousSink) {
  {
    ScopedCapture capture;
    EXPECT_TRUE(enabled());
    trace("velkor::a", "t");
    debug("velkor::a", "d");
    info("velkor::b", "i", {{"peer_id", "alice"}});
    warn("velkor::c", "w", {{"group_id", "g"}, {"error", "boom"}});
    error("velkor::d", "e");
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].level, Level::Trace);
    EXPECT_EQ(records[1].level, Level::Debug);
    EXPECT_EQ(records[2].target, "velkor::b");
    ASSERT_EQ(records[2].fields.size(), 1u);
    EXPECT_EQ(records[2].fields[0].name, "peer_id");
    EXPECT_EQ(records[2].fields[0].value, "alice");
    EXPECT_EQ(records[3].message, "w");
    EXPECT_EQ(records[3].fields[1].value, "boom");
    EXPECT_EQ(records[4].level, Level::Error);

    {
      // The inner capture replaces the outer one instead of adding to it. The outer sink therefore
      // ends with 5 + 1 = 6 records, not 7.
      ScopedCapture inner;
      info("velkor::inner", "only inside");
      EXPECT_EQ(inner.sink().records().size(), 1u);
    }
    info("velkor::outer", "back outside");
    EXPECT_EQ(capture.sink().records().size(), 6u);
    capture.sink().clear();
    EXPECT_TRUE(capture.sink().records().empty());
  }
  EXPECT_EQ(current_sink(), nullptr);
  EXPECT_FALSE(enabled());
}

TEST(Log, SetSinkReturnsThePreviousOne) {
  auto first = std::make_shared<CaptureSink>();
  auto second = std::make_shared<CaptureSink>();
  // set_sink returns the sink it replaces, which lets a caller restore it. Setting null turns
  // logging off.
  EXPECT_EQ(set_sink(first), nullptr);
  EXPECT_EQ(set_sink(second), first);
  EXPECT_EQ(current_sink(), second);
  EXPECT_EQ(set_sink(nullptr), second);
  EXPECT_FALSE(enabled());
}

TEST(Log, StderrLineForm) {
  EXPECT_EQ(StderrSink::format_line({Level::Debug, "velkor::telemetry::pipe", "flushed 3 records", {}}),
            "[velkor] DEBUG velkor::telemetry::pipe: flushed 3 records");
  // An empty message still leaves the colon and the blank after it.
  EXPECT_EQ(StderrSink::format_line({Level::Warn, "velkor_bind", "", {}}), "[velkor] WARN velkor_bind: ");
  EXPECT_EQ(StderrSink::format_line({Level::Error, "velkor::x", "failed", {{"peer_id", "p1"}, {"error", "e"}}}),
            "[velkor] ERROR velkor::x: failed peer_id=p1 error=e");

  StderrSink sink;
  testing::internal::CaptureStderr();
  // write is called on the sink directly, so nothing is installed. It adds the newline that
  // format_line leaves out.
  sink.write({Level::Info, "velkor::telemetry::pipe", "started", {}});
  sink.write({Level::Error, "velkor::telemetry::pipe", "stopped", {}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[velkor] INFO velkor::telemetry::pipe: started\n[velkor] ERROR velkor::telemetry::pipe: stopped\n");
}

TEST(Log, ConcurrentEmittersLoseNothing) {
  ScopedCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value: the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) info("velkor::threads", std::to_string(t));
    });
  }
  // Swapping sinks while others log must be safe too.
  for (int i = 0; i < 50; ++i) set_sink(current_sink());
  // The threads must end before the records are counted and before the capture is destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(capture.sink().records().size(), 1000u);
}

}  // namespace
}  // namespace velkor::platform::log
