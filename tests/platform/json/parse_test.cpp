/*
 * Pins down what the parser accepts, what tree it builds and which error it gives. Small literal
 * texts cover the grammar, while generated ones move a single byte through a long string or nest
 * very deeply. Refusals are mostly compared by kind and message together, so a change of wording
 * breaks these tests. The depth and byte limits are tried at their exact boundary, on both sides.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/reader.h"

namespace velkor::platform::json {
namespace {

using Kind = JsonError::Kind;

// Wraps inner in depth pairs of brackets: nested(2, "1") gives [[1]], and with no inner text the
// innermost array is empty.
std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonParse, KeepsNumberTokensMemberOrderAndRepeatedNames) {
  auto v = parse(R"( {"b":1.0,"a":[-0,1e3,18446744073709551616],"b":"x","n":null,"t":true} )");
  ASSERT_TRUE(v.has_value()) << v.error().display();
  const Object& members = v->as_object();
  ASSERT_EQ(members.size(), 5u);
  EXPECT_EQ(members[0].first, "b");
  // Numbers keep their source text, so 1.0 does not turn into 1, and 18446744073709551616, which
  // is 2^64, survives although it fits no 64-bit integer.
  EXPECT_EQ(members[0].second.as_number().token, "1.0");
  EXPECT_EQ(members[1].first, "a");
  const Array& items = members[1].second.as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].as_number().token, "-0");
  EXPECT_EQ(items[1].as_number().token, "1e3");
  EXPECT_EQ(items[2].as_number().token, "18446744073709551616");
  EXPECT_EQ(members[2].first, "b");
  EXPECT_EQ(members[2].second.as_string(), "x");
  EXPECT_TRUE(members[3].second.is_null());
  EXPECT_TRUE(members[4].second.as_bool());
  // The name b occurs twice; find returns the first one, while both stay in the member list.
  EXPECT_EQ(v->find("b")->as_number().token, "1.0");
  // Writing keeps tokens, order and repeated names, and drops just the white space around the
  // object.
  EXPECT_EQ(v->to_json(), R"({"b":1.0,"a":[-0,1e3,18446744073709551616],"b":"x","n":null,"t":true})");
}

TEST(JsonParse, DecodesEscapesAndKeepsEmbeddedNul) {
  // The raw literal hands the backslash escapes to the parser undecoded; the third item holds the
  // same emoji as plain UTF-8.
  auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u0000x\u00e9\ud83d\ude00", "é😀"])");
  ASSERT_TRUE(v.has_value()) << v.error().display();
  const Array& items = v->as_array();
  EXPECT_EQ(items[0].as_string(), "\"\\/\b\f\n\r\t");
  // The length is given because a plain C string would stop at the leading NUL: one byte for NUL,
  // one for x, two for é and four for the emoji make 8.
  EXPECT_EQ(items[1].as_string(), std::string("\0x\xC3\xA9\xF0\x9F\x98\x80", 8));
  EXPECT_EQ(items[2].as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonParse, AcceptsOnlyJsonWhiteSpaceAroundTheValue) {
  for (std::string_view text : {"\t\r\n 1 \t\r\n", "{}", "[] ", " \"x\"", "-0.5e-3"}) {
    EXPECT_TRUE(parse(text).has_value()) << text;
  }
}

struct BadCase {
  // An owning string with a length, so that a text can contain a NUL byte.
  std::string text;
  Kind kind;
  std::string message;
};

TEST(JsonParse, RefusesMalformedTextWithClearErrors) {
  // Neighbouring cases show where one message gives way to another. A text that ends within a
  // literal, such as tru, reports EOF, while a wrong letter, as in trux, reports an expected
  // value. Form feed, vertical tab, no-break space and a byte order mark do not count as white
  // space. 1e400 is refused by parse itself, before any typed read.
  const BadCase cases[] = {
      {"", Kind::Syntax, "EOF while parsing a value"},
      {"   ", Kind::Syntax, "EOF while parsing a value"},
      {"1 x", Kind::Syntax, "trailing characters"},
      {"{} {}", Kind::Syntax, "trailing characters"},
      {"[1]]", Kind::Syntax, "trailing characters"},
      {"123abc", Kind::Syntax, "trailing characters"},
      {std::string("1\0", 2), Kind::Syntax, "trailing characters"},
      {"1\f", Kind::Syntax, "trailing characters"},
      {"1\v", Kind::Syntax, "trailing characters"},
      {"\xC2\xA0" "1", Kind::Syntax, "expected value"},
      {"\xEF\xBB\xBF{}", Kind::Syntax, "expected value"},
      {"[1,]", Kind::Syntax, "expected value"},
      {"[1", Kind::Syntax, "EOF while parsing a list"},
      {"[1 2]", Kind::Syntax, "expected `,` or `]`"},
      {"{\"a\" 1}", Kind::Syntax, "expected `:`"},
      {"{\"a\":1 \"b\":2}", Kind::Syntax, "expected `,` or `}`"},
      {"{1:2}", Kind::Syntax, "key must be a string"},
      {"{\"a\":1,}", Kind::Syntax, "key must be a string"},
      {"{\"a\":", Kind::Syntax, "EOF while parsing a value"},
      {"\"abc", Kind::Syntax, "EOF while parsing a string"},
      {"\"a\nb\"", Kind::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"},
      {std::string("\"a\0b\"", 5), Kind::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"\\x\"", Kind::Syntax, "invalid escape"},
      {"\"\\u12G4\"", Kind::Syntax, "invalid escape"},
      {"-", Kind::Syntax, "EOF while parsing a value"},
      {"-x", Kind::Syntax, "expected value"},
      {"1.", Kind::Syntax, "invalid number"},
      {"1e", Kind::Syntax, "invalid number"},
      {"1e400", Kind::Syntax, "number out of range"},
      {"+1", Kind::Syntax, "expected value"},
      {".5", Kind::Syntax, "expected value"},
      {"NaN", Kind::Syntax, "expected value"},
      {"Infinity", Kind::Syntax, "expected value"},
      {"[1] // note", Kind::Syntax, "trailing characters"},
      {"/* note */ 1", Kind::Syntax, "expected value"},
      {"'x'", Kind::Syntax, "expected value"},
      {"tru", Kind::Syntax, "EOF while parsing a value"},
      {"trux", Kind::Syntax, "expected value"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error(), (JsonError{c.kind, c.message})) << c.text << " gave " << v.error().display();
  }
}

