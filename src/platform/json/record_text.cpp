// The record reader over tokenizer events. The top-level object's members
// are matched as their names arrive; a known member's scalar becomes a
// small value, its container a tree of its own; everything else is only
// counted for the depth bound. A record error is kept while the text is
// read on, so that an error of the text still wins as it does for parse().
#include <limits>

#include "platform/json/record_reader.h"
#include "platform/json/tokenizer.h"

namespace velkor::platform::json {
namespace {

constexpr std::size_t kNoField = std::numeric_limits<std::size_t>::max();

class RecordHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RecordHandler>,
                      public detail::StopReason {
 public:
  RecordHandler(const RecordFields& fields, FieldSink sink, std::size_t max_depth)
      : fields_(fields), sink_(sink), max_depth_(max_depth) {}

  bool Null() { return scalar([] { return Value(); }, [](detail::TreeBuilder& t) { return t.Null(); }); }
  bool Bool(bool b) {
    return scalar([b] { return Value::boolean(b); }, [b](detail::TreeBuilder& t) { return t.Bool(b); });
  }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
    return scalar([=] { return Value::number(std::string(text, length)); },
                  [=](detail::TreeBuilder& t) { return t.RawNumber(text, length, copy); });
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    if (detail::has_encoded_surrogate(text, length)) {
      return stop(JsonError::Kind::Syntax, "lone surrogate in hex escape");
    }
    return scalar([=] { return Value::string(std::string(text, length)); },
                  [=](detail::TreeBuilder& t) { return t.String(text, length, copy); });
  }

  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    if (detail::has_encoded_surrogate(text, length)) {
      return stop(JsonError::Kind::Syntax, "lone surrogate in hex escape");
    }
    switch (state_) {
      case State::Whole:
      case State::Building:
        return tree_.Key(text, length, copy);
      case State::Members:
        select_field(std::string_view(text, length));
        return true;
      default:
        return true;
    }
  }

  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool EndObject(rapidjson::SizeType count) { return close(count, true); }
  bool EndArray(rapidjson::SizeType count) { return close(count, false); }

  // After a successful run of the tokenizer.
  std::expected<void, JsonError> result() {
    if (state_ == State::Whole) return read_record(tree_.take_root(), fields_, sink_);
    if (pending_) return std::unexpected(std::move(*pending_));
    return {};
  }

 private:
  enum class State {
    Start,     // before the value
    Whole,     // the value is no object: built whole and read as a tree
    Members,   // between the members of the top-level object
    Building,  // inside a known member's container
    Skipping,  // inside a member's container that is not read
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
        if (field_ != kNoField) deliver(make_value());
        return true;
      default:
        return true;
    }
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
      case State::Members:
        if (field_ == kNoField) {
          state_ = State::Skipping;
          return true;
        }
        state_ = State::Building;
        return object ? tree_.StartObject() : tree_.StartArray();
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
        if (depth_ == 1) {
          state_ = State::Members;
          deliver(tree_.take_root());
        }
        return ok;
      }
      case State::Skipping:
        if (depth_ == 1) state_ = State::Members;
        return true;
      case State::Members:
        state_ = State::Done;
        if (!pending_) check_required();
        return true;
      default:
        return true;
    }
  }

  void select_field(std::string_view name) {
    field_ = kNoField;
    if (pending_) return;
    const std::size_t n = fields_.names.size();
    std::size_t index = 0;
    while (index < n && fields_.names[index] != name) ++index;
    if (index == n) return;
    const std::uint32_t bit = std::uint32_t{1} << index;
    if (seen_ & bit) {
      pending_ = duplicate_field(name);
      return;
    }
    seen_ |= bit;
    field_ = index;
  }

  void deliver(const Value& value) {
    const std::size_t index = std::exchange(field_, kNoField);
    if (auto read = sink_.read(sink_.context, index, value); !read) pending_ = std::move(read.error());
  }

  void check_required() {
    for (std::size_t i = 0; i < fields_.names.size(); ++i) {
      const std::uint32_t bit = std::uint32_t{1} << i;
      if ((fields_.required_mask & bit) && !(seen_ & bit)) {
        pending_ = missing_field(fields_.names[i]);
        return;
      }
    }
  }

  const RecordFields& fields_;
  FieldSink sink_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  State state_ = State::Start;
  std::size_t field_ = kNoField;
  std::uint32_t seen_ = 0;
  std::optional<JsonError> pending_;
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
