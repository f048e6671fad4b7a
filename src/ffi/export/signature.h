// The checksum of each exported function and callback method, computed at
// compile time from its table entry by the rule of signature_hash.h, except
// where the bindings the library pairs with pin a value. Constexpr, pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ffi/boundary/signature_hash.h"
#include "ffi/export/table_types.h"

namespace velkor::ffi::table {

template <typename T>
struct Describe {
  static constexpr void into(SignatureHash& h) { Codec<T>::describe(h); }
};
template <>
struct Describe<void> {
  static constexpr void into(SignatureHash& h) { h.feed("void"); }
};
template <>
struct Describe<NewHandle> {
  static constexpr void into(SignatureHash& h) { h.feed("handle"); }
};

template <typename E>
struct ErrorName;
template <>
struct ErrorName<NoError> {
  static constexpr std::string_view value = "none";
};
template <>
struct ErrorName<VelkorError> {
  static constexpr std::string_view value = "VelkorError";
};
template <>
struct ErrorName<StorageError> {
  static constexpr std::string_view value = "StorageError";
};

// Checksums fixed by the paired bindings, by export name after
// "bind_velkor_bind_checksum_".
constexpr std::optional<std::uint16_t> pinned_checksum(std::string_view name) {
  struct Pin {
    std::string_view name;
    std::uint16_t value;
  };
  constexpr Pin kPins[] = {
      {"constructor_velkor_new", 30125},       {"method_velkor_start", 10699},
      {"method_velkor_process", 16160},        {"method_velkor_get_state", 51778},
      {"method_velkor_send_message", 52559},   {"func_derive_address", 55050},
      {"method_eventcallback_on_event", 4769},
  };
  for (const Pin& pin : kPins) {
    if (pin.name == name) return pin.value;
  }
  return std::nullopt;
}

}  // namespace velkor::ffi::table

// The checksum of one table entry: kind ("constructor", "method", ...),
// owner, name, then each argument's name and type, the result and the
// declared error. A free function has kind "func" and no owner.
#define VELKOR_DESCRIBE_ARG(Type, arg) \
  h.feed(#arg);                        \
  ::velkor::ffi::table::Describe<Type>::into(h);
#define VELKOR_ENTRY_CHECKSUM(kind, owner, name, Result, Error, ...)                              \
  [] {                                                                                            \
    ::velkor::ffi::SignatureHash h;                                                               \
    h.feed(#kind);                                                                                \
    h.feed(#owner);                                                                               \
    h.feed(#name);                                                                                \
    VELKOR_FOR_EACH_ARG(VELKOR_DESCRIBE_ARG, __VA_ARGS__)                                         \
    h.feed("returns");                                                                            \
    ::velkor::ffi::table::Describe<Result>::into(h);                                              \
    h.feed(::velkor::ffi::table::ErrorName<Error>::value);                                        \
    return ::velkor::ffi::table::pinned_checksum(#kind "_" #owner "_" #name).value_or(h.checksum()); \
  }()
#define VELKOR_FUNCTION_ENTRY_CHECKSUM(name, Result, Error, ...)                       \
  [] {                                                                                  \
    ::velkor::ffi::SignatureHash h;                                                     \
    h.feed("func");                                                                     \
    h.feed(#name);                                                                      \
    VELKOR_FOR_EACH_ARG(VELKOR_DESCRIBE_ARG, __VA_ARGS__)                               \
    h.feed("returns");                                                                  \
    ::velkor::ffi::table::Describe<Result>::into(h);                                    \
    h.feed(::velkor::ffi::table::ErrorName<Error>::value);                              \
    return ::velkor::ffi::table::pinned_checksum("func_" #name).value_or(h.checksum()); \
  }()
