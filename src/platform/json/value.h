// The parsed JSON tree and the small dynamic value for free-form places.
// Numbers keep their source token so integer rules can be checked exactly;
// objects keep member order and repeated names. Value type, not thread-safe.
// Copies share their containers until one of them is changed (copy on write
// in the non-const accessors), so copying a large tree is cheap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::platform::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;  // in source order, duplicates kept

// A number exactly as written in the source ("-0", "1.0", "1e3", "42").
struct Number {
  std::string token;
  bool is_integer_token() const;  // no '.', no exponent, and not "-0"
  friend bool operator==(const Number&, const Number&) = default;
};

class Value {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };

  Value() = default;  // null
  Value(const Value&) = default;
  Value& operator=(const Value&) = default;
  Value(Value&& other) noexcept;  // leaves `other` null
  Value& operator=(Value&& other) noexcept;
  // Takes nested containers apart with a heap work list, so a tree of any
  // depth is released without deep recursion.
  ~Value();
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value number(std::string token);  // REQUIRES: a JSON number (checked)
  static Value from_u64(std::uint64_t v);
  static Value from_i64(std::int64_t v);
  static Value from_f64(double v);  // written with the shared float rule; NaN/inf → null
  static Value string(std::string s);
  static Value array(Array items = {});
  static Value object(Object members = {});

  Type type() const;
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Precondition: the type matches (checked; throws InternalFault otherwise).
  bool as_bool() const;
  const Number& as_number() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // First member with this name, or nullptr (objects only; null otherwise).
  const Value* find(std::string_view name) const;
  // Appends a member (objects only).
  Value& push_member(std::string name, Value value);

  // Compact JSON text with the shared writer's escaping and float rule.
  // Number tokens are written as they are. Works without recursion.
  std::string to_json() const;

  // Structural equality: same types, number tokens, strings, elements and
  // members in the same order. Works without recursion.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Storage = std::variant<std::monostate, bool, Number, std::string, std::shared_ptr<Array>, std::shared_ptr<Object>>;
  Storage data_;
};

// How the type of a value is named in "invalid type" errors:
// `null`, `boolean \`true\``, `integer \`5\``, `floating point \`1.5\``,
// `string "x"`, `sequence`, `map`.
std::string describe_unexpected(const Value& value);

}  // namespace velkor::platform::json
