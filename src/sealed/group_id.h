// GroupId: the validated text that names every MLS group, one-to-one
// session groups ("session:{a}:{b}") and multi-user groups alike. Value type.
#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "sealed/sealed_error.h"

namespace velkor::sealed {

inline constexpr std::size_t kMaxGroupIdBytes = 4096;

class GroupId {
 public:
  // Refuses, in this order: the empty text, more than 4096 bytes, and any
  // ':'-separated piece (empty pieces included) that fails the path-component
  // check under the label "Group ID segment". Failures are InvalidGroupId.
  static std::expected<GroupId, SealedError> create(std::string_view text);
  // The same checks; the text is moved into the id.
  static std::expected<GroupId, SealedError> from_string(std::string text);

  const std::string& text() const { return text_; }
  const std::string& display() const { return text_; }

  friend bool operator==(const GroupId&, const GroupId&) = default;
  friend auto operator<=>(const GroupId&, const GroupId&) = default;

 private:
  explicit GroupId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace velkor::sealed
