/*
 * Checks locks that become poisoned when an exclusive holder leaves by an exception. The strict
 * calls, lock() and read(), then return an error, while the recovering helpers still hand out the
 * value and log a warning on each use. The tests poison a lock on a second thread, join it, and
 * then look at the value left behind and at the records held by ScopedCapture. The capture has to
 * exist before the calls whose warnings are counted.
 */
#include "core/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/log/log.h"

namespace velkor::core {
namespace {

namespace log = platform::log;

const std::string kMutexWarning = "Mutex poisoned \u2014 recovering with inner value";
const std::string kRwLockWarning = "RwLock poisoned \u2014 recovering with inner value";

template <typename Lock>
void poison_by_throwing(Lock& lock) {
  // The guard lives inside the try block, so unwinding releases it before the handler runs, and
  // that release is what poisons the lock. The exception has to be caught on this thread, or the
  // program would terminate. Joining makes sure the poisoning is done when the function returns.
  std::thread([&] {
    try {
      auto guard = lock.lock_exclusive();
      *guard = 42;
      throw std::runtime_error("fails inside");
    } catch (const std::runtime_error&) {
    }
  }).join();
}

TEST(LockHelpers, NeverPoisonedLockLogsNothing) {
  log::ScopedCapture capture;
  PoisonableMutex<int> lock(1);
  { EXPECT_EQ(*lock_or_recover(lock), 1); }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_TRUE(capture.sink().records().empty());
  EXPECT_TRUE(lock.lock().has_value());
}

TEST(LockHelpers, ThrowingHolderPoisonsMutexAndEveryRecoveryWarns) {
  log::ScopedCapture capture;
  PoisonableMutex<int> lock(0);
  poison_by_throwing(lock);
  ASSERT_TRUE(lock.is_poisoned());

  // The call whose location is checked must stay on the very next line; a line put between them
  // breaks the comparison.
  const int line = __LINE__ + 1;
  { EXPECT_EQ(*lock_or_recover(lock), 42); }  // the value as the throwing thread left it
  { auto again = lock_or_recover(lock); }

  auto records = capture.sink().records();
  // Two recoveries give two records: the first one does not clear the poison, and is_poisoned()
  // logs nothing itself.
  ASSERT_EQ(records.size(), 2u);
  const log::Record& first = records[0];
  EXPECT_EQ(first.level, log::Level::Warn);
  EXPECT_EQ(first.target, "velkor_core::sync");
  EXPECT_EQ(first.message, kMutexWarning);
  ASSERT_EQ(first.fields.size(), 1u);
  EXPECT_EQ(first.fields[0].name, "location");
  const std::string prefix = std::string(__FILE__) + ":" + std::to_string(line) + ":";
  EXPECT_TRUE(first.fields[0].value.starts_with(prefix)) << first.fields[0].value;
  EXPECT_GT(std::stoi(first.fields[0].value.substr(prefix.size())), 0);
  EXPECT_TRUE(lock.is_poisoned());  // never cleared

  auto strict = lock.lock();
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().display(), "poisoned lock: another task failed inside");
}

TEST(LockHelpers, TakingAndReleasingDuringOneUnwindDoesNotPoison) {
  PoisonableMutex<int> lock(0);
  struct LocksOnUnwind {
    PoisonableMutex<int>& lock;
    // The guard is both taken and released while the exception is already in flight. A release
    // that merely asked whether an exception is active would poison the lock here, although
    // nothing failed while it was held.
    ~LocksOnUnwind() {
      auto guard = lock_or_recover(lock);
      *guard = 7;
    }
  };
  try {
    LocksOnUnwind locker{lock};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(*lock_or_recover(lock), 7);
}

TEST(LockHelpers, ReadersShareAndNeverPoison) {
  PoisonableRwLock<int> lock(5);
  std::atomic<int> inside{0};
  std::atomic<bool> both_seen{false};
  auto reader = [&] {
    auto guard = read_or_recover(lock);
    inside.fetch_add(1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (inside.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (inside.load() == 2) both_seen = true;
  };
  std::thread a(reader);
  std::thread b(reader);
  a.join();
  b.join();
  EXPECT_TRUE(both_seen);

  std::thread([&] {
    try {
      auto guard = read_or_recover(lock);
      throw std::runtime_error("reader fails");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_FALSE(lock.is_poisoned());
}

TEST(LockHelpers, ThrowingWriterPoisonsRwLock) {
  log::ScopedCapture capture;
  PoisonableRwLock<int> lock(0);
  std::thread([&] {
    try {
      auto guard = write_or_recover(lock);
      *guard = 9;
      throw std::runtime_error("writer fails");
    } catch (const std::runtime_error&) {
    }
  }).join();
  ASSERT_TRUE(lock.is_poisoned());
  // The throwing writer used the recovering call too, but the lock was not yet poisoned, so
  // nothing has been logged so far.
  EXPECT_TRUE(capture.sink().records().empty());

  { EXPECT_EQ(*read_or_recover(lock), 9); }
  { *write_or_recover(lock) = 10; }
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, kRwLockWarning);
  EXPECT_EQ(records[1].message, kRwLockWarning);
  EXPECT_FALSE(lock.read().has_value());
}

}  // namespace
}  // namespace velkor::core
