/*
 * Words the codec's failures and turns them into engine errors. The display text is chosen by kind
 * and filled with the stored text or with the wording of the primitive failure. The conversion
 * then carries that display text into the engine error, with the kind deciding which error it
 * becomes.
 */
#include "docengine/columnar/columnar_error.h"

#include <fmt/format.h>

namespace velkor::docengine {

std::string serialize_error_text(SerializeErrorKind kind) {
  switch (kind) {
    case SerializeErrorKind::UnexpectedEnd: return "Hit the end of buffer, expected more data";
    case SerializeErrorKind::BadVarint: return "Found a varint with too many bytes or a value beyond its type";
    case SerializeErrorKind::BadBool: return "Found a bool byte other than 0 or 1";
    case SerializeErrorKind::BadUtf8: return "Found a string that is not valid UTF-8";
    case SerializeErrorKind::BadOptionTag: return "Found an Option tag other than 0 or 1";
    case SerializeErrorKind::InvalidLength: return "Found an invalid length or value";
    case SerializeErrorKind::SequenceLengthUnknown: return "The length of a sequence must be known before writing";
  }
  // All enumerators return above, so only a value outside the enum gets the empty text.
  return {};
}

ColumnarError ColumnarError::invalid_strategy(std::uint8_t code) {
  // std::to_string prints the byte as a number: code 7 displays as "invalid strategy code `7`".
  ColumnarError e(Kind::InvalidStrategy, std::to_string(code));
  return e;
}

std::string ColumnarError::display() const {
  switch (kind_) {
    // Only this kind has a meaningful serialize_kind_; the other kinds leave it at its default.
    case Kind::SerializeError: return "compact serializer: " + serialize_error_text(serialize_kind_);
    case Kind::ColumnarEncodeError: return fmt::format("`{}` during columnar encoding", text_);
    case Kind::ColumnarDecodeError: return fmt::format("`{}` during columnar decoding", text_);
    case Kind::RleEncodeError: return fmt::format("`{}` during rle encoding", text_);
    case Kind::RleDecodeError: return fmt::format("`{}` during rle decoding", text_);
    case Kind::InvalidStrategy: return fmt::format("invalid strategy code `{}`", text_);
    case Kind::IOError: return "io error: " + text_;
    case Kind::OverflowError: return "overflow error";
    case Kind::Unknown: return "unknown data store error";
  }
  return {};
}

SorvError from_columnar_error(const ColumnarError& error) {
  // Primitive failures, such as input that ends early, take the default branch and become Unknown.
  // An overflow reads "Failed to decode Columnar: overflow error".
  switch (error.kind()) {
    case ColumnarError::Kind::ColumnarDecodeError:
    case ColumnarError::Kind::RleEncodeError:
    case ColumnarError::Kind::RleDecodeError:
    case ColumnarError::Kind::OverflowError:
      return SorvError::decode_error("Failed to decode Columnar: " + error.display());
    default: return SorvError::unknown(error.display());
  }
}

}  // namespace velkor::docengine
