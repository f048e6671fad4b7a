/*
 * Builds the display text of a CoreError: a fixed prefix for its kind, then the text or number
 * payload.
 */
#include "core/core_error.h"

namespace velkor::core {

std::string CoreError::display() const {
  switch (kind) {
    case Kind::InvalidMessage:
      return "Invalid message: " + text;
    case Kind::InvalidUserId:
      return "Invalid user ID: " + text;
    case Kind::InvalidAppId:
      return "Invalid app ID: " + text;
    case Kind::InvalidTtl:
      // std::to_string takes the uint8_t as an integer, so 255 prints as "255" and not as a
      // character.
      return "Invalid TTL: " + std::to_string(number);
    case Kind::InvalidHopCount:
      return "Invalid hop count: " + std::to_string(number);
    case Kind::Serialization:
      return "Serialization error: " + text;
    case Kind::Deserialization:
      return "Deserialization error: " + text;
    case Kind::InvalidServiceId:
      return "Invalid service ID: " + text;
    case Kind::Other:
      return text;
  }
  return text;
}

}  // namespace velkor::core
