// The frame every exported function follows: a guard that turns any
// failure into call status 2, the handle's reference consumed once, the
// arguments owned from the start and lifted strictly in order, the
// failed-lift rule, and the lowering of the result or the declared error.
// Stateless templates; each call works on its own arguments.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ffi/boundary/byte_buffer.h"
#include "ffi/boundary/call_status.h"
#include "ffi/boundary/declared_error.h"
#include "ffi/boundary/lift_error.h"
#include "ffi/boundary/object_handle.h"
#include "ffi/boundary/value_codec.h"

namespace velkor::ffi {

// How a boundary type crosses as a whole argument or result: numbers as
// themselves, bool as one signed byte, everything else in a ByteBuffer.
template <typename T>
struct Crossing {
  using CType = ByteBuffer;
  static ByteBuffer lower(const T& value) { return buffer_from(lower_whole(value)); }
};

template <typename T>
  requires BoundaryInteger<T> || std::floating_point<T>
struct Crossing<T> {
  using CType = T;
  static std::expected<T, LiftError> lift(T raw) { return raw; }
  static T lower(T value) { return value; }
};

template <>
struct Crossing<bool> {
  using CType = std::int8_t;
  static std::expected<bool, LiftError> lift(std::int8_t raw) {
    if (raw != 0 && raw != 1) return std::unexpected(LiftError{"unexpected byte for Boolean", {}});
    return raw == 1;
  }
  static std::int8_t lower(bool value) { return value ? 1 : 0; }
};

// A constructor's result: the new object's handle, null on failure.
struct NewHandle {
  void* raw = nullptr;
};

template <>
struct Crossing<NewHandle> {
  using CType = void*;
  static void* lower(NewHandle handle) { return handle.raw; }
};

template <typename T>
using CType = typename Crossing<T>::CType;

template <typename R>
struct CReturnOf {
  using type = CType<R>;
};
template <>
struct CReturnOf<void> {
  using type = void;
};
template <typename R>
using CReturn = typename CReturnOf<R>::type;

// One argument as it arrived, owned by the library from the moment of the
// call (its buffer is released when the slot goes, lifted or not).
template <typename T>
class Arg {
 public:
  Arg(CType<T> raw, const char* name) : raw_(raw), name_(name) {}
  ~Arg() {
    if constexpr (std::same_as<T, platform::crypto::SecretBytes>) raw_.wipe();
  }
  Arg(const Arg&) = delete;
  Arg& operator=(const Arg&) = delete;

  const char* name() const { return name_; }

  std::expected<T, LiftError> lift() {
    if constexpr (std::same_as<CType<T>, ByteBuffer>) {
      return lift_whole<T>(raw_.view());
    } else {
      return Crossing<T>::lift(raw_);
    }
  }

 private:
  std::conditional_t<std::same_as<CType<T>, ByteBuffer>, OwnedBuffer, CType<T>> raw_;
  const char* name_;
};

// "Failed to convert arg 'NAME':\nREASON" with code 2, or code 1 when the
// failure carries a declared error.
void report_failed_lift(CallStatus* status, std::string_view name, const LiftError& error);

// A declared error with a kind for a bad argument: `E::invalid_argument(detail)`.
template <typename E>
concept ArgumentError = DeclaredError<E> && requires(std::string detail) {
  { E::invalid_argument(std::move(detail)) } -> std::same_as<E>;
};

// The detail of such an error for an argument that is not UTF-8:
// "NAME is not valid UTF-8: REASON".
std::string invalid_utf8_detail(std::string_view name, const LiftError& error);

// Runs `body`; any exception becomes call status 2 with its message and
// the zero value of the C result is returned.
template <typename CRet, typename F>
CRet guarded(CallStatus* status, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& failure) {
    set_call_panic(status, failure.what());
  } catch (...) {
    set_call_panic(status, {});
  }
  if constexpr (!std::is_void_v<CRet>) return CRet{};
}

