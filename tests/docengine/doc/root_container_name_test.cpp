#include "docengine/doc/root_container_name.h"

#include <gtest/gtest.h>

#include <string_view>

namespace velkor::docengine {
namespace {

TEST(IsValidRootContainerName, RefusesEmptySlashNulAndMergeableNames) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view name;
    bool valid;
  };
  const Case cases[] = {
      {"", false},
      {"text", true},
      {"a/b", false},
      {"/", false},
      {"a\0b"sv, false},
      {"\xF0\x9F\xA4\x9D", true},           // the prefix's first four bytes only
      {"\xF0\x9F\xA4\x9D:", false},         // the whole prefix
      {"\xF0\x9F\xA4\x9D:map", false},
      {"x\xF0\x9F\xA4\x9D:map", true},      // the prefix not at the start
      {"\xF0\x9F\xA4\x9D-not-a-child", true},
      {"\xC3\xA9t\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_root_container_name(c.name), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace velkor::docengine
