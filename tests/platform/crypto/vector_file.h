// Test-only access to the public vector files: loads them with RapidJSON
// and decodes their hex strings. Not thread-safe (plain functions over files).
#pragma once

#include <rapidjson/document.h>

#include <string>
#include <string_view>

#include "platform/base/bytes.h"

namespace velkor::platform::crypto::testing {

// Reads a file under the vectors directory; fails the calling test when it cannot.
std::string read_vector_file(const std::string& relative_path);

// Parses a JSON vector file; the document is empty (null) when it cannot be read.
rapidjson::Document load_json_vectors(const std::string& relative_path);

// Hex text of a vector to bytes; throws on bad text (a broken vector file).
Bytes hex(std::string_view text);

// The string member `name` of a JSON object, or "" when absent.
std::string_view member_text(const rapidjson::Value& object, const char* name);

}  // namespace velkor::platform::crypto::testing
