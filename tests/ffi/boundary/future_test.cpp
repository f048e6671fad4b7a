// The future state machine: polling, waking, cancelling and completing.
#include "ffi/boundary/future.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ffi/ffi_test_buffers.h"

namespace velkor::ffi {
namespace {

// Drives a Future by hand through polls, wakes, cancellation, completion and release, and checks
// which code its continuation receives. ManualWork stands in for the asynchronous work: each run
// stores the waker it was given and yields the completion only once `done` is true. record appends
// each code to a Calls, so the vectors show both how often and in what order continuations ran,
// with 0 for ready and 1 for poll again. The work is reached by reference and the Calls by raw
// pointer, so both must outlive the polls and wakes that use them.
struct Calls {
  std::vector<std::int8_t> codes;
};

void record(void* data, std::int8_t code) { static_cast<Calls*>(data)->codes.push_back(code); }

// Work that finishes once `done` is set, and hands out its waker.
struct ManualWork {
  bool done = false;
  std::function<void()> wake;
};

template <typename CRet>
std::shared_ptr<Future<CRet>> manual_future(ManualWork& work, typename Future<CRet>::Completion completion) {
  return std::make_shared<Future<CRet>>(
      [&work, completion](std::function<void()> wake) -> std::optional<typename Future<CRet>::Completion> {
        // Stored before `done` is looked at, so the test holds a waker after a run that finishes
        // as well as after one that does not.
        work.wake = std::move(wake);
        if (work.done) return completion;
        return std::nullopt;
      });
}

TEST(Future, PollStoresTheContinuationUntilAWakeThenCompletes) {
  ManualWork work;
  auto future = manual_future<std::uint32_t>(work, {7, CallCode::Success, {}});
  Calls calls;
  future->poll(record, &calls);
  EXPECT_TRUE(calls.codes.empty());
  // `done` is still false, so the wake only asks for another poll (code 1); the result has to wait
  // for the poll after `done` is set.
  work.wake();
  EXPECT_EQ(calls.codes, (std::vector<std::int8_t>{1}));
  work.done = true;
  future->poll(record, &calls);
  EXPECT_EQ(calls.codes, (std::vector<std::int8_t>{1, 0}));
  CallStatus status{0, kEmptyBuffer};
  EXPECT_EQ(future->complete(&status), 7U);
  EXPECT_EQ(status.code, 0);
  // The result was taken: a second completion reports cancelled.
  EXPECT_EQ(future->complete(&status), 0U);
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(status.error_buf.len, 0U);
}

TEST(Future, AWakeBeforeTheContinuationCallsItAtOnceWithMaybeReady) {
  ManualWork work;
  auto future = manual_future<void>(work, {});
  Calls first;
  future->poll(record, &first);
  work.wake();  // wakes `first`
  Calls second;
  work.wake();  // recorded: nothing stored
  future->poll(record, &second);
  // The 1 arrives inside the poll itself, though the work is still unfinished: the early wake is
  // not lost.
  EXPECT_EQ(second.codes, (std::vector<std::int8_t>{1}));
}

TEST(Future, ASecondStoredContinuationReplacesTheFirst) {
  ManualWork work;
  auto future = manual_future<std::int8_t>(work, {});
  Calls first;
  Calls second;
  future->poll(record, &first);
  future->poll(record, &second);
  // The displaced continuation is called with 0 instead of being dropped, so whoever waits on it
  // is not left hanging.
  EXPECT_EQ(first.codes, (std::vector<std::int8_t>{0}));
  EXPECT_TRUE(second.codes.empty());
}

TEST(Future, CancelCallsTheStoredContinuationAndCompleteReportsCancelled) {
  ManualWork work;
  auto future = manual_future<ByteBuffer>(work, {Bytes{1, 2}, CallCode::Success, {}});
  Calls calls;
  future->poll(record, &calls);
  future->cancel();
  EXPECT_EQ(calls.codes, (std::vector<std::int8_t>{0}));
  future->poll(record, &calls);  // cancelled: ready at once
  EXPECT_EQ(calls.codes, (std::vector<std::int8_t>{0, 0}));
  CallStatus status{0, kEmptyBuffer};
  ByteBuffer result = future->complete(&status);
  // The work never finished, so its {1, 2} is not handed out and the buffer is null.
  EXPECT_EQ(result.data, nullptr);
  EXPECT_EQ(status.code, 3);
}

TEST(Future, FailedWorkReportsItsCodeAndErrorBytes) {
  // Done from the start, so the first poll reports ready without a wake.
  ManualWork work{true, {}};
  auto future = manual_future<ByteBuffer>(work, {Bytes{}, CallCode::Error, Bytes{0, 0, 0, 1}});
  Calls calls;
  future->poll(record, &calls);
  EXPECT_EQ(calls.codes, (std::vector<std::int8_t>{0}));
  CallStatus status{0, kEmptyBuffer};
  EXPECT_EQ(future->complete(&status).data, nullptr);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(testing::take_bytes(status.error_buf), (Bytes{0, 0, 0, 1}));
}

TEST(Future, BufferResultsAreHandedOutOnce) {
  ManualWork work{true, {}};
  auto future = manual_future<ByteBuffer>(work, {Bytes{9, 8, 7}, CallCode::Success, {}});
  Calls calls;
  future->poll(record, &calls);
  CallStatus status{0, kEmptyBuffer};
  EXPECT_EQ(testing::take_bytes(future->complete(&status)), (Bytes{9, 8, 7}));
}

TEST(Future, FreeCancelsAndReleasesTheHandle) {
  ManualWork work;
  void* handle = FutureHandle<std::uint64_t>::make(manual_future<std::uint64_t>(work, {}));
  Calls calls;
  // Leaves a continuation stored, which the free below must call with 0 exactly once.
  FutureHandle<std::uint64_t>::get(handle)->poll(record, &calls);
  FutureHandle<std::uint64_t>::free(handle);
  EXPECT_EQ(calls.codes, (std::vector<std::int8_t>{0}));
  // The waker outlives the future harmlessly.
  work.wake();
  EXPECT_EQ(calls.codes.size(), 1U);
}

}  // namespace
}  // namespace velkor::ffi
