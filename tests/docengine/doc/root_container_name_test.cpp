#include "docengine/doc/root_container_name.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "docengine/doc/list_handler.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/sorv_doc.h"
#include "platform/base/internal_fault.h"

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

// A root's state is kept under its id's byte form, which a table key
// holds only up to 65535 bytes: one byte more is refused before the document
// takes any lock, and the document goes on.
TEST(RootContainerNameLength, IdsNoStateTableCanKeyAreRefusedAtCreation) {
  SorvDoc doc;
  EXPECT_THROW((void)doc.get_list(std::string(65532, 'n')), InternalFault);
  ASSERT_TRUE(doc.get_list(std::string(65531, 'n')).push(SorvValue::i64(1)).has_value());
  ASSERT_TRUE(doc.get_map("m").insert("k", SorvValue::i64(2)).has_value());
  doc.commit();
  SorvDoc copy;
  ASSERT_TRUE(copy.import(doc.export_blob(ExportMode{ExportMode::Snapshot{}}).value()).has_value());
  EXPECT_EQ(copy.get_list(std::string(65531, 'n')).len(), 1u);
}

}  // namespace
}  // namespace velkor::docengine
