// Error type shared by the text and binary codecs of this directory.
#pragma once

#include <string>

namespace velkor::platform::codec {

struct CodecError {
  enum class Kind {
    InvalidCharacter,
    InvalidLength,
    InvalidPadding,       // missing, unexpected or misplaced '='
    NonCanonical,         // non-zero trailing bits, overlong varint, upper/mixed case ...
    InvalidChecksum,
    UnexpectedEnd,        // input ended inside a value
    Overflow,             // value does not fit the target type
    InvalidFormat,
  };
  Kind kind;
  std::string message;  // human text, e.g. "invalid base64 character '#' at 3"

  const std::string& display() const { return message; }
  friend bool operator==(const CodecError& a, const CodecError& b) { return a.kind == b.kind; }
};

}  // namespace velkor::platform::codec
