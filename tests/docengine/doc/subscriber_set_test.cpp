/*
 * Checks a registry that delivers to subscribers by key. emit passes the active callbacks of a key
 * to a visitor in registration order, and the visitor's boolean answer decides whether that
 * subscriber stays. While a key is being delivered, insertions and removals for it wait until the
 * delivery ends; a second delivery to it is refused on the same thread and waits on another. The
 * tests thread a log through the visitor, so its content and order are the evidence.
 */
#include "docengine/doc/subscriber_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velkor::docengine {
namespace {

// Each subscriber appends its name to the log; it stays registered unless its
// name is in `drop`.
using Callback = std::function<bool(std::vector<std::string>&)>;
using Set = SubscriberSet<int, Callback, std::string>;

// keep is the answer given on each call; with false the subscriber is dropped after its first
// call.
Callback named(std::string name, bool keep = true) {
  return [name = std::move(name), keep](std::vector<std::string>& log) {
    log.push_back(name);
    return keep;
  };
}

// Use this only for a key the calling thread is not already delivering to, as a refused emit fails
// the expectation here.
std::vector<std::string> deliver(Set& set, int key) {
  std::vector<std::string> log;
  const auto result = set.emit(key, [&](Callback& callback) { return callback(log); });
  EXPECT_TRUE(result.has_value());
  return log;
}

TEST(SubscriberSet, NobodyRegisteredDeliversNothingAndQueuesNothing) {
  Set set;
  EXPECT_TRUE(deliver(set, 1).empty());
  // Delivering to an unknown key must not create an entry for it.
  EXPECT_FALSE(set.contains(1));
  EXPECT_TRUE(set.is_empty());
  EXPECT_FALSE(set.pop_queued().has_value());
}

TEST(SubscriberSet, CallsActiveSubscribersInRegistrationOrderAndDropsThoseAnsweringFalse) {
  Set set;
  set.insert(1, named("a"));
  const auto b = set.insert(1, named("b"));
  set.insert(1, named("once", false));
  set.insert(2, named("other key"));
  set.insert(1, named("c"));

  // An inactive subscriber is skipped but not removed: b keeps its place between a and c, as the
  // second delivery shows. "once" ran in the first delivery, answered false and is gone by the
  // second.
  b.active->store(false);
  EXPECT_EQ(deliver(set, 1), (std::vector<std::string>{"a", "once", "c"}));
  b.active->store(true);
  EXPECT_EQ(deliver(set, 1), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(deliver(set, 2), (std::vector<std::string>{"other key"}));
}

TEST(SubscriberSet, RemovalOfTheLastSubscriberLeavesNoEntry) {
  Set set;
  const auto a = set.insert(1, named("a"));
  const auto b = set.insert(1, named("b"));
  set.remove(a);
  EXPECT_EQ(deliver(set, 1), (std::vector<std::string>{"b"}));
  set.remove(b);
  EXPECT_FALSE(set.contains(1));
  EXPECT_TRUE(deliver(set, 1).empty());

  // The entry must also go when its only subscriber leaves by answering false, not just through
  // remove().
  set.insert(3, named("dropped", false));
  EXPECT_EQ(deliver(set, 3), (std::vector<std::string>{"dropped"}));
  EXPECT_FALSE(set.contains(3));
}

TEST(SubscriberSet, DeliveringToAKeyTwiceOnOneThreadIsRefusedOtherKeysNest) {
  Set set;
  std::vector<std::string> log;
  std::optional<std::expected<void, SubscriberSetError>> inner_same;
  bool recursive_inside = false;
  set.insert(1, [&](std::vector<std::string>&) {
    recursive_inside = set.is_recursive_call(1);
    // The refusal comes before a callback runs, so this visitor adds nothing to log; the one entry
    // found there comes from key 2.
    inner_same = set.emit(1, [&](Callback& callback) { return callback(log); });
    const auto nested = set.emit(2, [&](Callback& callback) { return callback(log); });
    EXPECT_TRUE(nested.has_value());
    EXPECT_FALSE(set.is_recursive_call(2));
    return true;
  });
  set.insert(2, named("nested"));

  EXPECT_FALSE(set.is_recursive_call(1));
  std::vector<std::string> outer_log;
  ASSERT_TRUE(set.emit(1, [&](Callback& callback) { return callback(outer_log); }).has_value());
  EXPECT_TRUE(recursive_inside);
  ASSERT_TRUE(inner_same.has_value());
  ASSERT_FALSE(inner_same->has_value());
  EXPECT_EQ(inner_same->error(), SubscriberSetError::CannotEmitEventDueToRecursiveCall);
  EXPECT_EQ(log, (std::vector<std::string>{"nested"}));
  EXPECT_FALSE(set.is_recursive_call(1));
}

TEST(SubscriberSet, ChangesMadeDuringADeliveryApplyWhenItEnds) {
  Set set;
  // The callbacks capture these by reference before the real registrations exist. The victims are
  // filled in below, ahead of the first emit, and newcomer during it.
  Set::Registration outer_victim{0, 0, nullptr};
  Set::Registration inner_victim{0, 0, nullptr};
  Set::Registration newcomer{0, 0, nullptr};
  std::vector<std::string> log;

  // Inside the delivery to key 1, a delivery to key 2 removes one subscriber
  // of each key: key 2's removal applies when key 2's delivery ends, key 1's
  // stays recorded until key 1's delivery ends.
  set.insert(1, [&](std::vector<std::string>& sink) {
    sink.push_back("outer");
    newcomer = set.insert(1, named("newcomer"));
    EXPECT_TRUE(set.emit(2, [&](Callback& callback) { return callback(sink); }).has_value());
    return true;
  });
  outer_victim = set.insert(1, named("outer victim"));
  set.insert(2, [&](std::vector<std::string>& sink) {
    sink.push_back("inner");
    set.remove(outer_victim);
    set.remove(inner_victim);
    return true;
  });
  inner_victim = set.insert(2, named("inner victim"));

  ASSERT_TRUE(set.emit(1, [&](Callback& callback) { return callback(log); }).has_value());
  // Removed subscribers are skipped for the rest of the delivery; the
  // newcomer waits for the next one.
  EXPECT_EQ(log, (std::vector<std::string>{"outer", "inner"}));

  // The inner callback removes both victims a second time here; removing a registration that is
  // already gone must change nothing.
  EXPECT_EQ(deliver(set, 2), (std::vector<std::string>{"inner"}));
  // Reactivating a removed subscriber's flag does not bring it back: the
  // recorded removals took it out of the registry.
  outer_victim.active->store(true);
  inner_victim.active->store(true);
  std::vector<std::string> second;
  // With the newcomer gone, only the outer subscriber should be left on key 1. A count of 2 below
  // would mean the outer victim had come back.
  set.remove(newcomer);
  ASSERT_TRUE(set.emit(1, [&](Callback&) {
                  // Counted, not called: the outer subscriber would register again.
                  second.push_back("called");
                  return true;
                }).has_value());
  EXPECT_EQ(second.size(), 1U);
  EXPECT_EQ(deliver(set, 2), (std::vector<std::string>{"inner"}));
}

TEST(SubscriberSet, SubscriberRegisteredDuringADeliveryIsCalledByTheNextInOrder) {
  Set set;
  bool registered = false;
  set.insert(1, [&](std::vector<std::string>& sink) {
    sink.push_back("first");
    // This callback runs again in the second delivery; without the flag it would register one more
    // late subscriber each time.
    if (!registered) set.insert(1, named("late"));
    registered = true;
    return true;
  });
  set.insert(1, named("second"));
  EXPECT_EQ(deliver(set, 1), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(deliver(set, 1), (std::vector<std::string>{"first", "second", "late"}));
}

TEST(SubscriberSet, ThrowingCallbackLeavesTheKeyIdleWithItsSubscribers) {
  Set set;
  set.insert(1, [](std::vector<std::string>&) -> bool { throw std::runtime_error("callback failed"); });
  set.insert(1, named("after"));
  std::vector<std::string> log;
  EXPECT_THROW((void)set.emit(1, [&](Callback& callback) { return callback(log); }), std::runtime_error);
  EXPECT_FALSE(set.is_recursive_call(1));

  std::size_t calls = 0;
  // The visitor counts the callbacks without calling them, since the first would throw again. A
  // count of 2 means the exception removed neither subscriber.
  ASSERT_TRUE(set.emit(1, [&](Callback&) {
                  ++calls;
                  return true;
                }).has_value());
  EXPECT_EQ(calls, 2U);
}

TEST(SubscriberSet, AnotherThreadDeliveringToTheKeyIsWaitedOut) {
  Set set;
  std::mutex order_mutex;
  std::vector<std::string> order;
  const auto note = [&](std::string what) {
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(what));
  };
  std::atomic<bool> first_inside{false};
  std::atomic<bool> release_first{false};
  set.insert(1, [&](std::vector<std::string>& who) {
    // Only the first thread's delivery blocks here. It raises first_inside so that the main thread
    // goes on only once key 1 is known to be in delivery.
    if (who.front() == "first") {
      first_inside = true;
      while (!release_first) std::this_thread::yield();
    }
    note(who.front());
    return true;
  });
  set.insert(2, [&](std::vector<std::string>&) {
    note("other key");
    return true;
  });

  std::thread first([&] {
    std::vector<std::string> who{"first"};
    EXPECT_TRUE(set.emit(1, [&](Callback& callback) { return callback(who); }).has_value());
  });
  while (!first_inside) std::this_thread::yield();

  // Keys that do not overlap are delivered at once; the shared key is neither
  // refused nor recursive for this thread, it waits.
  std::vector<std::string> who_other{"other"};
  ASSERT_TRUE(set.emit(2, [&](Callback& callback) { return callback(who_other); }).has_value());
  // Recursion is judged per thread: key 1 is in delivery, but not by this thread.
  EXPECT_FALSE(set.is_recursive_call(1));
  std::thread second([&] {
    std::vector<std::string> who{"second"};
    EXPECT_TRUE(set.emit(1, [&](Callback& callback) { return callback(who); }).has_value());
  });
  // Gives the second thread several retry periods to run into the busy key. The expected order
  // holds without the sleep; it only makes it likely that the waiting is exercised.
  std::this_thread::sleep_for(3 * kSubscriberEmitRetry);
  // Must come before the store: once release_first is true, the first thread may log at any
  // moment.
  note("released");
  release_first = true;
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"other key", "released", "first", "second"}));
}

TEST(SubscriberSet, QueueIsFirstInFirstOut) {
  Set set;
  set.push_queued("one");
  set.push_queued("two");
  EXPECT_EQ(set.pop_queued(), "one");
  // Pushing between pops shows that a new item goes behind "two", which was already waiting.
  set.push_queued("three");
  EXPECT_EQ(set.pop_queued(), "two");
  EXPECT_EQ(set.pop_queued(), "three");
  EXPECT_FALSE(set.pop_queued().has_value());
}

}  // namespace
}  // namespace velkor::docengine
