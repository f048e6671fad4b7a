// Errors of exporting a document, with their exact texts.
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::docengine {

class SorvError;

class SorvEncodeError {
 public:
  enum class Kind : std::uint8_t {
    FrontiersNotFound,
    ShallowSnapshotIncompatibleWithOldFormat,
    UnknownContainer,
    InternalError,
  };

  // For the variants without fields.
  explicit SorvEncodeError(Kind kind) : kind_(kind) {}
  static SorvEncodeError frontiers_not_found(std::string text) { return {Kind::FrontiersNotFound, std::move(text)}; }
  static SorvEncodeError internal_error(std::string text) { return {Kind::InternalError, std::move(text)}; }
  // An engine error met while exporting: a missing version stays a missing
  // version (with its text, or the id's); anything else is an internal error
  // carrying the engine error's display text.
  static SorvEncodeError from_error(const SorvError& error);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;

  friend bool operator==(const SorvEncodeError&, const SorvEncodeError&) = default;

 private:
  SorvEncodeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace velkor::docengine
