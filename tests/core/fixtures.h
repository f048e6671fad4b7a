// Small record makers shared by the core tests.
#pragma once

#include <string>

#include "core/message.h"

namespace velkor::core::testing {

inline MediaMetadata media(std::string mime_type, std::string file_name, std::uint64_t file_size) {
  MediaMetadata m;
  m.mime_type = std::move(mime_type);
  m.file_name = std::move(file_name);
  m.file_size = file_size;
  return m;
}

inline ReplyContext reply(std::string sender, std::string text) {
  ReplyContext r;
  r.sender = std::move(sender);
  r.text = std::move(text);
  return r;
}

// Nil id, sender "a", recipient "b", app "c", every other member default.
inline Message minimal_message() {
  Message m;
  m.sender = "a";
  m.recipient = "b";
  m.app_id = "c";
  return m;
}

}  // namespace velkor::core::testing