// Ordinary bytes of a string are copied in runs of sixteen and eight: one
// escape, control character or quote at every position of a long string,
// and the string cut short at every length.
TEST(JsonParse, OneByteAtEveryPositionOfALongString) {
  struct Case {
    std::string_view inserted;
    std::optional<std::string_view> read;  // absent: refused with `error`
    std::string_view error = "";
  };
  const std::string_view control_error = "control character (\\u0000-\\u001F) found while parsing a string";
  const Case cases[] = {
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\n)", "\n"},
      {R"(\u0041)", "A"},
      {" ", " "},
      {"\x7f", "\x7f"},
      {"\n", std::nullopt, control_error},
      {"\x1f", std::nullopt, control_error},
      {std::string_view("\0", 1), std::nullopt, control_error},
      {"\"", std::nullopt, "trailing characters"},
  };
  // Forty characters make two runs of sixteen and one of eight, so the inserted text falls at the
  // start, inside and at the end of each run.
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  for (const Case& c : cases) {
    // The upper bound is inclusive: position 40 puts the insertion directly before the closing
    // quote.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string text = "\"" + plain.substr(0, at) + std::string(c.inserted) + plain.substr(at) + "\"";
      auto v = parse(text);
      // For an accepted case the decoded text must sit between the untouched halves, which shows
      // that nothing is lost or repeated where a run is interrupted.
      if (c.read) {
        ASSERT_TRUE(v.has_value()) << text << ": " << v.error().display();
        EXPECT_EQ(v->as_string(), plain.substr(0, at) + std::string(*c.read) + plain.substr(at)) << text;
      } else {
        ASSERT_FALSE(v.has_value()) << text;
        EXPECT_EQ(v.error(), (JsonError{Kind::Syntax, std::string(c.error)})) << text;
      }
    }
  }
  const std::string whole = "[\"" + plain + "\"]";
  // Length 2 keeps just the bracket and the opening quote, and the last length, 42, keeps all
  // forty characters without the closing quote. Each cut therefore ends inside the string.
  for (std::size_t length = 2; length < plain.size() + 3; ++length) {
    auto v = parse(std::string_view(whole).substr(0, length));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), (JsonError{Kind::Syntax, "EOF while parsing a string"})) << length;
  }
}

