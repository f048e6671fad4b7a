/*
 * Frames the stored text according to the error's kind to give the display form.
 */
#include "services/service_error.h"

namespace velkor::services {

std::string ServiceError::display() const {
  switch (kind) {
    case Kind::Serialization:
      return "serialization error: " + text;
    case Kind::PayloadTooLarge:
      return "payload too large: " + text;
    case Kind::InvalidStatus:
      return "invalid status: " + text + " (expected one of: ok, not_found, error)";
  }
  // Reached only if kind holds no named enumerator.
  return text;
}

}  // namespace velkor::services
