/*
 * Turns an error into one line of text, with a prefix chosen by its kind; FieldTooLarge prints
 * byte_count and ignores text.
 */
#include "sealed/sealed_error.h"

#include <fmt/format.h>

namespace velkor::sealed {

std::string SealedError::display() const {
  switch (kind) {
    case Kind::Serialization:
      return "Serialization failed: " + text;
    case Kind::Deserialization:
      return "Deserialization failed: " + text;
    case Kind::InvalidGroupId:
      return "Invalid group id: " + text;
    case Kind::InvalidPublicKey:
      return "Invalid public key: " + text;
    case Kind::FieldTooLarge:
      return fmt::format("Field too large for canonical payload length prefix: {} bytes", byte_count);
  }
  // Reached only when kind holds a value outside the enumerators.
  return text;
}

}  // namespace velkor::sealed
