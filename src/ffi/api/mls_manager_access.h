// The MLS-handle way into the engine of the host methods that only borrow
// the MLS manager: the protocol lock just long enough to take the handle,
// then the manager's own lock.
#pragma once

#include <utility>

#include "engine/mls/mls_handle.h"
#include "engine/velkor.h"
#include "ffi/api/field_lock.h"
#include "ffi/api/velkor_api.h"
#include "mls/manager/mls_manager.h"

namespace velkor::ffi {

template <typename F>
auto VelkorApi::with_mls_manager_reader(F&& operation)
    -> std::expected<typename std::invoke_result_t<F, mls::MlsManager&>::value_type, VelkorError> {
  engine::MlsManagerHandle handle;
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    handle = inner_->mls_manager();
  }
  if (!handle) return std::unexpected(VelkorError(VelkorError::Kind::MlsNotInitialized));
  auto manager = read_or_fail(*handle, kMlsManagerField);
  if (!manager) return std::unexpected(std::move(manager.error()));
  if (!**manager) return std::unexpected(VelkorError(VelkorError::Kind::MlsNotInitialized));
  auto result = std::forward<F>(operation)(***manager);
  if (!result) return std::unexpected(VelkorError(VelkorError::Kind::Mls, result.error().display()));
  return std::move(*result);
}

}  // namespace velkor::ffi
