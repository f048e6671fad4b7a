// DataValue JSON: reading with "kind" anywhere and once, the member rules
// of each kind, and the compact written form with "kind" first.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "datastore/data_value.h"

namespace velkor::datastore {
namespace {

// Parses the text and writes the value out again, so an "ok" result shows what reading kept:
// dropped members are gone and the order is the written one. The prefix keeps a refusal from being
// taken for a value.
std::string read_outcome(std::string_view text) {
  auto value = DataValue::deserialize_json(text);
  return value ? "ok " + value->serialize_json() : "error " + value.error().display();
}

TEST(DataValueJson, ReadingCases) {
  const std::string hash(64, 'a');
  struct Case {
    std::string text;
    std::string expected;
  };
  // A value beside kind null and unknown members such as "extra" are ignored, a null name counts
  // as absent, and a float given as 3 comes back as 3.0. Size 0 is accepted when reading, although
  // storing such an attachment is refused. Whitespace after the object is allowed.
  const Case cases[] = {
      {R"({"kind":"null","value":[1,2]})", R"(ok {"kind":"null"})"},
      {R"({"value":true,"kind":"bool"})", R"(ok {"kind":"bool","value":true})"},
      {R"({"kind":"int","value":-5,"extra":{"x":1}})", R"(ok {"kind":"int","value":-5})"},
      {R"({"kind":"int","value":9223372036854775807})", R"(ok {"kind":"int","value":9223372036854775807})"},
      {R"({"kind":"float","value":3})", R"(ok {"kind":"float","value":3.0})"},
      {R"({"kind":"float","value":0.1})", R"(ok {"kind":"float","value":0.1})"},
      {R"({"kind":"text","value":"h\"i"})", R"(ok {"kind":"text","value":"h\"i"})"},
      {R"({"kind":"bytes","value":[0,1,255]})", R"(ok {"kind":"bytes","value":[0,1,255]})"},
      {R"({"kind":"bytes","value":[]})", R"(ok {"kind":"bytes","value":[]})"},
      {R"({"kind":"attachment","hash":")" + hash + R"(","size":0,"name":null})",
       R"(ok {"kind":"attachment","hash":")" + hash + R"(","size":0})"},
      {R"({"kind":"attachment","mime":"m","hash":")" + hash + R"(","size":2,"name":"n"})",
       R"(ok {"kind":"attachment","hash":")" + hash + R"(","size":2,"name":"n","mime":"m"})"},
      {"{\"kind\":\"int\",\"value\":1}\n", R"(ok {"kind":"int","value":1})"},
      {R"({"value":1})", "error missing field `kind`"},
      {R"({"kind":"int","kind":"int","value":1})", "error duplicate field `kind`"},
      {R"({"kind":"int"})", "error missing field `value`"},
      {R"({"kind":"int","value":1,"value":2})", "error duplicate field `value`"},
      {R"({"kind":"attachment","size":1})", "error missing field `hash`"},
      {R"({"kind":"attachment","hash":"x"})", "error missing field `size`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome(c.text), c.expected) << c.text;

  // Among these are the first integer above the 64-bit range, a bytes element of 256, bytes given
  // as a string instead of an array, text after the object, and a kind in the wrong case. Just the
  // "error" prefix is checked, so their wording is not fixed here.
  const std::string refused[] = {
      R"({"kind":"INT","value":1})",       R"({"kind":"date","value":1})",
      R"({"kind":"int","value":9223372036854775808})", R"({"kind":"int","value":1.5})",
      R"({"kind":"bytes","value":[256]})", R"({"kind":"bytes","value":"AAE="})",
      R"({"kind":"bool","value":1})",      R"({"kind":"text","value":5})",
      "{\"kind\":\"int\",\"value\":1}x",   R"([ "int", 1 ])",
      R"({"kind":"attachment","hash":"h","size":-1})",
  };
  for (const std::string& text : refused) EXPECT_TRUE(read_outcome(text).starts_with("error")) << text;
  EXPECT_EQ(read_outcome(R"({"kind":"INT","value":1})"),
            "error unknown variant `INT`, expected one of `null`, `bool`, `int`, `float`, `text`, `bytes`, "
            "`attachment`");
}

TEST(DataValueJson, WritingRoundTrips) {
  // The values take in the smallest 64-bit integer, a tiny double that needs its exponent, and an
  // attachment with a mime but no name, where an absent member must stay absent.
  const DataValue values[] = {
      DataValue::null(),          DataValue::boolean(false),
      DataValue::integer(-5),     DataValue::integer(std::numeric_limits<std::int64_t>::min()),
      DataValue::float64(1.0),    DataValue::float64(-2.5e-300),
      DataValue::text("x"),       DataValue::bytes(Bytes{0, 1, 255}),
      DataValue::attachment({std::string(64, 'f'), 7, std::nullopt, "image/png"}),
  };
  for (const DataValue& value : values) {
    auto back = DataValue::deserialize_json(value.serialize_json());
    ASSERT_TRUE(back.has_value()) << value.serialize_json();
    EXPECT_EQ(*back, value) << value.serialize_json();
  }
  EXPECT_EQ(DataValue::integer(-5).serialize_json(), R"({"kind":"int","value":-5})");
  // The ".0" is kept, so a whole float does not look like an integer.
  EXPECT_EQ(DataValue::float64(1.0).serialize_json(), R"({"kind":"float","value":1.0})");
  // JSON has no NaN or infinity, so both are written as null. They are not in the round trip
  // above, where the value read back must equal the one written.
  EXPECT_EQ(DataValue::float64(std::nan("")).serialize_json(), R"({"kind":"float","value":null})");
  EXPECT_EQ(DataValue::float64(INFINITY).serialize_json(), R"({"kind":"float","value":null})");
  // Absent name and mime are left out entirely, not written as null.
  EXPECT_EQ(DataValue::attachment({std::string(64, 'a'), 3, std::nullopt, std::nullopt}).serialize_json(),
            R"({"kind":"attachment","hash":")" + std::string(64, 'a') + R"(","size":3})");
}

}  // namespace
}  // namespace velkor::datastore
