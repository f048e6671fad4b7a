// Object handles of the C interface: a pointer to a heap box holding one
// exported object and a signed 64-bit atomic reference count. A constructor
// hands out one reference; clone adds one; every method call and free
// consumes one; the object dies with the last. While it dies (its
// destructor may call host code that still names the handle) the count
// stays 0: no reference can be added again and releasing does nothing.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "platform/base/internal_fault.h"

namespace velkor::ffi {

template <typename T>
class HandleBox {
 public:
  // A new object behind a handle that carries one reference.
  template <typename... Args>
  static void* make(Args&&... args) {
    return new HandleBox(std::forward<Args>(args)...);
  }

  // Throws InternalFault on a null handle.
  static HandleBox& from(void* handle) {
    fault_unless(handle != nullptr, "null object handle");
    return *static_cast<HandleBox*>(handle);
  }

  // False, adding nothing, when the object is being released. A reference
  // count past 2^63 - 1 cannot be represented: the process stops rather
  // than let the object die under a live handle.
  static bool add_ref(void* handle) {
    std::atomic<std::int64_t>& refs = from(handle).refs_;
    std::int64_t count = refs.load(std::memory_order_relaxed);
    do {
      if (count == 0) return false;
      if (count == std::numeric_limits<std::int64_t>::max()) std::abort();
    } while (!refs.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
    return true;
  }

  // Whether the last reference is gone and the object is being destroyed:
  // only code the destruction calls can still hold the handle.
  static bool releasing(void* handle) { return from(handle).refs_.load(std::memory_order_acquire) == 0; }

  static void release(void* handle) {
    HandleBox* box = &from(handle);
    std::int64_t count = box->refs_.load(std::memory_order_relaxed);
    do {
      if (count == 0) return;
    } while (!box->refs_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
    if (count == 1) delete box;
  }

  T& value() { return value_; }

 private:
  template <typename... Args>
  explicit HandleBox(Args&&... args) : value_(std::forward<Args>(args)...) {}

  std::atomic<std::int64_t> refs_{1};
  T value_;
};

// The one reference a method call consumes, released when the call ends on
// every path.
template <typename T>
class HandleRef {
 public:
  // Takes over the reference the handle argument carries.
  explicit HandleRef(void* handle) : handle_(&HandleBox<T>::from(handle)) {}
  HandleRef(HandleRef&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  HandleRef& operator=(HandleRef&&) = delete;
  HandleRef(const HandleRef&) = delete;
  HandleRef& operator=(const HandleRef&) = delete;
  ~HandleRef() {
    if (handle_ != nullptr) HandleBox<T>::release(handle_);
  }

  T& operator*() const { return static_cast<HandleBox<T>*>(handle_)->value(); }
  T* operator->() const { return &**this; }

 private:
  void* handle_;
};

}  // namespace velkor::ffi
