// Where the first UTF-8 fault of a byte string lies and how it is described.
#include "platform/text/utf8_fault.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velkor::platform::text {
namespace {

TEST(Utf8Fault, LocatesAndMeasuresTheFirstFault) {
  struct Case {
    std::string bytes;
    std::optional<Utf8Fault> fault;
  };
  const std::vector<Case> cases = {
      {"plain ascii \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"\x80", Utf8Fault{0, 1}},
      {"ab\xC0\x80", Utf8Fault{2, 1}},          // overlong lead
      {"\xE0\x80\x80", Utf8Fault{0, 1}},        // overlong three-byte form
      {"\xE2\x82\x41", Utf8Fault{0, 2}},        // third byte is not a continuation
      {"\xF4\x90\x80\x80", Utf8Fault{0, 1}},    // above U+10FFFF
      {"\xF0\x9F\x98\x41", Utf8Fault{0, 3}},
      {"x\xF0\x9F\x98", Utf8Fault{1, std::nullopt}},
      {"\xF8", Utf8Fault{0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(find_utf8_fault(as_bytes(c.bytes)), c.fault);
  }
  EXPECT_EQ((Utf8Fault{7, 3}).description(), "invalid utf-8 sequence of 3 bytes from index 7");
  EXPECT_EQ((Utf8Fault{1, std::nullopt}).description(), "incomplete utf-8 byte sequence from index 1");
}

}  // namespace
}  // namespace velkor::platform::text
