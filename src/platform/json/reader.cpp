/*
 * Builds a Value tree from JSON text and words the errors for text that does not parse. parse
 * hands a TreeBuilder to the tokenizer; finished keys and values wait on two stacks until the end
 * of their container folds them into one value. After a successful run the root is taken from the
 * value stack. The remaining helpers check size, trailing white space and string bytes, and map
 * RapidJSON error codes to messages.
 */
#include "platform/json/reader.h"

#include <fmt/format.h>
#include <rapidjson/error/error.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "platform/json/tokenizer.h"

namespace velkor::platform::json {
namespace detail {
namespace {

// The tokenizer reports string lengths in 32 bits.
constexpr std::size_t kTokenizerMaxBytes = std::numeric_limits<std::uint32_t>::max();

// JSON allows just these four; std::isspace would also accept vertical tab and form feed.
bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Tests the top bit of eight bytes per step, then the remaining bytes singly. memcpy avoids an
// unaligned read, and empty text counts as ASCII.
bool is_ascii(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (word & kHighBits) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// Surrogates U+D800 to U+DFFF would be encoded as ED followed by A0 to BF, whereas ED 80 to ED 9F
// starts the valid U+D000 to U+D7FF. Only the second byte therefore decides, and an ED at the very
// end is not a match.
bool has_encoded_surrogate(const char* text, std::size_t length) {
  const char* const end = text + length;
  for (const char* at = text; at < end;) {
    const void* lead = std::memchr(at, 0xED, static_cast<std::size_t>(end - at));
    if (lead == nullptr) return false;
    const char* next = static_cast<const char*>(lead) + 1;
    if (next < end && static_cast<unsigned char>(*next) >= 0xA0) return true;
    at = next;
  }
  return false;
}

// A cheap filter: false rules out both an escaped and a directly encoded surrogate, while true
// only means that a closer look is needed, since any backslash triggers it.
bool may_encode_surrogate(std::string_view text) {
  return text.find('\\') != std::string_view::npos || text.find('\xED') != std::string_view::npos;
}

// The last count entries of both stacks belong to this object, because nested containers have
// already collapsed into one value each. For {"a":1,"b":[2,3]} the top two values are 1 and the
// array. Members keep their source order, and repeated keys are not merged here.
bool TreeBuilder::EndObject(rapidjson::SizeType count) {
  Object members;
  members.reserve(count);
  const std::size_t first_key = keys_.size() - count;
  const std::size_t first_value = values_.size() - count;
  for (std::size_t i = 0; i < count; ++i) {
    members.emplace_back(std::move(keys_[first_key + i]), std::move(values_[first_value + i]));
  }
  // The moved-from slots are dropped before add receives the finished object, so the enclosing
  // container's entries are on top again.
  keys_.resize(first_key);
  values_.resize(first_value);
  --depth_;
  return add(Value::object(std::move(members)));
}

// Works like EndObject but touches only the value stack; an empty array gives an empty range.
bool TreeBuilder::EndArray(rapidjson::SizeType count) {
  const std::size_t first_value = values_.size() - count;
  Array items(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(first_value)),
              std::make_move_iterator(values_.end()));
  values_.resize(first_value);
  --depth_;
  return add(Value::array(std::move(items)));
}

// Needs a non-empty value stack, so call it only after a successful run.
Value TreeBuilder::take_root() {
  Value root = std::move(values_.back());
  values_.pop_back();
  return root;
}

// Refuses a container once depth_ has reached the limit; otherwise each successful open is
// balanced by the decrement in EndObject or EndArray.
bool TreeBuilder::open() {
  if (depth_ >= max_depth_) return stop(JsonError::Kind::Depth, "recursion limit exceeded");
  ++depth_;
  return true;
}

std::expected<void, JsonError> check_size(std::string_view text, const ParseOptions& options) {
  // The tokenizer's 32-bit lengths cap the limit even if the caller asks for more. Text of exactly
  // the limit passes.
  const std::size_t limit = std::min(options.max_bytes, kTokenizerMaxBytes);
  if (text.size() > limit) {
    return std::unexpected(JsonError{JsonError::Kind::Length,
                                     fmt::format("JSON text of {} bytes exceeds the limit of {} bytes", text.size(), limit)});
  }
  return {};
}

bool only_white_space(std::string_view rest) { return std::all_of(rest.begin(), rest.end(), is_white_space); }

// The same code can mean truncated input or a wrong character, so the offset is compared with the
// text length to choose between an EOF message and a specific one.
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
      // This test must come first: at is 0 at the end of the text and would otherwise be reported
      // as a control character.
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

}  // namespace detail

// The root is taken only when tokenize succeeds; on failure the partly built tree is discarded
// with the builder.
std::expected<Value, JsonError> parse(std::string_view text, ParseOptions options) {
  detail::TreeBuilder builder(options.max_depth);
  if (auto run = detail::tokenize(text, options, builder); !run) return std::unexpected(std::move(run.error()));
  return builder.take_root();
}

}  // namespace velkor::platform::json
