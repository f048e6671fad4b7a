/*
 * Turns an MLS library error into the manager's error, text or debug form, asking adapter_error
 * first each time, so a storage failure keeps its own kind and the kind passed in goes unused.
 */
#include "mls/manager/library_errors.h"

#include "mls/storage/mls_storage_adapter.h"

namespace velkor::mls {

MlsError from_library(const platform::mls::MlsLibError& error, MlsError::Kind kind) {
  if (auto carried = adapter_error(error)) return std::move(*carried);
  return MlsError::with_text(kind, error.display());
}

std::string library_error_text(const platform::mls::MlsLibError& error) {
  if (auto carried = adapter_error(error)) return carried->display();
  return error.display();
}

std::string library_error_debug(const platform::mls::MlsLibError& error) {
  if (auto carried = adapter_error(error)) return carried->debug();
  return error.display();
}

}  // namespace velkor::mls
