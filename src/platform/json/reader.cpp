#include "platform/json/reader.h"

#include <fmt/format.h>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

namespace velkor::platform::json {
namespace {

constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag |
                                 rapidjson::kParseStopWhenDoneFlag;

// The tokenizer reports string lengths in 32 bits.
constexpr std::size_t kTokenizerMaxBytes = std::numeric_limits<std::uint32_t>::max();

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The tokenizer turns a lone low surrogate escape (\udc00) into the bytes
// ED B0 80, which are not UTF-8; raw input never gets this far with them.
bool has_encoded_surrogate(const char* text, std::size_t length) {
  for (std::size_t i = 0; i + 1 < length; ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0) return true;
  }
  return false;
}

// Builds the Value tree from tokenizer events. Finished values wait on a
// heap stack until their container closes; the container is then built at
// its final size in one go. Stops the tokenizer when nesting gets too deep.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool Null() { return add(Value()); }
  bool Bool(bool b) { return add(Value::boolean(b)); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return add(Value::number(std::string(text, length)));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (has_encoded_surrogate(text, length)) return stop(JsonError::Kind::Syntax, "lone surrogate in hex escape");
    return add(Value::string(std::string(text, length)));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (has_encoded_surrogate(text, length)) return stop(JsonError::Kind::Syntax, "lone surrogate in hex escape");
    keys_.emplace_back(text, length);
    return true;
  }
  bool StartObject() { return open(); }
  bool StartArray() { return open(); }

  bool EndObject(rapidjson::SizeType count) {
    Object members;
    members.reserve(count);
    const std::size_t first_key = keys_.size() - count;
    const std::size_t first_value = values_.size() - count;
    for (std::size_t i = 0; i < count; ++i) {
      members.emplace_back(std::move(keys_[first_key + i]), std::move(values_[first_value + i]));
    }
    keys_.resize(first_key);
    values_.resize(first_value);
    --depth_;
    return add(Value::object(std::move(members)));
  }

  bool EndArray(rapidjson::SizeType count) {
    const std::size_t first_value = values_.size() - count;
    Array items(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(first_value)),
                std::make_move_iterator(values_.end()));
    values_.resize(first_value);
    --depth_;
    return add(Value::array(std::move(items)));
  }

  Value take_root() { return std::move(values_.back()); }
  const std::optional<JsonError>& stop_reason() const { return stop_reason_; }

 private:
  bool stop(JsonError::Kind kind, std::string message) {
    stop_reason_ = JsonError{kind, std::move(message)};
    return false;
  }

  bool open() {
    if (depth_ >= max_depth_) return stop(JsonError::Kind::Depth, "recursion limit exceeded");
    ++depth_;
    return true;
  }

  bool add(Value value) {
    values_.push_back(std::move(value));
    return true;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::vector<Value> values_;
  std::vector<std::string> keys_;
  std::optional<JsonError> stop_reason_;
};

JsonError syntax(std::string message) { return JsonError{JsonError::Kind::Syntax, std::move(message)}; }

JsonError describe_failure(const rapidjson::ParseResult& result, std::string_view text) {
  const std::size_t offset = result.Offset();
  const bool at_end = offset >= text.size();
  const unsigned char at = at_end ? 0 : static_cast<unsigned char>(text[offset]);
  switch (result.Code()) {
    case rapidjson::kParseErrorDocumentEmpty:
      return syntax("EOF while parsing a value");
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return syntax("trailing characters");
    case rapidjson::kParseErrorValueInvalid:
      return syntax(at_end ? "EOF while parsing a value" : "expected value");
    case rapidjson::kParseErrorObjectMissName:
      return syntax(at_end ? "EOF while parsing an object" : "key must be a string");
    case rapidjson::kParseErrorObjectMissColon:
      return syntax(at_end ? "EOF while parsing an object" : "expected `:`");
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return syntax(at_end ? "EOF while parsing an object" : "expected `,` or `}`");
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return syntax(at_end ? "EOF while parsing a list" : "expected `,` or `]`");
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return syntax("invalid escape");
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return syntax("lone surrogate in hex escape");
    case rapidjson::kParseErrorStringEscapeInvalid:
    case rapidjson::kParseErrorStringMissQuotationMark:
      if (at_end) return syntax("EOF while parsing a string");
      if (at < 0x20) return syntax("control character (\\u0000-\\u001F) found while parsing a string");
      return syntax("invalid escape");
    case rapidjson::kParseErrorStringInvalidEncoding:
      return syntax("invalid UTF-8 in string");
    case rapidjson::kParseErrorNumberTooBig:
      return syntax("number out of range");
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent:
      return syntax("invalid number");
    default:
      return syntax("syntax error");
  }
}

}  // namespace

std::expected<Value, JsonError> parse(std::string_view text, ParseOptions options) {
  const std::size_t limit = std::min(options.max_bytes, kTokenizerMaxBytes);
  if (text.size() > limit) {
    return std::unexpected(
        JsonError{JsonError::Kind::Length, fmt::format("JSON text of {} bytes exceeds the limit of {} bytes", text.size(), limit)});
  }
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  TreeBuilder builder(options.max_depth);
  rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, builder);
  if (result.IsError()) {
    if (result.Code() == rapidjson::kParseErrorTermination && builder.stop_reason()) {
      return std::unexpected(*builder.stop_reason());
    }
    return std::unexpected(describe_failure(result, text));
  }
  for (std::size_t i = stream.Tell(); i < text.size(); ++i) {
    if (!is_white_space(text[i])) return std::unexpected(syntax("trailing characters"));
  }
  return builder.take_root();
}

}  // namespace velkor::platform::json
