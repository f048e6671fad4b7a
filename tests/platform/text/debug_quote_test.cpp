// Quoted texts as error, report and event diagnostic texts show them.
#include "platform/text/debug_quote.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::platform::text {
namespace {

TEST(DebugQuote, EscapesByCharacter) {
  struct Row {
    std::string text;
    std::string quoted;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\""},
  };
  for (const Row& row : rows) EXPECT_EQ(debug_quoted(row.text), row.quoted) << row.quoted;
}

TEST(DebugQuote, ListsQuoteEachItem) {
  EXPECT_EQ(debug_quoted_list({}), "[]");
  // The explicit length keeps the NUL, at which a plain literal would end.
  EXPECT_EQ(debug_quoted_list({"a", std::string("\0", 1)}), R"(["a", "\0"])");
}

}  // namespace
}  // namespace velkor::platform::text
