/*
 * Translates priorities and content types to their written names and back, using the enumerator's
 * number as an index into fixed arrays. The order of each array must therefore match its enum, and
 * a new enumerator needs its name at the same position. Writing always yields a name; reading an
 * unknown priority gives nothing, while an unknown content type becomes File.
 */
#include <array>

#include "core/content_type.h"
#include "core/message_priority.h"

namespace velkor::core {
namespace {

constexpr std::array<std::string_view, 4> kPriorityNames = {"low", "medium", "high", "critical"};
constexpr std::array<std::string_view, 4> kPriorityCapitalised = {"Low", "Medium", "High", "Critical"};
constexpr std::array<std::string_view, 9> kContentTypeNames = {
    "text", "image", "video", "audio", "voice_note", "video_note", "file", "file_chunk", "poll"};

}  // namespace

std::string_view priority_name(MessagePriority priority) {
  auto index = static_cast<std::size_t>(priority);
  // A value outside 0 to 3 falls back to "medium".
  return index < kPriorityNames.size() ? kPriorityNames[index] : kPriorityNames[1];
}

std::string_view priority_variant_name(MessagePriority priority) {
  auto index = static_cast<std::size_t>(priority);
  return index < kPriorityCapitalised.size() ? kPriorityCapitalised[index] : kPriorityCapitalised[1];
}

std::optional<MessagePriority> priority_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPriorityNames.size(); ++i) {
    // Spelling is exact: "high" and "High" both give 2, "HIGH" gives none.
    if (name == kPriorityNames[i] || name == kPriorityCapitalised[i]) return static_cast<MessagePriority>(i);
  }
  return std::nullopt;
}

std::string_view content_type_name(ContentType type) {
  auto index = static_cast<std::size_t>(type);
  // Index 6 is "file", the same fallback the reader uses.
  return index < kContentTypeNames.size() ? kContentTypeNames[index] : kContentTypeNames[6];
}

ContentType content_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kContentTypeNames.size(); ++i) {
    if (name == kContentTypeNames[i]) return static_cast<ContentType>(i);
  }
  return ContentType::File;
}

}  // namespace velkor::core
