// What a call throws as an InternalFault, for tests that check invariant
// failures. Header-only test helper.
#pragma once

#include <string>

#include "platform/base/internal_fault.h"

namespace velkor::test_support {

// The fault's text, or "no fault" when the call returns.
template <class F>
std::string fault_text(F&& f) {
  try {
    f();
  } catch (const InternalFault& fault) {
    return fault.what();
  }
  return "no fault";
}

}  // namespace velkor::test_support
