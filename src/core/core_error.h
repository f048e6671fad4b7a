// CoreError: the one error type of the core message component (message
// model, wire and JSON forms, identifier checks). Value type.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::core {

struct CoreError {
  enum class Kind : std::uint8_t {
    InvalidMessage = 0,
    InvalidUserId = 1,
    InvalidAppId = 2,
    InvalidTtl = 3,
    InvalidHopCount = 4,
    Serialization = 5,
    Deserialization = 6,
    InvalidServiceId = 7,
    Other = 8,
  };

  Kind kind = Kind::Other;
  std::string text;         // payload of every kind except the two numeric ones
  std::uint8_t number = 0;  // payload of InvalidTtl and InvalidHopCount

  static CoreError invalid_message(std::string text) { return {Kind::InvalidMessage, std::move(text)}; }
  static CoreError invalid_user_id(std::string text) { return {Kind::InvalidUserId, std::move(text)}; }
  static CoreError invalid_app_id(std::string text) { return {Kind::InvalidAppId, std::move(text)}; }
  static CoreError invalid_ttl(std::uint8_t ttl) { return {Kind::InvalidTtl, {}, ttl}; }
  static CoreError invalid_hop_count(std::uint8_t hops) { return {Kind::InvalidHopCount, {}, hops}; }
  static CoreError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static CoreError deserialization(std::string text) { return {Kind::Deserialization, std::move(text)}; }
  static CoreError invalid_service_id(std::string text) { return {Kind::InvalidServiceId, std::move(text)}; }
  static CoreError other(std::string text) { return {Kind::Other, std::move(text)}; }

  // "Invalid user ID: User ID cannot be empty", "Invalid hop count: 255", ...
  std::string display() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;
};

}  // namespace velkor::core
