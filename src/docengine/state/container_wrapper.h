// One slot of the container store: a container's live state and whether the
// stored copy is current. Not thread-safe: used under the document-state lock.
#pragma once

#include <optional>
#include <utility>

#include "docengine/common/container_idx.h"
#include "docengine/common/container_type.h"
#include "docengine/state/container_state.h"

namespace velkor::docengine {

class ContainerWrapper {
 public:
  // Around a state not stored yet: unflushed.
  explicit ContainerWrapper(ContainerState state) : type_(state.idx().get_type()), state_(std::move(state)) {}

  ContainerType container_type() const { return type_; }
  // Whether the wrapper holds the container of `idx` (same type, and for an
  // unknown type the same kind code).
  bool matches(ContainerIdx idx) const { return type_ == idx.get_type(); }

  bool is_flushed() const { return flushed_; }
  void set_flushed(bool flushed) { flushed_ = flushed; }

  const std::optional<ContainerState>& state() const { return state_; }
  // Handing out a mutable state means the stored copy may go stale.
  // REQUIRES: the state is decoded (else InternalFault).
  ContainerState& state_mut();

 private:
  ContainerType type_;
  std::optional<ContainerState> state_;
  bool flushed_ = false;
};

}  // namespace velkor::docengine
