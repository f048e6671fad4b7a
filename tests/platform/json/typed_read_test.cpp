/*
 * Tests the layer that turns parsed JSON values into C++ types, and the error texts it produces.
 * Number, boolean and string readers are run over tables of texts through a helper that renders
 * success and failure alike as strings. The object and array readers are checked for how they
 * treat duplicate, missing and surplus members or elements. Last come the functions that build the
 * errors, whose wording the earlier tests depend on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "platform/json/reader.h"

namespace velkor::platform::json {
namespace {

using Kind = JsonError::Kind;

// Returns a value, so it cannot use ASSERT; on a parse failure the test is marked failed and goes
// on with a default Value.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value());
}

// Runs `read` on the parsed `text` and renders the outcome as the value or
// the error text, so a table can hold both.
template <typename Read>
std::string outcome(Read read, std::string_view text) {
  // The parsed tree is a temporary that ends with this statement, so the result must own whatever
  // it holds.
  auto result = read(parsed(text));
  if (!result) return "error: " + result.error().display();
  using T = std::decay_t<decltype(*result)>;
  // bool is an integral type as well, so it has to be handled before the next branch, which would
  // print 1 or 0.
  if constexpr (std::is_same_v<T, bool>) {
    return *result ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(+*result);
  } else {
    return *result;
  }
}

struct Case {
  std::string_view text;
  std::string expected;
};

TEST(JsonTypedRead, UnsignedIntegersTakeOnlyIntegerTokensInRange) {
  // The form of the token decides, not its numeric value. A fraction or an exponent makes it
  // floating point, so 1.0 and 1e3 are type errors although both are whole numbers, and -0 counts
  // as -0.0. An integer token that does not fit is a value error and is quoted as written, even
  // beyond 64 bits.
  const Case u64_cases[] = {
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "error: invalid value: integer `18446744073709551616`, expected u64"},
      {"-1", "error: invalid value: integer `-1`, expected u64"},
      {"-9223372036854775809", "error: invalid value: integer `-9223372036854775809`, expected u64"},
      {"-0", "error: invalid type: floating point `-0.0`, expected u64"},
      {"1.0", "error: invalid type: floating point `1.0`, expected u64"},
      {"1.5", "error: invalid type: floating point `1.5`, expected u64"},
      {"1e3", "error: invalid type: floating point `1000.0`, expected u64"},
      {"1E3", "error: invalid type: floating point `1000.0`, expected u64"},
      {"\"1\"", "error: invalid type: string \"1\", expected u64"},
      {"true", "error: invalid type: boolean `true`, expected u64"},
      {"null", "error: invalid type: null, expected u64"},
      {"[1]", "error: invalid type: sequence, expected u64"},
      {"{}", "error: invalid type: map, expected u64"},
  };
  for (const auto& c : u64_cases) EXPECT_EQ(outcome(read_u64, c.text), c.expected) << c.text;

  const Case narrow_cases[] = {
      {"4294967295", "4294967295"},
      {"4294967296", "error: invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : narrow_cases) EXPECT_EQ(outcome(read_u32, c.text), c.expected) << c.text;
  // Each narrower type is tried at its maximum and one above; the message names the type that was
  // asked for.
  EXPECT_EQ(outcome(read_u16, "65535"), "65535");
  EXPECT_EQ(outcome(read_u16, "65536"), "error: invalid value: integer `65536`, expected u16");
  EXPECT_EQ(outcome(read_u8, "255"), "255");
  EXPECT_EQ(outcome(read_u8, "256"), "error: invalid value: integer `256`, expected u8");
  EXPECT_EQ(outcome(read_u8, "-1"), "error: invalid value: integer `-1`, expected u8");
  EXPECT_EQ(outcome(read_u8, "2.5"), "error: invalid type: floating point `2.5`, expected u8");
}

TEST(JsonTypedRead, SignedIntegersTakeOnlyIntegerTokensInRange) {
  // Both ends of the range are tried: -2^63 and 2^63 - 1 pass, and the next integer on either side
  // is a value error.
  const Case i64_cases[] = {
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775809", "error: invalid value: integer `-9223372036854775809`, expected i64"},
      {"9223372036854775808", "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"18446744073709551616", "error: invalid value: integer `18446744073709551616`, expected i64"},
      {"-0", "error: invalid type: floating point `-0.0`, expected i64"},
      {"-1.0", "error: invalid type: floating point `-1.0`, expected i64"},
      {"-1e0", "error: invalid type: floating point `-1.0`, expected i64"},
  };
  for (const auto& c : i64_cases) EXPECT_EQ(outcome(read_i64, c.text), c.expected) << c.text;
  EXPECT_EQ(outcome(read_i32, "-2147483648"), "-2147483648");
  EXPECT_EQ(outcome(read_i32, "2147483647"), "2147483647");
  EXPECT_EQ(outcome(read_i32, "-2147483649"), "error: invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(outcome(read_i32, "2147483648"), "error: invalid value: integer `2147483648`, expected i32");
}

TEST(JsonTypedRead, FloatsComeFromAnyNumber) {
  struct FloatCase {
    std::string_view text;
    double value;
  };
  // Integer tokens are accepted here, unlike fractions in the integer readers. Values too small
  // for a double become zero and keep their sign, and 5e-324 rounds to the smallest subnormal.
  const FloatCase cases[] = {
      {"0", 0.0},       {"-0", -0.0},         {"1", 1.0},
      {"1.5", 1.5},     {"1e3", 1000.0},      {"-2.5E-3", -0.0025},
      {"18446744073709551616", 18446744073709551616.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"5e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0.0},  {"-1e-400", -0.0},    {"0.1", 0.1},
  };
  for (const auto& c : cases) {
    auto v = read_f64(parsed(c.text));
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
    // -0.0 and 0.0 compare equal, so the sign has to be checked on its own.
    EXPECT_EQ(std::signbit(*v), std::signbit(c.value)) << c.text;
  }
  // 10e308 equals 1e309, above the largest double of about 1.8e308. The text passes parse, and the
  // range error comes from read_f64.
  EXPECT_EQ(read_f64(parsed("10e308")).error(),
            (JsonError{Kind::Value, "invalid value: floating point `10e308`, expected f64"}));
  EXPECT_EQ(read_f64(parsed("\"1.5\"")).error(), (JsonError{Kind::Type, "invalid type: string \"1.5\", expected f64"}));

  EXPECT_EQ(read_f32(parsed("0.1")).value(), 0.1f);
  // 16777217 is 2^24 + 1, halfway between two neighbouring floats; the tie goes to the even one,
  // 16777216. Lost precision is accepted.
  EXPECT_EQ(read_f32(parsed("16777217")).value(), 16777216.0f);
  EXPECT_EQ(read_f32(parsed("3.4028235e38")).value(), std::numeric_limits<float>::max());
  EXPECT_EQ(read_f32(parsed("1e-50")).value(), 0.0f);
  // Too large for a float is an error, although the number fits a double, while 1e-50 above
  // quietly becomes zero.
  EXPECT_EQ(read_f32(parsed("1e39")).error(), (JsonError{Kind::Value, "invalid value: floating point `1e39`, expected f32"}));
  EXPECT_EQ(read_f32(parsed("null")).error(), (JsonError{Kind::Type, "invalid type: null, expected f32"}));
}

TEST(JsonTypedRead, BooleansAndStrings) {
  EXPECT_EQ(outcome(read_bool, "true"), "true");
  EXPECT_EQ(outcome(read_bool, "false"), "false");
  EXPECT_EQ(outcome(read_bool, "\"x\""), "error: invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(outcome(read_bool, "1"), "error: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(outcome(read_string, "\"a\\\"b\""), "a\"b");
  EXPECT_EQ(outcome(read_string, "false"), "error: invalid type: boolean `false`, expected a string");
  EXPECT_EQ(outcome(read_string, "null"), "error: invalid type: null, expected a string");
  // A string quoted in an error is escaped again, so its newline shows as a backslash and n and
  // the message stays on one line.
  EXPECT_EQ(read_bool(parsed("\"a\\nb\"")).error().display(), "invalid type: string \"a\\nb\", expected a boolean");
}

TEST(JsonObjectReader, RefusesDuplicatesOfKnownMembersAndSkipsUnknownOnes) {
  // The name x is repeated but not in the list of known members, so it does not stop open from
  // succeeding.
  Value record = parsed(R"({"id":1,"x":{"deep":[[[]]]},"x":2,"name":"n"})");
  auto reader = ObjectReader::open(record, {"id", "name", "age"});
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->get("id")->as_number().token, "1");
  // get reports absence as a null pointer, while required turns the same absence into a
  // MissingField error.
  EXPECT_EQ(reader->get("age"), nullptr);
  EXPECT_EQ(reader->required("age").error(), (JsonError{Kind::MissingField, "missing field `age`"}));
  EXPECT_EQ(reader->required("name").value()->as_string(), "n");

  // Duplicates are refused even when both values are equal or one is null. With two repeated names
  // the one whose second occurrence comes first is reported: name at the third member, before id
  // at the fourth.
  const Case duplicates[] = {
      {R"({"id":1,"id":1})", "duplicate field `id`"},
      {R"({"name":"a","id":1,"name":"a","id":2})", "duplicate field `name`"},
      {R"({"age":null,"id":1,"age":3})", "duplicate field `age`"},
  };
  for (const auto& c : duplicates) {
    Value v = parsed(c.text);
    auto r = ObjectReader::open(v, {"id", "name", "age"});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), (JsonError{Kind::DuplicateField, c.expected}));
  }
}

TEST(JsonObjectReader, NamesTheExpectedShapeForOtherValues) {
  const Value array = parsed("[1]");
  EXPECT_EQ(ObjectReader::open(array, {"id"}).error(), (JsonError{Kind::Type, "invalid type: sequence, expected struct"}));
  const Value string = parsed("\"x\"");
  // The optional third argument replaces the plain word struct in the message.
  EXPECT_EQ(ObjectReader::open(string, {"id"}, "struct GroupMetadata").error(),
            (JsonError{Kind::Type, "invalid type: string \"x\", expected struct GroupMetadata"}));
}

TEST(JsonArrayReader, ChecksLengthAndGivesMissingTrailingElementsAsAbsent) {
  // Eleven elements meet the minimum, so open succeeds. Index 10 is the last one present; index 11
  // is within the maximum of 18 but absent, and gives a null pointer.
  Value eleven = parsed("[1,2,3,4,5,6,7,8,9,10,11]");
  auto reader = ArrayReader::open(eleven, 11, 18, "struct Message");
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->size(), 11u);
  EXPECT_EQ(reader->get(10)->as_number().token, "11");
  EXPECT_EQ(reader->get(11), nullptr);

  const Value ten = parsed("[1,2,3,4,5,6,7,8,9,10]");
  EXPECT_EQ(ArrayReader::open(ten, 11, 18, "struct Message").error(),
            (JsonError{Kind::Length, "invalid length 10, expected struct Message with 11 to 18 elements"}));
  // When minimum and maximum are equal, the message gives one count instead of a range.
  const Value three = parsed("[1,2,3]");
  EXPECT_EQ(ArrayReader::open(three, 2, 2, "struct Pair").error(),
            (JsonError{Kind::Length, "invalid length 3, expected struct Pair with 2 elements"}));
  // An object has no elements to count, so it gives a type error and the message leaves out the
  // length.
  const Value object = parsed("{}");
  EXPECT_EQ(ArrayReader::open(object, 2, 2, "struct Pair").error(),
            (JsonError{Kind::Type, "invalid type: map, expected struct Pair"}));
}

TEST(JsonErrors, FormsOfTheErrorTexts) {
  EXPECT_EQ(missing_field("id"), (JsonError{Kind::MissingField, "missing field `id`"}));
  EXPECT_EQ(duplicate_field("id"), (JsonError{Kind::DuplicateField, "duplicate field `id`"}));
  EXPECT_EQ(invalid_length(3, "a pair"), (JsonError{Kind::Length, "invalid length 3, expected a pair"}));
  // The value is built from a number token, and its form again decides the wording: 256 is
  // described as an integer.
  EXPECT_EQ(invalid_value(Value::number("256"), "u8"), (JsonError{Kind::Value, "invalid value: integer `256`, expected u8"}));
  EXPECT_EQ(invalid_type(Value::string("x"), "a content type string"),
            (JsonError{Kind::Type, "invalid type: string \"x\", expected a content type string"}));
  EXPECT_EQ(custom_error("Invalid user ID: empty"), (JsonError{Kind::Custom, "Invalid user ID: empty"}));
  // The list of choices changes with its length: "one of" with commas for the four names here,
  // "or" between two, a single name alone, and a separate sentence when there are none.
  EXPECT_EQ(unknown_variant("snapshot", {"hello", "snap", "update", "ack"}),
            (JsonError{Kind::Value, "unknown variant `snapshot`, expected one of `hello`, `snap`, `update`, `ack`"}));
  EXPECT_EQ(unknown_variant("x", {"a", "b"}).display(), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", {"a"}).display(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", {}).display(), "unknown variant `x`, there are no variants");
}

}  // namespace
}  // namespace velkor::platform::json
