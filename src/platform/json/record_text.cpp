// The record reader over tokenizer events. The members of the top-level
// object, and of every nested record given as an object, are matched as
// their names arrive; a known member's scalar becomes a small value, its
// container a tree of its own (a byte array its bytes and a string its
// text, when the record takes them so); everything else is only counted for
// the depth bound. A record error is kept while the text is read on, so that
// an error of the text still wins as it does for parse().
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "platform/json/record_reader.h"
#include "platform/json/tokenizer.h"

namespace velkor::platform::json {
namespace {

constexpr std::size_t kNoField = std::numeric_limits<std::size_t>::max();
// The longest text a std::string holds without an allocation of its own.
constexpr std::size_t kShortText = 15;

// One record whose object is open: the top-level one and the nested ones
// inside it.
struct OpenRecord {
  OpenRecord(const RecordFields& fields, FieldSink sink, std::size_t depth)
      : fields(fields), sink(sink), depth(depth) {}

  RecordFields fields;
  FieldSink sink;
  std::size_t depth;              // nesting depth inside its object
  std::size_t field = kNoField;  // the member whose value comes next
  std::size_t expected = 0;       // the field after the last one named: members usually come in order
  std::uint32_t seen = 0;
  std::optional<JsonError> pending;
};

class RecordHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RecordHandler>,
                      public detail::StopReason,
                      public detail::SurrogateCheck {
 public:
  RecordHandler(const RecordFields& fields, FieldSink sink, std::size_t max_depth)
      : top_(fields, sink, 1), max_depth_(max_depth) {}

  bool Null() { return scalar([] { return Value(); }, [](detail::TreeBuilder& t) { return t.Null(); }); }
  bool Bool(bool b) {
    return scalar([b] { return Value::boolean(b); }, [b](detail::TreeBuilder& t) { return t.Bool(b); });
  }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
    if (state_ == State::Bytes && depth_ == bytes_depth_) return byte_element(text, length);
    return scalar([=] { return Value::number(std::string(text, length)); },
                  [=](detail::TreeBuilder& t) { return t.RawNumber(text, length, copy); });
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    if (lone_surrogate(text, length)) {
      return stop(JsonError::Kind::Syntax, "lone surrogate in hex escape");
    }
    // A short string goes through a value without an allocation, so only a
    // longer one asks its record for a target of its own.
    if (length > kShortText && state_ == State::Members && deliver_text(current(), std::string_view(text, length))) {
      return true;
    }
    return scalar([=] { return Value::string(std::string(text, length)); },
                  [=](detail::TreeBuilder& t) { return t.String(text, length, copy); });
  }

  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    if (lone_surrogate(text, length)) {
      return stop(JsonError::Kind::Syntax, "lone surrogate in hex escape");
    }
    switch (state_) {
      case State::Whole:
      case State::Building:
        return tree_.Key(text, length, copy);
      case State::Members:
        select_field(current(), std::string_view(text, length));
        return true;
      default:
        return true;
    }
  }

  // The text the tokenizer reads: the plain elements of a byte array are
  // taken from it directly.
  void read_alongside(detail::TextStream& stream) { stream_ = &stream; }

  // The strings of a member's own tree are checked the same way.
  void check_surrogates(bool on) {
    SurrogateCheck::check_surrogates(on);
    tree_.check_surrogates(on);
  }

  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool EndObject(rapidjson::SizeType count) { return close(count, true); }
  bool EndArray(rapidjson::SizeType count) { return close(count, false); }

  // After a successful run of the tokenizer.
  std::expected<void, JsonError> result() {
    if (state_ == State::Whole) return read_record(tree_.take_root(), top_.fields, top_.sink);
    if (top_.pending) return std::unexpected(std::move(*top_.pending));
    return {};
  }

 private:
  enum class State {
    Start,     // before the value
    Whole,     // the value is no object: built whole and read as a tree
    Members,   // between the members of the innermost open record
    Building,  // inside a known member's container
    Skipping,  // inside a member's container that is not read
    Bytes,     // inside a known member's byte array
    Done,      // after the top-level object
  };

