/*
 * Turns a text and the label of its field into either success or a typed error, whose wording is
 * built only when display() is called. The checks nest: the user and app id checks call
 * validate_identifier, which measures the length and hands over to validate_path_component, and
 * the first rule broken decides the error. At the outermost layer the typed error is flattened to
 * its text inside a CoreError.
 */
#include "core/path_component.h"

#include <fmt/format.h>

namespace velkor::core {

std::string PathComponentError::display() const {
  switch (kind) {
    case Kind::Empty:
      return fmt::format("{} cannot be empty", label);
    case Kind::DotOrDotDot:
      return fmt::format("{} cannot be '.' or '..' (path traversal)", label);
    case Kind::ControlCharacters:
      return fmt::format("{} contains ASCII control characters", label);
    case Kind::InvalidCharacters:
      return fmt::format("{} contains invalid characters ('/', '\\', or ':')", label);
    case Kind::TooLong:
      return fmt::format("{} exceeds the maximum length of {} bytes ({} bytes)", label, maximum, actual);
  }
  // Reached only when kind holds a value outside the enumerators.
  return label;
}

std::expected<void, PathComponentError> validate_path_component(std::string_view text, std::string_view label) {
  auto fail = [&](PathComponentError::Kind kind) {
    return std::unexpected(PathComponentError{kind, std::string(label)});
  };
  if (text.empty()) return fail(PathComponentError::Kind::Empty);
  if (text == "." || text == "..") return fail(PathComponentError::Kind::DotOrDotDot);
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control byte
    // without this cast.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return fail(PathComponentError::Kind::ControlCharacters);
  }
  if (text.find_first_of("/\\:") != std::string_view::npos) return fail(PathComponentError::Kind::InvalidCharacters);
  return {};
}

std::expected<void, PathComponentError> validate_identifier(std::string_view text, std::string_view label) {
  // Counts bytes, not characters: 256 bytes pass, 257 do not.
  if (text.size() > kMaxIdentifierBytes) {
    return std::unexpected(
        PathComponentError{PathComponentError::Kind::TooLong, std::string(label), kMaxIdentifierBytes, text.size()});
  }
  return validate_path_component(text, label);
}

std::expected<std::string_view, CoreError> check_user_id(std::string_view text) {
  if (auto checked = validate_identifier(text, "User ID"); !checked) {
    return std::unexpected(CoreError::invalid_user_id(checked.error().display()));
  }
  // The result views the caller's own characters and is valid only as long as they are.
  return text;
}

std::expected<std::string_view, CoreError> check_app_id(std::string_view text) {
  if (auto checked = validate_identifier(text, "App ID"); !checked) {
    return std::unexpected(CoreError::invalid_app_id(checked.error().display()));
  }
  return text;
}

}  // namespace velkor::core
