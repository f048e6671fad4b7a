#include "docengine/common/engine_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "docengine/common/lazy_load.h"
#include "support/fault_text.h"

namespace velkor::docengine {
namespace {

template <typename Lock>
void fail_while_holding(Lock& lock) {
  std::thread([&lock] {
    try {
      auto guard = lock.lock();
      *guard += 1;
      throw std::runtime_error("failure inside the critical section");
    } catch (const std::runtime_error&) {
    }
  }).join();
}

using test_support::fault_text;

TEST(EngineLock, FailureWhileHeldPoisonsForGood) {
  SorvMutex<int> sorv(0);
  EngineMutex<int> plain(0);
  fail_while_holding(sorv);
  fail_while_holding(plain);
  EXPECT_TRUE(sorv.is_poisoned());
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The lock is released again after each refusal, so the second attempt
    // fails the same way instead of blocking.
    EXPECT_EQ(fault_text([&] { (void)sorv.lock(); }), "poisoned SorvMutex");
    EXPECT_EQ(fault_text([&] { (void)plain.lock(); }), "poisoned mutex");
  }
}

TEST(EngineLock, NormalUseDoesNotPoison) {
  EngineMutex<std::vector<int>> values;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&values, t] {
      for (int i = 0; i < 1000; ++i) values.lock()->push_back(t);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(values.lock()->size(), 4000u);
  EXPECT_FALSE(values.is_poisoned());
  // An exception thrown and caught after the guard is gone changes nothing.
  try {
    { auto guard = values.lock(); }
    throw std::runtime_error("after release");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(values.is_poisoned());
}

// Threads contend through `with`: a failure caught inside the scope leaves
// the lock as it was, one leaving the scope poisons it for every thread.
template <typename Lock>
void contend_then_fail(Lock& lock, const std::string& poisoned) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&lock] {
      for (int i = 0; i < kRounds; ++i) {
        lock.with([](int& value) {
          // Read, fail and write back: a second holder would lose counts.
          const int seen = value;
          try {
            throw std::runtime_error("caught inside the scope");
          } catch (const std::runtime_error&) {
          }
          value = seen + 1;
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(lock.with([](int& value) { return value; }), kThreads * kRounds);

  // One thread's failure leaves the scope while the others keep taking it:
  // each of them is refused from then on (they give up kRounds rounds after
  // the failure).
  std::vector<std::string> refusals(kThreads);
  std::atomic<bool> failed{false};
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&lock, &refusals, &failed, t] {
      for (int i = 0, after = 0; after < kRounds; ++i) {
        try {
          lock.with([&](int& value) {
            if (t == 0 && i == 100) throw std::runtime_error("leaves the scope");
            ++value;
          });
        } catch (const InternalFault& fault) {
          refusals[static_cast<std::size_t>(t)] = fault.what();
          return;
        } catch (const std::runtime_error&) {
          failed = true;
        }
        if (failed) ++after;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& refusal : refusals) EXPECT_EQ(refusal, poisoned);
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_EQ(fault_text([&] { (void)lock.lock(); }), poisoned);
  EXPECT_EQ(fault_text([&] { lock.with([](int&) {}); }), poisoned);
}

TEST(EngineLock, WithScopePoisonsOnlyWhenAFailureLeavesIt) {
  SorvMutex<int> sorv(0);
  EngineMutex<int> plain(0);
  contend_then_fail(sorv, "poisoned SorvMutex");
  contend_then_fail(plain, "poisoned mutex");
}

TEST(EngineLock, BusyProbe) {
  SorvMutex<int> m(0);
  EXPECT_FALSE(m.try_lock());
  EXPECT_FALSE(m.try_lock());  // the probe left it free
  {
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
      auto guard = m.lock();
      locked.set_value();
      release.get_future().wait();
    });
    locked.get_future().wait();
    EXPECT_TRUE(m.try_lock());
    release.set_value();
    holder.join();
  }
  EXPECT_FALSE(m.try_lock());
  fail_while_holding(m);
  EXPECT_TRUE(m.try_lock());
}

// Takes the lock inside a destructor that runs during unwinding, then lets
// a second failure pass through the guard.
struct LocksWhileUnwinding {
  SorvMutex<int>* lock;
  ~LocksWhileUnwinding() {
    try {
      auto guard = lock->lock();
      throw std::logic_error("second failure");
    } catch (const std::logic_error&) {
    }
  }
};

TEST(EngineLock, AlreadyFailingThreadDoesNotPoison) {
  SorvMutex<int> m(0);
  try {
    LocksWhileUnwinding locker{&m};
    throw std::runtime_error("first failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_NO_THROW((void)m.lock());
}

TEST(EngineLock, ReaderWriterLock) {
  EngineRwLock<int> rw(5);
  {
    auto r1 = rw.read();
    auto r2 = rw.read();
    EXPECT_EQ(*r1 + *r2, 10);
  }
  *rw.write() = 6;
  // A failing reader does not poison.
  try {
    auto r = rw.read();
    throw std::runtime_error("reader failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(*rw.read(), 6);
  std::thread([&rw] {
    try {
      auto w = rw.write();
      throw std::runtime_error("writer failure");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_EQ(fault_text([&] { (void)rw.read(); }), "poisoned rwlock");
  EXPECT_EQ(fault_text([&] { (void)rw.write(); }), "poisoned rwlock");
}

TEST(LazyLoad, ConvertsOnce) {
  auto lazy = LazyLoad<std::vector<int>, std::string>::from_src({1, 2, 3});
  int conversions = 0;
  auto convert = [&conversions](std::vector<int>&& src) {
    ++conversions;
    std::string out;
    for (int v : src) out += std::to_string(v);
    return out;
  };
  EXPECT_FALSE(lazy.is_loaded());
  EXPECT_EQ(lazy.get_mut(convert), "123");
  lazy.get_mut(convert) += "!";
  EXPECT_EQ(lazy.get_mut(convert), "123!");
  EXPECT_EQ(conversions, 1);
  EXPECT_TRUE(lazy.is_loaded());
}

TEST(LazyLoad, FailedConversionLeavesAnEmptySource) {
  auto lazy = LazyLoad<std::vector<int>, std::size_t>::from_src({1, 2, 3});
  EXPECT_THROW(lazy.get_mut([](std::vector<int>&&) -> std::size_t { throw std::runtime_error("bad"); }),
               std::runtime_error);
  EXPECT_FALSE(lazy.is_loaded());
  EXPECT_EQ(lazy.get_mut([](std::vector<int>&& src) { return src.size(); }), 0u);
  auto loaded = LazyLoad<std::vector<int>, std::size_t>::from_dst(7);
  EXPECT_EQ(loaded.get_mut([](std::vector<int>&&) -> std::size_t { throw std::runtime_error("unused"); }), 7u);
}

}  // namespace
}  // namespace velkor::docengine
