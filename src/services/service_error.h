// ServiceError: the one error of the mesh-services operations, a kind and
// the text its display form frames. Value type.
#pragma once

#include <string>

namespace velkor::services {

struct ServiceError {
  enum class Kind { Serialization, PayloadTooLarge, InvalidStatus };
  Kind kind;
  std::string text;

  static ServiceError serialization(std::string writer_error) { return {Kind::Serialization, std::move(writer_error)}; }
  static ServiceError payload_too_large(std::string sentence) { return {Kind::PayloadTooLarge, std::move(sentence)}; }
  static ServiceError invalid_status(std::string status) { return {Kind::InvalidStatus, std::move(status)}; }

  // "serialization error: …", "payload too large: …",
  // "invalid status: … (expected one of: ok, not_found, error)"
  std::string display() const;

  friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

}  // namespace velkor::services
