// The document's style configuration: the expand kind of each style key.
// A value; shared between a document's text states behind a read/write lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "docengine/common/engine_lock.h"

namespace velkor::docengine {

struct StyleConfigMap {
  std::map<std::string, std::uint8_t, std::less<>> map;  // style key -> expand kind

  // bold, italic, underline 1; link, highlight, comment, code 3.
  static StyleConfigMap default_text_styles();
};

using StyleConfigHandle = std::shared_ptr<EngineRwLock<StyleConfigMap>>;

inline StyleConfigMap StyleConfigMap::default_text_styles() {
  StyleConfigMap c;
  for (const char* key : {"bold", "italic", "underline"}) c.map.emplace(key, 1);
  for (const char* key : {"link", "highlight", "comment", "code"}) c.map.emplace(key, 3);
  return c;
}

}  // namespace velkor::docengine
