// How failures of the MLS library reach the manager's callers: a storage
// failure keeps the adapter's own MlsError, anything else becomes the
// caller's kind around the library's text. Pure functions.
#pragma once

#include <string>

#include "mls/mls_error.h"
#include "platform/mls/mls_lib_error.h"

namespace velkor::mls {

// The adapter's MlsError when the storage failed, else `kind` with the
// library's text.
MlsError from_library(const platform::mls::MlsLibError& error, MlsError::Kind kind);
// The text of the failure (the adapter's MlsError display when it carries one).
std::string library_error_text(const platform::mls::MlsLibError& error);
// The debug rendering of the failure (the adapter's MlsError debug form
// when it carries one).
std::string library_error_debug(const platform::mls::MlsLibError& error);

}  // namespace velkor::mls