TEST(JsonParse, RefusesInvalidUtf8AndLoneSurrogates) {
  // These bytes are raw, not escaped. ED A0 80 would decode to U+D800 and F4 90 80 80 to U+110000,
  // neither of which is allowed in UTF-8.
  const std::string invalid_utf8[] = {
      "\"\x80\"",              // continuation byte alone
      "\"\xC3\"",              // truncated sequence
      "\"\xC3(\"",             // bad continuation
      "\"\xC0\x80\"",          // overlong NUL
      "\"\xE0\x80\xAF\"",      // overlong slash
      "\"\xED\xA0\x80\"",      // raw high surrogate
      "\"\xED\xBF\xBF\"",      // raw low surrogate
      "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
      "\"\xFF\"",
      "{\"\xFE\":1}",  // in a member name
  };
  for (const auto& text : invalid_utf8) {
    auto v = parse(text);
    ASSERT_FALSE(v.has_value()) << testing::PrintToString(text);
    EXPECT_EQ(v.error(), (JsonError{Kind::Syntax, "invalid UTF-8 in string"})) << v.error().display();
  }
  // A high surrogate has to be followed at once by an escaped low one, so plain text, an ordinary
  // escape or a second high surrogate after it is refused. A low surrogate standing first is
  // refused too, also in a member name.
  const std::string lone_surrogates[] = {
      R"("\ud800")", R"("\udbff x")", R"("\ud800\u0041")", R"("\ud800\ud800")",
      R"("\udc00")", R"("x\udfff")",  R"({"\udc00":1})",
  };
  for (const auto& text : lone_surrogates) {
    auto v = parse(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error(), (JsonError{Kind::Syntax, "lone surrogate in hex escape"})) << text;
  }
  // Upper-case hex digits work as well. The pair gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
  // written as four UTF-8 bytes.
  auto pair = parse(R"("\uD83D\uDE00")");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->as_string(), "\xF0\x9F\x98\x80");
}

TEST(JsonParse, LimitsNestingDepth) {
  EXPECT_TRUE(parse(nested(128)).has_value());
  // Objects and arrays count alike: one object around 127 arrays is 128 levels, just at the
  // default limit, and one more array exceeds it.
  EXPECT_TRUE(parse("{\"a\":" + nested(127) + "}").has_value());
  for (const std::string& text : {nested(129), nested(200), "{\"a\":" + nested(128) + "}", nested(100000, "1")}) {
    auto v = parse(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), (JsonError{Kind::Depth, "recursion limit exceeded"}));
  }
  // Unterminated deep input fails on depth before reaching its end.
  EXPECT_EQ(parse(std::string(100000, '[')).error().kind, Kind::Depth);
  EXPECT_EQ(parse(nested(5), {.max_depth = 4}).error().kind, Kind::Depth);
  EXPECT_TRUE(parse(nested(4), {.max_depth = 4}).has_value());
  // A bare number opens no container, so it passes even with a limit of zero.
  EXPECT_TRUE(parse("1", {.max_depth = 0}).has_value());
}

TEST(JsonParse, VeryDeepTreeWithoutLimitIsBuiltAndReleasedWithoutRecursion) {
  const std::string text = nested(200000, "{\"k\":[1]}");
  // SIZE_MAX in effect lifts the limit. The text has 200002 levels: the arrays plus an object and
  // the array inside it.
  auto v = parse(text, {.max_depth = SIZE_MAX});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->to_json(), text);
  // Copying and comparing walk the whole depth too, as does destroying both trees at the end of
  // the test. One call frame per level could exhaust the stack in any of them.
  Value copy = *v;
  EXPECT_EQ(copy, *v);
}

TEST(JsonParse, DeepUnknownMembersAreKeptWithinTheLimit) {
  auto v = parse(R"({"id":1,"extra":{"x":[[[{"y":[1,2,{"z":null}]}]]]}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->find("id")->as_number().token, "1");
  // The depth limit holds for members the caller never asks for: the object and 200 arrays make
  // 201 levels, above the default of 128.
  auto deep = parse("{\"id\":1,\"extra\":" + nested(200) + "}");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, Kind::Depth);
}

TEST(JsonParse, EnforcesByteLimit) {
  // The limit counts raw input bytes, inclusive: this text has exactly 6. A trailing space adds
  // nothing to the value but makes it 7, which is refused.
  EXPECT_TRUE(parse("[1, 2]", {.max_bytes = 6}).has_value());
  auto v = parse("[1, 2] ", {.max_bytes = 6});
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), (JsonError{Kind::Length, "JSON text of 7 bytes exceeds the limit of 6 bytes"}));
}

}  // namespace
}  // namespace velkor::platform::json
