// What the two readers of JSON text share: the tokenizer's settings, the
// tree builder behind parse(), and one run of the tokenizer over a whole
// text with the strict rules (size bound, depth bound, lone surrogates,
// only white space after the value) and their error texts. Internal to
// platform/json; pure functions and single-use handler objects.
#pragma once

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_error.h"
#include "platform/json/plain_run.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"

namespace velkor::platform::json::detail {

// The tokenizer's input: a text in memory, of a type of its own so that the
// string scan below serves this reader alone.
struct TextStream : rapidjson::MemoryStream {
  using rapidjson::MemoryStream::MemoryStream;
};

}  // namespace velkor::platform::json::detail

// Inside a string, the tokenizer looks at one byte at a time unless a scan
// for its input type copies the run of ordinary bytes first. It asks for the
// scan only where it skips the UTF-8 check (an ASCII-only text); the scan
// stops where the byte loop has work (quote, backslash, control character,
// the text's end), so the loop sees the same bytes in the same state.
template <>
template <>
inline void rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator>::
    ScanCopyUnescapedString(velkor::platform::json::detail::TextStream& is, StackStream<char>& os) {
  const std::size_t run =
      velkor::platform::json::detail::plain_prefix(std::string_view(is.src_, static_cast<std::size_t>(is.end_ - is.src_)));
  if (run == 0) return;
  std::memcpy(os.Push(static_cast<rapidjson::SizeType>(run)), is.src_, run);
  is.src_ += run;
}

namespace velkor::platform::json::detail {

inline constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                                        rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag |
                                        rapidjson::kParseStopWhenDoneFlag;
// For a text of ASCII bytes only, where the tokenizer's per-character UTF-8
// check could refuse nothing.
inline constexpr unsigned kAsciiParseFlags = kParseFlags & ~unsigned{rapidjson::kParseValidateEncodingFlag};

// Whether every byte is below 0x80.
bool is_ascii(std::string_view text);

inline JsonError syntax(std::string message) { return JsonError{JsonError::Kind::Syntax, std::move(message)}; }

// The tokenizer turns a lone low surrogate escape (\udc00) into the bytes
// ED B0 80, which are not UTF-8; raw input never gets this far with them.
bool has_encoded_surrogate(const char* text, std::size_t length);

// A handler's check of every string for those bytes. A text without a
// backslash and without an ED byte yields no string that holds them, so
// the run over such a text switches the check off.
class SurrogateCheck {
 public:
  void check_surrogates(bool on) { on_ = on; }
  bool lone_surrogate(const char* text, std::size_t length) const {
    return on_ && has_encoded_surrogate(text, length);
  }

 private:
  bool on_ = true;
};

// Whether a string of `text` may hold the bytes of a lone surrogate.
bool may_encode_surrogate(std::string_view text);

// The error a handler stops the tokenizer with, kept until the run ends.
class StopReason {
 public:
  bool stop(JsonError::Kind kind, std::string message) {
    reason_ = JsonError{kind, std::move(message)};
    return false;
  }
  const std::optional<JsonError>& stop_reason() const { return reason_; }

 private:
  std::optional<JsonError> reason_;
};

// Builds a Value from tokenizer events. Finished values wait on a heap
// stack until their container closes; the container is then built at its
// final size in one go. Stops the tokenizer when nesting gets too deep
// (a builder fed by another handler that bounds depth itself gets SIZE_MAX).
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder>,
                    public StopReason,
                    public SurrogateCheck {
 public:
  explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool Null() { return add(Value()); }
  bool Bool(bool b) { return add(Value::boolean(b)); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return add(Value::number(std::string(text, length)));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (lone_surrogate(text, length)) return stop(JsonError::Kind::Syntax, "lone surrogate in hex escape");
    return add(Value::string(std::string(text, length)));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (lone_surrogate(text, length)) return stop(JsonError::Kind::Syntax, "lone surrogate in hex escape");
    keys_.emplace_back(text, length);
    return true;
  }
  bool StartObject() { return open(); }
  bool StartArray() { return open(); }
  bool EndObject(rapidjson::SizeType count);
  bool EndArray(rapidjson::SizeType count);

  // The one finished value; the builder is empty afterwards.
  Value take_root();

 private:
  bool open();
  bool add(Value value) {
    values_.push_back(std::move(value));
    return true;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::vector<Value> values_;
  std::vector<std::string> keys_;
};

// Runs the tokenizer over all of `text`, feeding `handler`: the size bound
// first ("JSON text of N bytes exceeds the limit of M bytes"), then the
// handler's own stop reason or the syntax error describing the failure,
// then "trailing characters" for anything but white space after the value.
std::expected<void, JsonError> check_size(std::string_view text, const ParseOptions& options);
JsonError describe_failure(const rapidjson::ParseResult& result, std::string_view text);
bool only_white_space(std::string_view rest);

template <typename Handler>
std::expected<void, JsonError> tokenize(std::string_view text, const ParseOptions& options, Handler& handler) {
  if (auto size = check_size(text, options); !size) return size;
  handler.check_surrogates(may_encode_surrogate(text));
  TextStream stream(text.data(), text.size());
  if constexpr (requires { handler.read_alongside(stream); }) handler.read_alongside(stream);
  rapidjson::Reader reader;
  rapidjson::ParseResult result =
      is_ascii(text) ? reader.Parse<kAsciiParseFlags>(stream, handler) : reader.Parse<kParseFlags>(stream, handler);
  if (result.IsError()) {
    if (result.Code() == rapidjson::kParseErrorTermination && handler.stop_reason()) {
      return std::unexpected(*handler.stop_reason());
    }
    return std::unexpected(describe_failure(result, text));
  }
  if (!only_white_space(text.substr(stream.Tell()))) return std::unexpected(syntax("trailing characters"));
  return {};
}

}  // namespace velkor::platform::json::detail
