/*
 * Writes compact JSON text straight into one string, with the string escaping and float rule that
 * the JSON tree also uses. A value first passes before_value(), which places the comma and refuses
 * a second top-level value, while key() writes its own comma and marks the next value as belonging
 * to it. One need_comma_ flag serves all depths, because opening a scope clears it and closing one
 * sets it for the scope outside.
 */
#include "platform/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/base/internal_fault.h"
#include "platform/json/number_text.h"
#include "platform/json/plain_run.h"

namespace velkor::platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[kFloatTextCapacity];
  out.append(buffer, write_finite_f64(value, buffer));
}

void append_f32(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[kFloatTextCapacity];
  out.append(buffer, write_finite_f32(value, buffer));
}

using detail::plain_prefix;

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

template <typename T>
void append_integer(std::string& out, T value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

// Returns "null" for NaN and infinities, so a caller that needs a number token tests for them
// first, as Value::from_f64 does.
std::string format_f64(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

std::string format_f32(float value) {
  std::string out;
  append_f32(out, value);
  return out;
}

// `text` must not point into `out`, whose buffer may move as it grows.
void append_quoted(std::string& out, std::string_view text) {
  std::size_t plain = plain_prefix(text);
  if (plain == text.size()) {
    // No escape at all, the common case: one copy between the quotes.
    const std::size_t at = out.size();
    // The 2 is for the quotes. With `[` in `out` and the text `ab`, `at` is 1 and `size` is 5, so
    // the quotes land at 1 and 4.
    const std::size_t size = at + text.size() + 2;
    // The second argument may be the grown capacity rather than `size`.
    out.resize_and_overwrite(size, [&](char* buffer, std::size_t /*capacity*/) {
      buffer[at] = '"';
      if (!text.empty()) std::memcpy(buffer + at + 1, text.data(), text.size());
      buffer[size - 1] = '"';
      return size;
    });
    return;
  }
  out.reserve(out.size() + text.size() + 8);
  out += '"';
  while (true) {
    // Plain runs alternate with single escapes. A text that ends in an escape leaves an empty rest
    // with a plain run of 0, so the loop still leaves through the break.
    out.append(text.data(), plain);
    if (plain == text.size()) break;
    append_escape(out, static_cast<unsigned char>(text[plain]));
    text.remove_prefix(plain + 1);
    plain = plain_prefix(text);
  }
  out += '"';
}

void Writer::before_value() {
  // key() has already written the separator and set need_comma_, so the value follows the colon
  // directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) {
    fault_unless(out_.empty(), "json writer: a second top-level value");
    return;
  }
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  ++depth_;
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  // A key still waiting for its value blocks the close, which would otherwise produce `"a":}`.
  fault_unless(depth_ != 0 && !after_key_, "json writer: end_object without an open object");
  --depth_;
  need_comma_ = true;
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  ++depth_;
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  fault_unless(depth_ != 0 && !after_key_, "json writer: end_array without an open array");
  --depth_;
  need_comma_ = true;
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view name) {
  fault_unless(depth_ != 0 && !after_key_, "json writer: key outside an object");
  const bool comma = std::exchange(need_comma_, true);
  after_key_ = true;
  if (plain_prefix(name) != name.size()) {
    if (comma) out_ += ',';
    append_quoted(out_, name);
    out_ += ':';
    return *this;
  }
  // The usual name needs no escape: separator, quotes and colon in one write.
  const std::size_t at = out_.size();
  // The 3 covers two quotes and the colon: `id` after another member takes 1 + 2 + 3 = 6
  // characters, `,"id":`.
  const std::size_t size = at + (comma ? 1 : 0) + name.size() + 3;
  out_.resize_and_overwrite(size, [&](char* buffer, std::size_t /*capacity*/) {
    char* next = buffer + at;
    if (comma) *next++ = ',';
    *next++ = '"';
    if (!name.empty()) std::memcpy(next, name.data(), name.size());
    next += name.size();
    *next++ = '"';
    *next = ':';
    return size;
  });
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

// The elements bypass before_value(), so their commas are placed here; begin_array() handles the
// one in front of the array.
Writer& Writer::byte_array(std::span<const std::uint8_t> bytes) {
  begin_array();
  if (bytes.empty()) return end_array();
  // At most three digits and a comma a byte, written in place.
  const std::size_t at = out_.size();
  out_.resize(at + 4 * bytes.size());
  char* next = out_.data() + at;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) *next++ = ',';
    const unsigned byte = bytes[i];
    if (byte >= 100) *next++ = static_cast<char>('0' + byte / 100);
    // Tests the whole byte, not the digit, so the zero in 205 is kept.
    if (byte >= 10) *next++ = static_cast<char>('0' + byte / 10 % 10);
    *next++ = static_cast<char>('0' + byte % 10);
  }
  // Cuts off the unused room: the bytes 7, 42, 255 get 12 characters and use 8.
  out_.resize(static_cast<std::size_t>(next - out_.data()));
  need_comma_ = true;
  return end_array();
}

Writer& Writer::i64(std::int64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  append_f64(out_, v);
  return *this;
}

Writer& Writer::f32(float v) {
  before_value();
  append_f32(out_, v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

// The text is copied as it stands and counts as one value for the commas, so `json` must hold
// exactly one complete value.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace velkor::platform::json
