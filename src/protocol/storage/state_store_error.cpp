/*
 * Turns storage errors into display texts, and keeps the first one when several operations may
 * fail.
 */
#include "protocol/storage/state_store_error.h"

#include <fmt/format.h>

namespace velkor::protocol {

std::string StateStoreError::display() const {
  switch (kind) {
    case Kind::NotFound:
      return fmt::format("Protocol state entry not found: {}", text);
    case Kind::Corrupted:
      return fmt::format("Protocol state entry corrupted: {}", text);
    case Kind::StoreFailed:
      return fmt::format("Failed to store protocol state: {}", text);
    case Kind::LoadFailed:
      return fmt::format("Failed to load protocol state: {}", text);
    // Leaves the switch for the return below it, so the function has a return on every path.
    case Kind::DeleteFailed:
      break;
  }
  return fmt::format("Failed to delete protocol state: {}", text);
}

void keep_first_error(std::optional<std::string>& slot, StateStoreError error) {
  // Later errors are discarded, so one slot can be passed through a whole series of operations.
  if (!slot) slot = error.display();
}

}  // namespace velkor::protocol
