/*
 * Builds, copies, compares and prints the JSON tree without recursing into it. Scalars sit
 * directly in the variant, while arrays and objects sit behind shared pointers, so copying a
 * container Value copies a pointer, and the non-const as_array() and as_object() clone a shared
 * container before handing it out. The destructor, to_json() and operator== each walk nested
 * containers with a vector as their stack, so depth costs heap rather than call stack.
 */
#include "platform/json/value.h"

#include <charconv>
#include <cmath>

#include "platform/base/internal_fault.h"
#include "platform/json/number_text.h"
#include "platform/json/writer.h"

namespace velkor::platform::json {
namespace {

using ArrayPtr = std::shared_ptr<Array>;
using ObjectPtr = std::shared_ptr<Object>;

template <typename T>
Value integer_value(T v) {
  // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters, so
  // to_chars cannot run out of room and its error code is not tested.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  return Value::number(std::string(buffer, result.ptr));
}

}  // namespace

bool Number::is_integer_token() const {
  if (token == "-0") return false;
  return token.find_first_of(".eE") == std::string::npos;
}

// A moved-from variant keeps its alternative, so without the reset `other` would still report
// Array or Object while holding a null pointer that as_array() dereferences.
Value::Value(Value&& other) noexcept : data_(std::move(other.data_)) { other.data_ = std::monostate{}; }

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Value old(std::move(*this));  // released by ~Value, however deep
    // `old` lives until the end of this block, so `other` may be an element of the container being
    // replaced: its content is taken before that container is released.
    data_ = std::move(other.data_);
    other.data_ = std::monostate{};
  }
  return *this;
}

Value::~Value() {
  // Moves the children of a container this value alone owns onto `pending`,
  // so that the container itself is released empty, one level deep.
  auto detach = [](Storage& data, std::vector<Value>* pending) -> bool {
    // A container with other owners is left intact, since they still use its children. With a null
    // `pending` the lambda only reports whether there is anything to take apart.
    if (auto* array = std::get_if<ArrayPtr>(&data); array && *array && array->use_count() == 1 && !(*array)->empty()) {
      if (pending) {
        for (Value& item : **array) pending->push_back(std::move(item));
        (*array)->clear();
      }
      return true;
    }
    if (auto* object = std::get_if<ObjectPtr>(&data); object && *object && object->use_count() == 1 && !(*object)->empty()) {
      if (pending) {
        for (Member& member : **object) pending->push_back(std::move(member.second));
        (*object)->clear();
      }
      return true;
    }
    return false;
  };
  if ((!is_array() && !is_object()) || !detach(data_, nullptr)) return;
  std::vector<Value> pending;
  detach(data_, &pending);
  while (!pending.empty()) {
    // Moved out before pop_back() because detach() may grow `pending` and invalidate a reference
    // into it. For [[1],[2]] the list starts as [1], [2]; [2] is taken, its 2 is pushed, and
    // `next` dies holding an empty array, so its own destructor returns at the early test.
    Value next = std::move(pending.back());
    pending.pop_back();
    detach(next.data_, &pending);
  }
}

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

Value Value::number(std::string token) {
  fault_unless(is_number_token(token), "json value: not a number token");
  Value v;
  v.data_ = Number{std::move(token)};
  return v;
}

Value Value::from_u64(std::uint64_t v) { return integer_value(v); }
Value Value::from_i64(std::int64_t v) { return integer_value(v); }

Value Value::from_f64(double v) {
  // format_f64 gives "null" for these, which number() would fault on because it is not a number
  // token.
  if (!std::isfinite(v)) return Value();
  // Whole values keep a fraction or an exponent, so 2.0 is stored as `2.0` and read_u64 refuses
  // it.
  return number(format_f64(v));
}

Value Value::string(std::string s) {
  Value v;
  v.data_ = std::move(s);
  return v;
}

Value Value::array(Array items) {
  Value v;
  v.data_ = std::make_shared<Array>(std::move(items));
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.data_ = std::make_shared<Object>(std::move(members));
  return v;
}

Value::Type Value::type() const {
  // The case numbers are positions in Storage; reordering its alternatives means changing them
  // here.
  switch (data_.index()) {
    case 0: return Type::Null;
    case 1: return Type::Bool;
    case 2: return Type::Number;
    case 3: return Type::String;
    case 4: return Type::Array;
    default: return Type::Object;
  }
}

bool Value::as_bool() const {
  fault_unless(is_bool(), "json value is not a boolean");
  return std::get<bool>(data_);
}

