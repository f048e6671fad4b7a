/*
 * Translates a StorageError by its value alone, without the operation or key.
 */
#include "ffi/callbacks/storage_error.h"

namespace velkor::ffi {

mls::MlsStorageError to_engine_storage_error(StorageError error) {
  using Kind = mls::MlsStorageError::Kind;
  switch (error) {
    case StorageError::StoreFailed:
      return {Kind::StoreFailed, "Store failed"};
    case StorageError::LoadFailed:
      return {Kind::LoadFailed, "Load failed"};
    case StorageError::DeleteFailed:
      return {Kind::DeleteFailed, "Delete failed"};
    case StorageError::KeyNotFound:
      return {Kind::KeyNotFound, ""};
    // Leaves the switch for the return below, which also serves values outside the enum. With no
    // default branch, compilers can warn when a new enumerator is not handled.
    case StorageError::CorruptedData:
      break;
  }
  return {Kind::CorruptedData, "Data corrupted"};
}

}  // namespace velkor::ffi