  template <typename MakeValue, typename Forward>
  bool scalar(MakeValue make_value, Forward forward) {
    switch (state_) {
      case State::Start:
        state_ = State::Whole;
        return forward(tree_);
      case State::Whole:
      case State::Building:
        return forward(tree_);
      case State::Members:
        if (current().field != kNoField) deliver(current(), make_value());
        return true;
      case State::Bytes:
        if (depth_ == bytes_depth_) refuse_byte(make_value());
        return true;
      default:
        return true;
    }
  }

  // One number of a byte array: the common short forms directly, the rest
  // through read_u8 for its value or its error.
  bool byte_element(const char* text, std::size_t length) {
    if (bytes_error_) return true;
    if (length <= 3 && text[0] != '-') {
      unsigned value = 0;
      std::size_t i = 0;
      while (i < length && text[i] >= '0' && text[i] <= '9') value = value * 10 + unsigned(text[i++] - '0');
      if (i == length && value <= 255) {
        bytes_->push_back(static_cast<std::uint8_t>(value));
        take_plain_elements();
        return true;
      }
    }
    auto value = Value::number(std::string(text, length));
    auto byte = read_u8(value);
    if (!byte) {
      bytes_error_ = std::move(byte.error());
      return true;
    }
    bytes_->push_back(*byte);
    return true;
  }

  // After a plain element the tokenizer expects `,` or `]`. Each following
  // `,n` whose n is a plain byte (one to three digits without a leading
  // zero, at most 255) right before another `,` or the `]` is read here
  // and passed over in the text; anything else is left where it is for
  // the tokenizer, so every refusal and its place stay the tokenizer's.
  void take_plain_elements() {
    if (stream_ == nullptr) return;
    const char* at = stream_->src_;
    const char* const end = stream_->end_;
    while (at != end && *at == ',') {
      const char* const digits = at + 1;
      const char* next = digits;
      unsigned value = 0;
      while (next != end && next - digits < 3 && *next >= '0' && *next <= '9') {
        value = value * 10 + unsigned(*next++ - '0');
      }
      const std::ptrdiff_t length = next - digits;
      if (length == 0 || next == end || (*next != ',' && *next != ']') || value > 255 ||
          (length > 1 && *digits == '0')) {
        break;
      }
      bytes_->push_back(static_cast<std::uint8_t>(value));
      at = next;
    }
    stream_->src_ = at;
  }

  // The first element of a byte array that is no number is its error.
  void refuse_byte(const Value& element) {
    if (bytes_error_) return;
    auto byte = read_u8(element);
    if (!byte) bytes_error_ = std::move(byte.error());
  }

  bool open(bool object) {
    if (depth_ >= max_depth_) return stop(JsonError::Kind::Depth, "recursion limit exceeded");
    ++depth_;
    switch (state_) {
      case State::Start:
        if (object) {
          state_ = State::Members;
          return true;
        }
        state_ = State::Whole;
        return tree_.StartArray();
      case State::Whole:
      case State::Building:
        return object ? tree_.StartObject() : tree_.StartArray();
      case State::Members: {
        OpenRecord& record = current();
        if (record.field == kNoField) {
          state_ = State::Skipping;
          return true;
        }
        if (object && record.sink.nested) {
          if (auto nested = record.sink.nested(record.sink.context, record.field)) {
            record.field = kNoField;
            nested_.emplace_back(nested->fields, nested->sink, depth_);
            return true;
          }
        }
        if (!object && record.sink.byte_array) {
          if (auto* target = record.sink.byte_array(record.sink.context, record.field)) {
            bytes_ = target;
            bytes_depth_ = depth_;
            state_ = State::Bytes;
            return true;
          }
        }
        state_ = State::Building;
        return object ? tree_.StartObject() : tree_.StartArray();
      }
      case State::Bytes:
        if (depth_ == bytes_depth_ + 1) refuse_byte(object ? Value::object() : Value::array());
        return true;
      default:
        return true;
    }
  }