namespace detail {

template <typename T>
struct IsExpected : std::false_type {};
template <typename V, typename E>
struct IsExpected<std::expected<V, E>> : std::true_type {};

template <typename Result, typename Value>
CReturn<Result> lower_result(Value&& value) {
  if constexpr (std::is_void_v<Result>) {
    return;
  } else {
    return Crossing<Result>::lower(std::forward<Value>(value));
  }
}

// Lowers a plain result, or an expected's value or declared error.
template <typename Result, typename Outcome>
CReturn<Result> finish(CallStatus* status, Outcome&& outcome) {
  if constexpr (IsExpected<std::remove_cvref_t<Outcome>>::value) {
    if (!outcome) {
      set_call_error(status, CallCode::Error, lower_declared_error(outcome.error()));
      if constexpr (!std::is_void_v<Result>) return CReturn<Result>{};
      else return;
    }
    if constexpr (std::is_void_v<Result>) {
      return;
    } else {
      return lower_result<Result>(std::move(*outcome));
    }
  } else {
    return lower_result<Result>(std::forward<Outcome>(outcome));
  }
}

// A call whose declared error can name a bad argument reports text that is
// not UTF-8 as that error; any other call, and any other failure, by the
// failed-lift rule.
template <typename Error, typename T>
bool lift_one(CallStatus* status, std::optional<T>& slot, Arg<T>& arg) {
  auto value = arg.lift();
  if (!value) {
    if constexpr (ArgumentError<Error>) {
      if (value.error().invalid_utf8) {
        const Error error = Error::invalid_argument(invalid_utf8_detail(arg.name(), value.error()));
        set_call_error(status, CallCode::Error, lower_declared_error(error));
        return false;
      }
    }
    report_failed_lift(status, arg.name(), value.error());
    return false;
  }
  slot.emplace(std::move(*value));
  return true;
}

// Lifts the arguments in order, stops at the first failure, and on success
// calls `invoke` with the lifted values.
template <typename Result, typename Error, typename Invoke, typename... T, std::size_t... I>
CReturn<Result> lift_and_invoke(CallStatus* status, Invoke&& invoke, std::index_sequence<I...>, Arg<T>&... args) {
  [[maybe_unused]] std::tuple<std::optional<T>...> lifted;
  const bool all_lifted = (lift_one<Error>(status, std::get<I>(lifted), args) && ...);
  if (!all_lifted) {
    if constexpr (!std::is_void_v<Result>) return CReturn<Result>{};
    else return;
  }
  using Outcome = std::invoke_result_t<Invoke, T&&...>;
  try {
    if constexpr (std::is_void_v<Outcome>) {
      std::forward<Invoke>(invoke)(std::move(*std::get<I>(lifted))...);
    } else {
      return finish<Result>(status, std::forward<Invoke>(invoke)(std::move(*std::get<I>(lifted))...));
    }
  } catch (const RaisedError& raised) {
    if constexpr (IsExpected<Outcome>::value) {
      set_call_error(status, CallCode::Error, lower_declared_error(raised));
    } else {
      set_call_panic(status, raised.display());
    }
  }
  if constexpr (!std::is_void_v<Result>) return CReturn<Result>{};
}

}  // namespace detail

// An exported function without an object (constructor, free function):
// `body(values...)` returns the result, or std::expected of it and the
// declared error `Error` (void or any other type for none).
template <typename Result, typename Error = void, typename Body, typename... T>
CReturn<Result> call_function(CallStatus* status, Body&& body, Arg<T>... args) noexcept {
  return guarded<CReturn<Result>>(status, [&]() -> CReturn<Result> {
    return detail::lift_and_invoke<Result, Error>(status, body, std::index_sequence_for<T...>{}, args...);
  });
}

// A method: consumes the handle's one reference on every path, then as
// call_function with `body(object, values...)`.
template <typename Object, typename Result, typename Error = void, typename Body, typename... T>
CReturn<Result> call_method(void* handle, CallStatus* status, Body&& body, Arg<T>... args) noexcept {
  return guarded<CReturn<Result>>(status, [&]() -> CReturn<Result> {
    HandleRef<Object> self(handle);
    return detail::lift_and_invoke<Result, Error>(
        status, [&](T&&... values) { return body(*self, std::move(values)...); }, std::index_sequence_for<T...>{},
        args...);
  });
}

}  // namespace velkor::ffi
