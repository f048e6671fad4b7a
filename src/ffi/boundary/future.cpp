/*
 * Pairs a waiting continuation with the wake or cancellation that releases it, whichever comes
 * first. Each method changes the state under the mutex, takes out the continuation it must call,
 * and calls it only after the lock is dropped, so that continuation may re-enter the scheduler
 * without deadlock. Cancelled is final: no transition leaves it.
 */
#include "ffi/boundary/future.h"

namespace velkor::ffi {

void FutureScheduler::store(FutureContinuation continuation, void* data) {
  FutureContinuation call = nullptr;
  void* call_data = nullptr;
  PollCode code = PollCode::Ready;
  {
    std::scoped_lock lock(mutex_);
    switch (state_) {
      case State::Empty:
        state_ = State::Stored;
        continuation_ = continuation;
        data_ = data;
        return;
      // A wake that came between the caller's poll of the work and this store is spent here;
      // without it the continuation would wait for a wake already gone.
      case State::Woken:
        state_ = State::Empty;
        call = continuation;
        call_data = data;
        code = PollCode::MaybeReady;
        break;
      case State::Stored:
        call = std::exchange(continuation_, continuation);
        call_data = std::exchange(data_, data);
        break;
      case State::Cancelled:
        call = continuation;
        call_data = data;
        break;
    }
  }
  call(call_data, static_cast<std::int8_t>(code));
}

void FutureScheduler::wake() {
  FutureContinuation call = nullptr;
  void* call_data = nullptr;
  {
    std::scoped_lock lock(mutex_);
    if (state_ == State::Stored) {
      state_ = State::Empty;
      call = std::exchange(continuation_, nullptr);
      call_data = std::exchange(data_, nullptr);
    } else if (state_ == State::Empty) {
      // Several wakes before the next store collapse into one.
      state_ = State::Woken;
    }
  }
  if (call != nullptr) call(call_data, static_cast<std::int8_t>(PollCode::MaybeReady));
}

void FutureScheduler::cancel() {
  FutureContinuation call = nullptr;
  void* call_data = nullptr;
  {
    std::scoped_lock lock(mutex_);
    if (state_ == State::Stored) {
      call = std::exchange(continuation_, nullptr);
      call_data = std::exchange(data_, nullptr);
    }
    state_ = State::Cancelled;
  }
  if (call != nullptr) call(call_data, static_cast<std::int8_t>(PollCode::Ready));
}

bool FutureScheduler::is_cancelled() const {
  std::scoped_lock lock(mutex_);
  return state_ == State::Cancelled;
}

}  // namespace velkor::ffi
