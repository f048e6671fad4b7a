/*
 * Loads JSON test vectors and reads typed members from them. Failures are recorded with EXPECT and
 * a null, empty or zero value is returned, so the calling test keeps running and can report
 * further mismatches. The member readers share one lookup that reports an absent name.
 */
#include "vector_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/codec/hex.h"
#include "platform/json/reader.h"

namespace velkor::platform::mls::testing {

// Reads the whole file in binary mode, so that no line-end translation alters it, and then parses
// the text. A file that cannot be opened also goes through the parser, as empty text.
json::Value load_vectors(const std::string& relative_path) {
  std::ifstream in(std::string(VELKOR_VECTORS_DIR) + "/" + relative_path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open vector file " << relative_path;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  EXPECT_TRUE(parsed.has_value()) << relative_path << ": " << (parsed ? "" : parsed.error().display());
  return parsed ? std::move(*parsed) : json::Value();
}

namespace {

// Returns null after recording the failure, so callers must test the pointer before using it.
const json::Value* member(const json::Value& object, std::string_view name) {
  const json::Value* value = object.find(name);
  EXPECT_NE(value, nullptr) << "vector member " << name << " missing";
  return value;
}

}  // namespace

Bytes hex_member(const json::Value& object, std::string_view name) {
  const json::Value* value = member(object, name);
  if (value == nullptr || !value->is_string()) return {};
  auto bytes = codec::hex_decode(value->as_string());
  EXPECT_TRUE(bytes.has_value()) << "vector member " << name << " is not hex";
  return bytes ? std::move(*bytes) : Bytes{};
}

std::string text_member(const json::Value& object, std::string_view name) {
  const json::Value* value = member(object, name);
  if (value == nullptr || !value->is_string()) return {};
  return value->as_string();
}

std::uint64_t u64_member(const json::Value& object, std::string_view name) {
  const json::Value* value = member(object, name);
  if (value == nullptr) return 0;
  auto number = json::read_u64(*value);
  EXPECT_TRUE(number.has_value()) << "vector member " << name << " is not an unsigned integer";
  return number.value_or(0);
}

}  // namespace velkor::platform::mls::testing
