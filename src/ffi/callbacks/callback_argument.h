// A callback-interface argument of an export: the host's u64 handle,
// wrapped in its proxy the moment the export is entered, so the handle is
// released through its free slot whatever happens to the call afterwards.
// One argument per call; not shared.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "ffi/api/host_callbacks.h"
#include "ffi/boundary/call_frame.h"
#include "ffi/boundary/signature_hash.h"

namespace velkor::ffi {

template <typename Proxy>
struct CallbackArg {
  std::shared_ptr<Proxy> proxy;
};

template <typename Proxy>
struct Codec<CallbackArg<Proxy>> {
  static constexpr void describe(SignatureHash& h) {
    h.feed("callback");
    h.feed(Proxy::Interface::name);
  }
};

template <typename Proxy>
struct Crossing<CallbackArg<Proxy>> {
  using CType = std::uint64_t;
};

template <typename Proxy>
class Arg<CallbackArg<Proxy>> {
 public:
  // Never throws: a handle that cannot be wrapped fails the call when the
  // argument's turn to lift comes.
  Arg(std::uint64_t handle, const char* name) : name_(name) {
    try {
      proxy_ = std::make_shared<Proxy>(handle);
    } catch (const std::exception& failure) {
      failure_ = failure.what();
    } catch (...) {
      failure_ = "Unknown panic!";
    }
  }

  const char* name() const { return name_; }

  // An unusable handle is an unexpected failure of the call, not a
  // failed lift.
  std::expected<CallbackArg<Proxy>, LiftError> lift() {
    if (!proxy_) throw CallbackFailure(failure_);
    return CallbackArg<Proxy>{std::move(proxy_)};
  }

 private:
  std::shared_ptr<Proxy> proxy_;
  std::string failure_;
  const char* name_;
};

}  // namespace velkor::ffi