const Number& Value::as_number() const {
  fault_unless(is_number(), "json value is not a number");
  return std::get<Number>(data_);
}

const std::string& Value::as_string() const {
  fault_unless(is_string(), "json value is not a string");
  return std::get<std::string>(data_);
}

const Array& Value::as_array() const {
  fault_unless(is_array(), "json value is not an array");
  return *std::get<ArrayPtr>(data_);
}

Array& Value::as_array() {
  fault_unless(is_array(), "json value is not an array");
  auto& array = std::get<ArrayPtr>(data_);
  // The clone is one level deep: nested containers become shared by both copies and are cloned
  // when reached through their own non-const accessor. A reference taken before this value is
  // copied still points at the now shared container, so fetch it again before writing.
  if (array.use_count() > 1) array = std::make_shared<Array>(*array);
  return *array;
}

const Object& Value::as_object() const {
  fault_unless(is_object(), "json value is not an object");
  return *std::get<ObjectPtr>(data_);
}

Object& Value::as_object() {
  fault_unless(is_object(), "json value is not an object");
  auto& object = std::get<ObjectPtr>(data_);
  if (object.use_count() > 1) object = std::make_shared<Object>(*object);
  return *object;
}

const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  for (const Member& member : as_object()) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

// Appends even if the name exists, and find() then still returns the earlier member. The returned
// reference lasts only until an append makes the vector reallocate.
Value& Value::push_member(std::string name, Value value) {
  return as_object().emplace_back(std::move(name), std::move(value)).second;
}

std::string Value::to_json() const {
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  std::string out;
  std::vector<Frame> open;
  const Value* current = this;
  // Each pass writes `current` if it is set, then the innermost open frame picks its next child or
  // closes. {"a":[1,2]} comes out as `{"a":`, `[1`, `,2`, `]`, `}`, and the empty stack ends the
  // loop. An empty container closes in the pass that opened it.
  for (;;) {
    if (current != nullptr) {
      switch (current->type()) {
        case Type::Null: out += "null"; break;
        case Type::Bool: out += current->as_bool() ? "true" : "false"; break;
        case Type::Number: out += current->as_number().token; break;
        case Type::String: append_quoted(out, current->as_string()); break;
        case Type::Array:
          out += '[';
          open.push_back({current, 0});
          break;
        case Type::Object:
          out += '{';
          open.push_back({current, 0});
          break;
      }
      current = nullptr;
    }
    if (open.empty()) return out;
    Frame& frame = open.back();
    if (frame.container->is_array()) {
      const Array& items = frame.container->as_array();
      if (frame.next < items.size()) {
        if (frame.next > 0) out += ',';
        current = &items[frame.next++];
      } else {
        out += ']';
        open.pop_back();
      }
    } else {
      const Object& members = frame.container->as_object();
      if (frame.next < members.size()) {
        if (frame.next > 0) out += ',';
        const Member& member = members[frame.next++];
        append_quoted(out, member.first);
        out += ':';
        current = &member.second;
      } else {
        out += '}';
        open.pop_back();
      }
    }
  }
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->data_.index() != y->data_.index()) return false;
    switch (x->type()) {
      case Value::Type::Null: break;
      case Value::Type::Bool:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case Value::Type::Number:
        // Compares token text, so `1.0` and `1` are unequal, as are `1e3` and `1000`.
        if (x->as_number() != y->as_number()) return false;
        break;
      case Value::Type::String:
        if (x->as_string() != y->as_string()) return false;
        break;
      case Value::Type::Array: {
        const Array& xs = x->as_array();
        const Array& ys = y->as_array();
        // Copies that still share a container are equal without a walk.
        if (&xs == &ys) break;
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
        break;
      }
      case Value::Type::Object: {
        const Object& xs = x->as_object();
        const Object& ys = y->as_object();
        if (&xs == &ys) break;
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) {
          if (xs[i].first != ys[i].first) return false;
          pending.emplace_back(&xs[i].second, &ys[i].second);
        }
        break;
      }
    }
  }
  return true;
}

std::string describe_unexpected(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::Number: {
      const Number& number = value.as_number();
      if (number.is_integer_token()) return "integer `" + number.token + "`";
      auto parsed = token_to_f64(number.token);
      // Uses the shared float form, so `1.50` is reported as `1.5`; the raw token stands in when
      // the conversion yields nothing.
      return "floating point `" + (parsed ? format_f64(*parsed) : number.token) + "`";
    }
    case Value::Type::String: {
      std::string out = "string ";
      append_quoted(out, value.as_string());
      return out;
    }
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return {};
}

}  // namespace velkor::platform::json
