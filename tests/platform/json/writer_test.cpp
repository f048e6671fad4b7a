/*
 * Checks the text form of numbers, strings and whole documents against exact expected output, then
 * parses much of it back to show that nothing was lost. Floats and strings are tested through the
 * free functions format_f64, format_f32 and append_quoted. The Writer tests chain calls that
 * append to one growing text, where begin and end calls must pair up and a key must be followed by
 * its value. Calls out of that order throw InternalFault.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/base/internal_fault.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace velkor::platform::json {
namespace {

TEST(JsonFloatFormat, F64ShortestRoundTripWithItsLayout) {
  struct Case {
    double value;
    std::string_view text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The layout changes with magnitude: 1e15 is written out in full and 1e16 with an exponent; 1e-5
  // is written out and 1e-6 is not. Whole numbers in plain layout get ".0", exponent forms do not.
  // 9007199254740993 is 2^53 + 1, which no double can hold, so the literal already rounds to the
  // even neighbour ending in 2.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {9007199254740993.0, "9007199254740992.0"},
      {123456789012345680000.0, "1.2345678901234568e20"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e100, "1e100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

TEST(JsonFloatFormat, F32GoesThroughFloat) {
  struct Case {
    float value;
    std::string_view text;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The switch to exponents comes at other places than for double: 1.5e12 is still plain and 1e13
  // is not, while 1e-6 is plain and 1e-7 is not. The digits are the fewest that single out the
  // float, so the smallest subnormal, about 1.4e-45, is written as 1e-45.
  const Case cases[] = {
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {1.0f, "1.0"},
      {-0.0f, "-0.0"},
      {0.25f, "0.25"},
      {16777216.0f, "16777216.0"},
      {1e13f, "1e13"},
      {1.5e12f, "1500000000000.0"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::nanf(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
  // The same value through double shows its binary error.
  EXPECT_EQ(format_f64(0.1f), "0.10000000149011612");
}

TEST(JsonFloatFormat, ReadsBackToTheSameValue) {
  // Among these are the smallest subnormal double and 1e22, the largest power of ten that a double
  // holds exactly; 1e23 has to be rounded.
  const double doubles[] = {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-300, 6.02214076e23, 4.9406564584124654e-324,
                            123456.789, -98765.4321e-10, 1e22, 1e21, 1e23};
  for (double d : doubles) {
    auto v = parse(format_f64(d));
    ASSERT_TRUE(v.has_value()) << format_f64(d);
    // The comparison is exact, without a tolerance: one unit in the last place would fail.
    EXPECT_EQ(read_f64(*v).value(), d) << format_f64(d);
  }
  // 1e-40f is subnormal for float, so it has fewer significant bits than the others.
  const float floats[] = {0.1f, 1.0f / 3.0f, 3.14159265f, 1e-40f, 7e22f, 123456.79f};
  for (float f : floats) {
    auto v = parse(format_f32(f));
    ASSERT_TRUE(v.has_value()) << format_f32(f);
    EXPECT_EQ(read_f32(*v).value(), f) << format_f32(f);
  }
}

TEST(JsonStringEscape, EscapesQuoteBackslashAndControlCharactersOnly) {
  struct Case {
    std::string text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_quoted(out, c.text);
    EXPECT_EQ(out, c.quoted);
    // A second call must append after the first result, not replace it, so the length doubles.
    append_quoted(out, c.text);
    EXPECT_EQ(out.size(), 2 * c.quoted.size());
    auto back = parse(c.quoted);
    ASSERT_TRUE(back.has_value()) << c.quoted;
    EXPECT_EQ(back->as_string(), c.text);
  }
}

// Long texts are scanned sixteen and eight bytes at a time: one byte at
// every position of a plain text, with the bytes next to those that need an
// escape, which must pass unchanged.
TEST(JsonStringEscape, OneByteAtEveryPositionOfALongText) {
  struct Case {
    char byte;
    std::string_view written;
  };
  // The neighbours catch a comparison that is off by one: space follows 0x1f, ! and # enclose the
  // quote, [ and ] enclose the backslash. Where char is signed, 0x80 and 0xff are negative, and a
  // signed test for "below 0x20" would take them for control characters.
  const Case cases[] = {
      {'"', R"(\")"},       {'\\', R"(\\)"},       {'\n', R"(\n)"},     {'\x01', R"(\u0001)"}, {'\x1f', R"(\u001f)"},
      {'\0', R"(\u0000)"}, {' ', " "},           {'!', "!"},           {'#', "#"},            {'[', "["},
      {']', "]"},           {'\x7f', "\x7f"},      {'\x80', "\x80"},     {'\xff', "\xff"},
  };
  // 40 characters plus the inserted one make 41 = 2 * 16 + 8 + 1, so both block widths and a
  // single-byte tail occur.
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  for (const Case& c : cases) {
    // The bound is inclusive so that the byte is also put after the last character.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      std::string text = plain;
      text.insert(at, 1, c.byte);
      std::string out;
      append_quoted(out, text);
      EXPECT_EQ(out, "\"" + plain.substr(0, at) + std::string(c.written) + plain.substr(at) + "\"")
          << static_cast<int>(c.byte) << " at " << at;
    }
  }
}

TEST(JsonStringEscape, EveryByteBelow0x80RoundTrips) {
  std::string all;
  // The loop ends at 0x7f because a lone byte from 0x80 up is not valid UTF-8.
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  std::string quoted;
  append_quoted(quoted, all);
  auto back = parse(quoted);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->as_string(), all);
}

TEST(JsonWriter, WritesCompactlyInTheOrderGiven) {
  Writer w;
  // Commas and colons come from the writer's own state, not from the caller. The smallest i64 is
  // written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal. raw
  // inserts its text as it stands, as one value.
  w.begin_object()
      .key("z").string("a\"b")
      .key("a").u64(18446744073709551615u)
      .key("t").i64(-9223372036854775807 - 1)
      .key("f").f64(1.0)
      .key("g").f32(0.1f)
      .key("n").f32(std::nanf(""))
      .key("list").begin_array().boolean(true).boolean(false).null().begin_array().end_array().begin_object().end_object().end_array()
      .key("raw").raw(R"({"k":[1]})")
      .key("empty").begin_object().end_object()
      .end_object();
  EXPECT_EQ(w.text(),
            R"({"z":"a\"b","a":18446744073709551615,"t":-9223372036854775808,"f":1.0,"g":0.1,"n":null,)"
            R"("list":[true,false,null,[],{}],"raw":{"k":[1]},"empty":{}})");
  EXPECT_TRUE(parse(w.text()).has_value());
  std::string taken = w.take();
  EXPECT_EQ(taken.front(), '{');
}

TEST(JsonWriter, ByteArraysAsEachByteWrittenAlone) {
  std::vector<std::uint8_t> every(256);
  // Values fall from 255 to 0, so last(1) is {0}, last(9) is 8 down to 0, and the full span has
  // numbers of one, two and three digits.
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(255 - i);
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{9}, every.size()}) {
    const std::span<const std::uint8_t> bytes = std::span(every).last(length);
    Writer whole;
    // The leading 7 and the repeated array make byte_array place a comma both after a scalar and
    // after another array; length 0 must still give [].
    whole.begin_array().u64(7).byte_array(bytes).byte_array(bytes).end_array();
    Writer alone;
    alone.begin_array().u64(7);
    // Builds the same document through the general calls, which serve as the reference.
    for (int copy = 0; copy < 2; ++copy) {
      alone.begin_array();
      for (std::uint8_t byte : bytes) alone.u64(byte);
      alone.end_array();
    }
    alone.end_array();
    EXPECT_EQ(whole.text(), alone.text()) << length;
  }
}

TEST(JsonWriter, TopLevelScalarsAndMisuse) {
  Writer w;
  w.f64(std::numeric_limits<double>::infinity());
  EXPECT_EQ(w.text(), "null");
  // A document holds one top-level value, and the null above already filled that place.
  EXPECT_THROW(w.u64(1), InternalFault);
  EXPECT_THROW(Writer().end_object(), InternalFault);
  EXPECT_THROW(Writer().end_array(), InternalFault);
  EXPECT_THROW(Writer().key("k"), InternalFault);
  Writer dangling_key;
  dangling_key.begin_object().key("k");
  // Closing here would leave a key without a value, which is not JSON.
  EXPECT_THROW(dangling_key.end_object(), InternalFault);
}

}  // namespace
}  // namespace velkor::platform::json
