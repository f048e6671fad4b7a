// The generic future of the C interface: a scheduler state (empty, woken,
// continuation stored, cancelled) and a result slot, each behind its own
// mutex, driven by the host through poll, cancel, complete and free.
// Thread-safe; continuations run on the thread that triggers them, outside
// the future's locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "ffi/boundary/byte_buffer.h"
#include "ffi/boundary/call_status.h"
#include "platform/base/bytes.h"
#include "platform/base/internal_fault.h"

namespace velkor::ffi {

using FutureContinuation = void (*)(void* data, std::int8_t poll_code);

enum class PollCode : std::int8_t { Ready = 0, MaybeReady = 1 };

class FutureScheduler {
 public:
  // Stores the continuation: called at once with MaybeReady when a wake has
  // already arrived, or with Ready when the future was cancelled. A
  // continuation stored before is called with Ready and replaced.
  void store(FutureContinuation continuation, void* data);
  // Calls a stored continuation with MaybeReady, or records the wake.
  void wake();
  // Calls a stored continuation with Ready; later polls see the future
  // cancelled.
  void cancel();
  bool is_cancelled() const;

 private:
  enum class State : std::uint8_t { Empty, Woken, Stored, Cancelled };
  mutable std::mutex mutex_;
  State state_ = State::Empty;
  FutureContinuation continuation_ = nullptr;
  void* data_ = nullptr;
};

// The outcome of the work behind a future: the value, or a failure code
// (1 declared error, 2 unexpected failure) with its error bytes.
template <typename Value>
struct FutureCompletion {
  Value value{};
  CallCode code = CallCode::Success;
  Bytes error;
};

// CRet is the C result type of the export family (a number, ByteBuffer or
// void); results are held as owned bytes until complete hands them out.
template <typename CRet>
class Future : public std::enable_shared_from_this<Future<CRet>> {
 public:
  using Value = std::conditional_t<std::is_void_v<CRet>, std::monostate,
                                   std::conditional_t<std::is_same_v<CRet, ByteBuffer>, Bytes, CRet>>;
  using Completion = FutureCompletion<Value>;
  // Polls the work once: its completion when finished, none when it will
  // call `wake` once progress is possible.
  using Work = std::function<std::optional<Completion>(std::function<void()> wake)>;

  explicit Future(Work work) : work_(std::move(work)) {}

  void poll(FutureContinuation continuation, void* data) {
    fault_unless(continuation != nullptr, "null future continuation");
    if (scheduler_.is_cancelled()) {
      continuation(data, static_cast<std::int8_t>(PollCode::Ready));
      return;
    }
    if (poll_work()) {
      continuation(data, static_cast<std::int8_t>(PollCode::Ready));
      return;
    }
    scheduler_.store(continuation, data);
  }

  void cancel() {
    scheduler_.cancel();
    std::scoped_lock lock(result_mutex_);
    work_ = nullptr;
  }

  // Takes the result slot: the value with the status untouched, a failure
  // written into the status, or code 3 when nothing (or nothing any more)
  // is there.
  CRet complete(CallStatus* status) {
    std::optional<Completion> done;
    {
      std::scoped_lock lock(result_mutex_);
      done = std::exchange(result_, std::nullopt);
      work_ = nullptr;
    }
    if (!done) {
      set_call_error(status, CallCode::Cancelled, {});
      return zero();
    }
    if (done->code != CallCode::Success) {
      set_call_error(status, done->code, done->error);
      return zero();
    }
    if constexpr (std::is_void_v<CRet>) {
      return;
    } else if constexpr (std::is_same_v<CRet, ByteBuffer>) {
      return buffer_from(done->value);
    } else {
      return done->value;
    }
  }

 private:
  static CRet zero() {
    if constexpr (!std::is_void_v<CRet>) return CRet{};
  }

  // True once a result is in the slot. The work runs with no lock held,
  // so a continuation it wakes may poll again.
  bool poll_work() {
    Work work;
    {
      std::scoped_lock lock(result_mutex_);
      if (result_) return true;
      if (!work_) return false;
      work = std::exchange(work_, nullptr);
    }
    std::optional<Completion> outcome = work([weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->scheduler_.wake();
    });
    std::scoped_lock lock(result_mutex_);
    if (outcome) {
      result_ = std::move(outcome);
      return true;
    }
    if (!scheduler_.is_cancelled()) work_ = std::move(work);
    return false;
  }

  FutureScheduler scheduler_;
  std::mutex result_mutex_;
  Work work_;
  std::optional<Completion> result_;
};

// The host's handle: a box around one shared reference to the future.
template <typename CRet>
struct FutureHandle {
  std::shared_ptr<Future<CRet>> future;

  static void* make(std::shared_ptr<Future<CRet>> future) { return new FutureHandle{std::move(future)}; }

  // A reference held for the duration of one call.
  static std::shared_ptr<Future<CRet>> get(void* handle) {
    fault_unless(handle != nullptr, "null future handle");
    return static_cast<FutureHandle*>(handle)->future;
  }

  // Cancels, then drops the handle's reference with any result.
  static void free(void* handle) {
    fault_unless(handle != nullptr, "null future handle");
    std::unique_ptr<FutureHandle> box(static_cast<FutureHandle*>(handle));
    box->future->cancel();
  }
};

}  // namespace velkor::ffi
