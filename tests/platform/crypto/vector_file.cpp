#include "platform/crypto/vector_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velkor::platform::crypto::testing {

std::string read_vector_file(const std::string& relative_path) {
  std::ifstream in(std::string(VELKOR_VECTORS_DIR) + "/" + relative_path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open vector file " << relative_path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

rapidjson::Document load_json_vectors(const std::string& relative_path) {
  const std::string text = read_vector_file(relative_path);
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  EXPECT_FALSE(document.HasParseError()) << "bad JSON in " << relative_path;
  return document;
}

Bytes hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) * 16 + nibble(text[2 * i + 1]));
  }
  return out;
}

std::string_view member_text(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return {};
  auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsString()) return {};
  return {it->value.GetString(), it->value.GetStringLength()};
}

}  // namespace velkor::platform::crypto::testing
