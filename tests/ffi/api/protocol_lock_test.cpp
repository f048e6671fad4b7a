/*
 * Exercises ProtocolLock without an engine around it: what it tells other threads about its
 * holder, and which exceptions leave it poisoned. A helper thread keeps the lock while the test
 * thread reads the diagnostics, with the holding time driven by a manual clock. Other tests throw
 * while a guard is alive, release it early or take it during an unwind, then see whether the lock
 * still opens.
 */
#include "ffi/api/protocol_lock.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <thread>

#include "ffi/api/host_callbacks.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::ffi {
namespace {

using platform::time::ManualClock;

class ProtocolLockTest : public ::testing::Test {
 protected:
  // Must stay above lock_, which is built from it: members are initialised in the order they are
  // declared.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  ProtocolLock lock_{clock_};
};

// Holds the lock on its own thread until told to let go.
class Holder {
 public:
  Holder(ProtocolLock& lock, const char* thread_name, std::source_location site) {
    thread_ = std::thread([&lock, thread_name, site, this] {
      if (thread_name != nullptr) pthread_setname_np(pthread_self(), thread_name);
      auto guard = lock.lock(site);
      held_.set_value();
      release_.get_future().wait();
    });
    // Waits until the thread has the lock, so a test may read the diagnostics as soon as the
    // constructor returns.
    held_.get_future().wait();
  }
  ~Holder() {
    // Has to precede the join, or the join would wait for a thread that is itself waiting for this
    // signal.
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> held_;
  std::promise<void> release_;
  std::thread thread_;
};

TEST_F(ProtocolLockTest, FreeLockReportsNothing) {
  EXPECT_EQ(lock_.diagnostics(), LockDiagnostics{});
  { auto guard = lock_.lock(); }
  EXPECT_EQ(lock_.diagnostics(), LockDiagnostics{});
}

TEST_F(ProtocolLockTest, SecondThreadSeesTheHolderWithoutWaiting) {
  const std::source_location site = std::source_location::current();
  {
    Holder holder(lock_, "velkor-worker", site);
    LockDiagnostics seen = lock_.diagnostics();
    EXPECT_TRUE(seen.held);
    EXPECT_EQ(seen.holder, "velkor-worker");
    EXPECT_EQ(seen.location, std::string(site.file_name()) + ":" + std::to_string(site.line()));
    EXPECT_EQ(seen.held_ms, 0U);
    // 1,500,999,999 ns is 1500.999999 ms and is cut to 1500, not rounded up; two more seconds make
    // it 3500.
    clock_->advance_nanos(1'500'999'999);
    EXPECT_EQ(lock_.diagnostics().held_ms, 1500U);
    clock_->advance_secs(2);
    EXPECT_EQ(lock_.diagnostics().held_ms, 3500U);
  }
  EXPECT_EQ(lock_.diagnostics(), LockDiagnostics{});
}

TEST_F(ProtocolLockTest, UnnamedThreadIsNamedByItsNumber) {
  Holder holder(lock_, nullptr, std::source_location::current());
  const std::string holder_text = lock_.diagnostics().holder;
  EXPECT_TRUE(holder_text.starts_with("unnamed-ThreadId(")) << holder_text;
  EXPECT_TRUE(holder_text.ends_with(")")) << holder_text;
}

TEST_F(ProtocolLockTest, InternalFailurePoisonsForGood) {
  EXPECT_THROW(
      {
        auto guard = lock_.lock();
        throw InternalFault("assertion failed");
      },
      InternalFault);
  EXPECT_TRUE(lock_.is_poisoned());

  // The second attempt shows that a refusal does not clear the poison.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = lock_.lock();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "Internal lock poisoned: inner: poisoned lock: another task failed inside");
    EXPECT_FALSE(lock_.diagnostics().held);
  }

  // Starts after the refused attempts, so the one record expected comes from the recovering lock.
  platform::log::ScopedCapture capture;
  {
    auto guard = lock_.lock_recovering();
    EXPECT_TRUE(lock_.diagnostics().held);
  }
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].level, platform::log::Level::Warn);
  EXPECT_EQ(records[0].target, "velkor_bind");
  EXPECT_EQ(records[0].message, "Mutex poisoned — recovering with inner value");
  ASSERT_EQ(records[0].fields.size(), 1U);
  EXPECT_EQ(records[0].fields[0].name, "lock");
  EXPECT_EQ(records[0].fields[0].value, "inner");
}

TEST_F(ProtocolLockTest, FailureReleasedInsideItsHandlerLeavesTheLockHealthy) {
  EXPECT_THROW(
      {
        auto guard = lock_.lock();
        try {
          throw CallbackFailure("Callback interface failure: host said no");
        } catch (const CallbackFailure&) {
          // Inside the handler the exception counts as caught, so this is an ordinary release, and
          // the rethrow then unwinds past a guard that holds nothing.
          guard->release();
          throw;
        }
      },
      CallbackFailure);
  EXPECT_FALSE(lock_.is_poisoned());
  EXPECT_TRUE(lock_.lock().has_value());
}

TEST_F(ProtocolLockTest, LockTakenDuringAnOlderUnwindIsNotPoisonedByIt) {
  struct LocksWhileUnwinding {
    ProtocolLock& lock;
    ~LocksWhileUnwinding() { auto guard = lock.lock(); }
  };
  // The guard is both taken and dropped while runtime_error is in flight. A lock that merely asked
  // whether some exception was active would poison itself here.
  EXPECT_THROW(
      {
        LocksWhileUnwinding during{lock_};
        throw std::runtime_error("unrelated");
      },
      std::runtime_error);
  EXPECT_FALSE(lock_.is_poisoned());
}

}  // namespace
}  // namespace velkor::ffi
