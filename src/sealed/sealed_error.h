// SealedError: the one error type of the sealed component (envelopes, group
// ids, canonical payloads, identity-key encodings). Value type.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::sealed {

struct SealedError {
  enum class Kind : std::uint8_t {
    Serialization = 0,
    Deserialization = 1,
    InvalidGroupId = 2,
    InvalidPublicKey = 3,
    FieldTooLarge = 4,
  };

  Kind kind = Kind::Serialization;
  std::string text;             // every kind but FieldTooLarge
  std::uint64_t byte_count = 0;  // FieldTooLarge: the field's length

  static SealedError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static SealedError deserialization(std::string text) { return {Kind::Deserialization, std::move(text)}; }
  static SealedError invalid_group_id(std::string text) { return {Kind::InvalidGroupId, std::move(text)}; }
  static SealedError invalid_public_key(std::string text) { return {Kind::InvalidPublicKey, std::move(text)}; }
  static SealedError field_too_large(std::uint64_t bytes) { return {Kind::FieldTooLarge, {}, bytes}; }

  // "Deserialization failed: unexpected end of data reading u32", ...
  std::string display() const;

  friend bool operator==(const SealedError&, const SealedError&) = default;
};

}  // namespace velkor::sealed