  bool close(rapidjson::SizeType count, bool object) {
    --depth_;
    switch (state_) {
      case State::Whole:
        return object ? tree_.EndObject(count) : tree_.EndArray(count);
      case State::Building: {
        const bool ok = object ? tree_.EndObject(count) : tree_.EndArray(count);
        if (depth_ == current().depth) {
          state_ = State::Members;
          deliver(current(), tree_.take_root());
        }
        return ok;
      }
      case State::Skipping:
        if (depth_ == current().depth) state_ = State::Members;
        return true;
      case State::Bytes:
        if (depth_ == current().depth) {
          state_ = State::Members;
          current().field = kNoField;
          if (bytes_error_) current().pending = std::exchange(bytes_error_, std::nullopt);
        }
        return true;
      case State::Members:
        close_record();
        return true;
      default:
        return true;
    }
  }

  // The innermost open record's object ends: its error, if any, becomes
  // that of the record holding it.
  void close_record() {
    OpenRecord& record = current();
    if (!record.pending) check_required(record);
    if (nested_.empty()) {
      state_ = State::Done;
      return;
    }
    std::optional<JsonError> error = std::move(record.pending);
    nested_.pop_back();
    if (error) current().pending = std::move(error);
  }

  static void select_field(OpenRecord& record, std::string_view name) {
    record.field = kNoField;
    if (record.pending) return;
    // Names are unique, so looking from the expected field on and then
    // from the first finds what a search from the first would.
    const std::size_t n = record.fields.names.size();
    const std::size_t from = std::min(record.expected, n);
    std::size_t index = from;
    while (index < n && record.fields.names[index] != name) ++index;
    if (index == n) {
      index = 0;
      while (index < from && record.fields.names[index] != name) ++index;
      if (index == from) return;
    }
    const std::uint32_t bit = std::uint32_t{1} << index;
    if (record.seen & bit) {
      record.pending = duplicate_field(name);
      return;
    }
    record.seen |= bit;
    record.field = index;
    record.expected = index + 1;
  }

  // A string member the record takes as its text goes there directly. Kept
  // out of line, so that the tokenizer's string step stays inlined.
  [[gnu::noinline]] static bool deliver_text(OpenRecord& record, std::string_view text) {
    if (record.field == kNoField || !record.sink.text) return false;
    std::string* target = record.sink.text(record.sink.context, record.field);
    if (target == nullptr) return false;
    target->assign(text);
    record.field = kNoField;
    return true;
  }

  static void deliver(OpenRecord& record, const Value& value) {
    const std::size_t index = std::exchange(record.field, kNoField);
    if (auto read = read_member(record.sink, index, value); !read) record.pending = std::move(read.error());
  }

  static void check_required(OpenRecord& record) {
    for (std::size_t i = 0; i < record.fields.names.size(); ++i) {
      const std::uint32_t bit = std::uint32_t{1} << i;
      if ((record.fields.required_mask & bit) && !(record.seen & bit)) {
        record.pending = missing_field(record.fields.names[i]);
        return;
      }
    }
  }

  OpenRecord& current() { return nested_.empty() ? top_ : nested_.back(); }

  OpenRecord top_;
  std::vector<OpenRecord> nested_;  // only allocated when a nested record opens
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  State state_ = State::Start;
  detail::TextStream* stream_ = nullptr;        // the text being read
  std::vector<std::uint8_t>* bytes_ = nullptr;  // the byte array being read
  std::size_t bytes_depth_ = 0;                 // the depth of its elements
  std::optional<JsonError> bytes_error_;        // its first refused element
  // Depth is bounded here, so the builder itself never stops.
  detail::TreeBuilder tree_{std::numeric_limits<std::size_t>::max()};
};

}  // namespace

std::expected<void, JsonError> read_record_text(std::string_view text, const RecordFields& fields, FieldSink sink,
                                                ParseOptions options) {
  RecordHandler handler(fields, sink, options.max_depth);
  if (auto run = detail::tokenize(text, options, handler); !run) return run;
  return handler.result();
}

}  // namespace velkor::platform::json
