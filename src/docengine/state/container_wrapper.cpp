#include "docengine/state/container_wrapper.h"

#include "platform/base/internal_fault.h"

namespace velkor::docengine {

ContainerState& ContainerWrapper::state_mut() {
  if (!state_.has_value()) throw InternalFault("container state should be decoded");
  flushed_ = false;
  return *state_;
}

}  // namespace velkor::docengine
