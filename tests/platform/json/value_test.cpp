/*
 * Builds JSON value trees in code, writes them with to_json and parses text back, so that writer,
 * parser and equality check one another. The tests cover duplicate members, structural equality,
 * copies and moves, very deep nesting, type-checked accessors and the wording used for values of
 * the wrong type. Each test makes its own trees and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/base/internal_fault.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"

namespace velkor::platform::json {
namespace {

TEST(JsonValue, BuildsAndWritesFreeFormValues) {
  Value v = Value::object();
  v.push_member("k", Value::string("sync"));
  // 2^64 - 1 fits neither a signed 64-bit integer nor exactly a double, so the digits must survive
  // without passing through either.
  v.push_member("n", Value::from_u64(18446744073709551615u));
  v.push_member("i", Value::from_i64(-5));
  v.push_member("f", Value::from_f64(1.0));
  v.push_member("g", Value::from_f64(1e-7));
  // JSON has no spelling for NaN; from_f64 turns it into null, as it does for infinity below.
  v.push_member("nan", Value::from_f64(std::nan("")));
  v.push_member("list", Value::array({Value::boolean(false), Value::null(), Value::string("\n")}));
  // push_member appends without replacing: both "k" members are written, and find returns the
  // first, "sync".
  v.push_member("k", Value::number("-0"));
  EXPECT_EQ(v.to_json(),
            R"({"k":"sync","n":18446744073709551615,"i":-5,"f":1.0,"g":1e-7,"nan":null,"list":[false,null,"\n"],"k":-0})");
  EXPECT_EQ(v.find("k")->as_string(), "sync");
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(Value::string("x").find("x"), nullptr);
  EXPECT_TRUE(Value::from_f64(-std::numeric_limits<double>::infinity()).is_null());
  // Equality after the round trip needs the parser to keep duplicate members, their order and the
  // number text.
  EXPECT_EQ(parse(v.to_json()).value(), v);
}

TEST(JsonValue, EqualityIsStructural) {
  EXPECT_EQ(parse(R"({"a":[1,"x",null,true]})").value(), parse(R"( { "a" : [ 1 , "x" , null , true ] } )").value());
  // Numerically equal is not enough: 1 and 1.0 differ, and so do objects with the same members in
  // another order.
  const char* different[][2] = {
      {"1", "1.0"},          {"[1,2]", "[2,1]"},       {R"({"a":1,"b":2})", R"({"b":2,"a":1})"},
      {"[1]", "[1,1]"},      {R"({"a":1})", R"({"b":1})"}, {"null", "false"},
      {"\"1\"", "1"},        {"[]", "{}"},
  };
  for (const auto& pair : different) {
    EXPECT_NE(parse(pair[0]).value(), parse(pair[1]).value()) << pair[0] << " vs " << pair[1];
  }
}

TEST(JsonValue, CopiesAreIndependentAfterAChange) {
  Value original = parse(R"({"a":[1,2],"b":{"c":3}})").value();
  Value copy = original;
  // The change is made inside a nested array, where a shallow copy would let it reach the
  // original.
  copy.as_object()[0].second.as_array().push_back(Value::from_u64(9));
  copy.push_member("d", Value::null());
  EXPECT_EQ(original.to_json(), R"({"a":[1,2],"b":{"c":3}})");
  EXPECT_EQ(copy.to_json(), R"({"a":[1,2,9],"b":{"c":3},"d":null})");
  Value moved = std::move(copy);
  EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move): a moved-from value is null
  EXPECT_EQ(moved.find("d")->type(), Value::Type::Null);
}

TEST(JsonValue, DeepProgrammaticTreesAreWrittenComparedAndReleasedWithoutRecursion) {
  // At this depth, one stack frame per level could exhaust the stack.
  constexpr int kDepth = 300000;
  Value deep = Value::from_u64(1);
  for (int i = 0; i < kDepth; ++i) {
    // Even steps wrap in an object, odd ones in an array. The last step, 299999, is odd, so the
    // outermost value is an array.
    Value wrapper = i % 2 ? Value::array() : Value::object();
    if (wrapper.is_array()) {
      wrapper.as_array().push_back(std::move(deep));
    } else {
      wrapper.push_member("k", std::move(deep));
    }
    deep = std::move(wrapper);
  }
  // An object level adds 6 characters and an array level 2, so 150000 pairs and the innermost 1
  // give 1200001.
  const std::string text = deep.to_json();
  // Each object level adds {"k": and }, each array level [ and ].
  EXPECT_EQ(text.size(), 1 + kDepth / 2 * 8);
  EXPECT_EQ(text.substr(0, 8), R"([{"k":[{)");
  Value copy = deep;
  EXPECT_EQ(copy, deep);
  copy.as_array().clear();
  EXPECT_NE(copy, deep);
}

TEST(JsonValue, AccessorsCheckTheType) {
  EXPECT_THROW(Value::string("x").as_bool(), InternalFault);
  EXPECT_THROW(Value().as_number(), InternalFault);
  EXPECT_THROW(Value::from_u64(1).as_string(), InternalFault);
  EXPECT_THROW(Value::object().as_array(), InternalFault);
  EXPECT_THROW(Value::array().as_object(), InternalFault);
  EXPECT_THROW(Value::array().push_member("k", Value()), InternalFault);
  // Each token breaks the JSON number grammar, by a leading zero, a missing digit, a sign or a
  // blank, for example.
  for (std::string token : {"", "01", "1.", "+1", "1e", "-", "NaN", "0x10", " 1"}) {
    EXPECT_THROW(Value::number(token), InternalFault) << token;
  }
  for (std::string token : {"0", "-0", "1.25", "1E+3", "-9e-9"}) {
    // The token is kept as spelled; 1E+3 is not normalised.
    EXPECT_EQ(Value::number(token).as_number().token, token);
  }
}

TEST(JsonValue, DescribesValuesForErrors) {
  EXPECT_EQ(describe_unexpected(Value()), "null");
  EXPECT_EQ(describe_unexpected(Value::boolean(false)), "boolean `false`");
  EXPECT_EQ(describe_unexpected(Value::number("5")), "integer `5`");
  // Integers have no negative zero, so -0 is described as floating point.
  EXPECT_EQ(describe_unexpected(Value::number("-0")), "floating point `-0.0`");
  EXPECT_EQ(describe_unexpected(Value::number("15e-1")), "floating point `1.5`");
  EXPECT_EQ(describe_unexpected(Value::string("q\"")), "string \"q\\\"\"");
  EXPECT_EQ(describe_unexpected(Value::array()), "sequence");
  EXPECT_EQ(describe_unexpected(Value::object()), "map");
  // The spelling decides, not the value: 4e2 equals 400 but has an exponent.
  EXPECT_TRUE(Number{"42"}.is_integer_token());
  EXPECT_FALSE(Number{"4.2"}.is_integer_token());
  EXPECT_FALSE(Number{"4e2"}.is_integer_token());
  EXPECT_FALSE(Number{"-0"}.is_integer_token());
  EXPECT_TRUE(Number{"-1"}.is_integer_token());
}

}  // namespace
}  // namespace velkor::platform::json
