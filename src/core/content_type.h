// ContentType: the kind of a message's content, named by its JSON name.
// `FileChunk` is reserved for the protocol's own file-transfer chunks.
// Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace velkor::core {

enum class ContentType : std::uint8_t {
  Text = 0,
  Image = 1,
  Video = 2,
  Audio = 3,
  VoiceNote = 4,
  VideoNote = 5,
  File = 6,
  FileChunk = 7,
  Poll = 8,
};

// "text", "image", "video", "audio", "voice_note", "video_note", "file",
// "file_chunk", "poll"
std::string_view content_type_name(ContentType type);

// Lenient: the nine exact names give their type, any other text gives File.
ContentType content_type_from_name(std::string_view name);

}  // namespace velkor::core
