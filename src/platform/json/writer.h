// Streaming compact JSON writer: members come out in the order the caller
// writes them. Strings are escaped as the system documents (\" \\ \n \r \t
// \b \f, other control characters as \u00xx, everything else verbatim);
// floats use one shared rule. Not thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velkor::platform::json {

// Shortest text that reads back to the same value; integral values get
// ".0"; NaN and infinities give "null". The f32 form goes through `float`.
// Layout: plain decimal while the value is below 1e16 (f32: 1e13) and at
// least 1e-5 (f32: 1e-6), otherwise d.ddde±x without "+" or exponent zeros:
// 1e15 → "1000000000000000.0", 1e16 → "1e16", 1e-7 → "1e-7", 0.1f → "0.1".
std::string format_f64(double value);
std::string format_f32(float value);

// Appends `text` as a quoted, escaped JSON string.
void append_quoted(std::string& out, std::string_view text);

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  Writer& f64(double v);
  Writer& f32(float v);
  Writer& boolean(bool v);
  Writer& null();
  Writer& raw(std::string_view json);  // an already-encoded value
  // An array of the bytes in decimal, as u64() of each would write it.
  Writer& byte_array(std::span<const std::uint8_t> bytes);

  // Room for `bytes` more of text, for a caller that knows the size.
  Writer& reserve(std::size_t bytes) {
    out_.reserve(out_.size() + bytes);
    return *this;
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::size_t depth_ = 0;    // open objects and arrays
  bool need_comma_ = false;  // the open scope already holds a value
  bool after_key_ = false;
};

}  // namespace velkor::platform::json
