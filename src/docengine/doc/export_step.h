// An export's encoding step, run while the caller holds the document locks
// it needs: a fault in it becomes an error before those locks go, so that
// none is left poisoned and the export's own clean-up still runs.
// Thread-safe as the step is.
#pragma once

#include <expected>
#include <utility>

#include "docengine/common/encode_error.h"
#include "docengine/doc/doc_block.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

// `step`: () -> std::expected<T, SorvEncodeError>.
template <typename Step>
auto run_export_step(const DocBlock& block, Step&& step) -> decltype(std::forward<Step>(step)()) {
  try {
    block.probe_fault(FaultSeam::Export);
    return std::forward<Step>(step)();
  } catch (const InternalFault& fault) {
    return std::unexpected(SorvEncodeError::internal_error(fault.what()));
  }
}

}  // namespace velkor::docengine
