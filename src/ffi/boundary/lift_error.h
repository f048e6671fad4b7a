// The failure of lifting a boundary value from host bytes: a reason text
// for the failed-lift message, or a declared error already in wire form.
// Value type.
#pragma once

#include <optional>
#include <string>

#include "platform/base/bytes.h"

namespace velkor::ffi {

struct LiftError {
  std::string reason;
  // Set when the failure is itself a declared error of the call: its wire
  // form, reported with call status 1 instead of the failed-lift message.
  std::optional<Bytes> declared;
  // The value held text that is not UTF-8: a call whose declared error can
  // name a bad argument reports it as one.
  bool invalid_utf8 = false;

  friend bool operator==(const LiftError&, const LiftError&) = default;
};

}  // namespace velkor::ffi
