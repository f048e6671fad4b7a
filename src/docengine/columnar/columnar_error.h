// The columnar codec's error with its display texts, and its conversion to
// the engine error. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "docengine/common/sorv_error.h"

namespace velkor::docengine {

// Failures of the primitive byte forms.
enum class SerializeErrorKind : std::uint8_t {
  UnexpectedEnd,
  BadVarint,
  BadBool,
  BadUtf8,
  BadOptionTag,
  InvalidLength,  // too few record fields, an enum index out of range, a bad column
  SequenceLengthUnknown,
};

// "Hit the end of buffer, expected more data", …
std::string serialize_error_text(SerializeErrorKind kind);

class ColumnarError {
 public:
  enum class Kind : std::uint8_t {
    SerializeError,
    ColumnarEncodeError,
    ColumnarDecodeError,
    RleEncodeError,
    RleDecodeError,
    InvalidStrategy,
    IOError,
    OverflowError,
    Unknown,
  };

  static ColumnarError serialize(SerializeErrorKind kind) { return ColumnarError(Kind::SerializeError, kind, {}); }
  static ColumnarError columnar_encode(std::string text) { return {Kind::ColumnarEncodeError, std::move(text)}; }
  static ColumnarError columnar_decode(std::string text) { return {Kind::ColumnarDecodeError, std::move(text)}; }
  static ColumnarError rle_encode(std::string text) { return {Kind::RleEncodeError, std::move(text)}; }
  static ColumnarError rle_decode(std::string text) { return {Kind::RleDecodeError, std::move(text)}; }
  static ColumnarError invalid_strategy(std::uint8_t code);
  static ColumnarError io(std::string cause) { return {Kind::IOError, std::move(cause)}; }
  static ColumnarError overflow() { return {Kind::OverflowError, {}}; }
  static ColumnarError unknown() { return {Kind::Unknown, {}}; }

  Kind kind() const { return kind_; }
  SerializeErrorKind serialize_kind() const { return serialize_kind_; }
  const std::string& text() const { return text_; }

  // "`Invalid count` during rle decoding", "compact serializer: …", …
  std::string display() const;

  friend bool operator==(const ColumnarError&, const ColumnarError&) = default;

 private:
  ColumnarError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ColumnarError(Kind kind, SerializeErrorKind serialize_kind, std::string text)
      : kind_(kind), serialize_kind_(serialize_kind), text_(std::move(text)) {}

  Kind kind_;
  SerializeErrorKind serialize_kind_ = SerializeErrorKind::UnexpectedEnd;
  std::string text_;
};

// `SorvError::from_columnar_error`: decode and overflow failures become
// DecodeError "Failed to decode Columnar: …", the rest Unknown with the text.
SorvError from_columnar_error(const ColumnarError& error);

}  // namespace velkor::docengine
