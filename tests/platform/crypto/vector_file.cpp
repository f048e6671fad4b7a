/*
 * Loads vector files from the directory named by the VELKOR_VECTORS_DIR macro and turns their
 * contents into JSON documents, bytes and string views for the tests.
 */
#include "platform/crypto/vector_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/codec/hex.h"

namespace velkor::platform::crypto::testing {

std::string read_vector_file(const std::string& relative_path) {
  std::ifstream in(std::string(VELKOR_VECTORS_DIR) + "/" + relative_path, std::ios::binary);
  // EXPECT is used because ASSERT needs a void function; after a failure the caller receives an
  // empty string and carries on.
  EXPECT_TRUE(in.good()) << "cannot open vector file " << relative_path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

rapidjson::Document load_json_vectors(const std::string& relative_path) {
  const std::string text = read_vector_file(relative_path);
  rapidjson::Document document;
  // Parse copies the strings into the document, so the result stays valid after text is gone.
  document.Parse(text.c_str(), text.size());
  EXPECT_FALSE(document.HasParseError()) << "bad JSON in " << relative_path;
  return document;
}

Bytes hex(std::string_view text) { return codec::hex_decode(text).value(); }

// The view points into the JSON value and must not outlive its document. A non-object or a member
// that is not a string also gives an empty view.
std::string_view member_text(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return {};
  auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsString()) return {};
  return {it->value.GetString(), it->value.GetStringLength()};
}

}  // namespace velkor::platform::crypto::testing
