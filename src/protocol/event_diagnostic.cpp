// The diagnostic text of protocol events, generated from the event list.
// A log must never carry message contents, file contents or identities:
// those members print as markers or sizes, and lists as their lengths.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json/number_text.h"
#include "platform/text/debug_quote.h"
#include "protocol/protocol_event.h"

namespace velkor::protocol {

namespace {

// A fixed text, so the marker shows neither the length of the hidden value nor whether two hidden
// values are equal. content_marker differs on purpose: it gives the size.
constexpr std::string_view kRedacted = "[REDACTED]";

// `Name { a: 1, b: "x" }`
class StructText {
 public:
  StructText(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " {";
  }
  // Writes the separator and the name, then returns the output string itself, so the caller must
  // append the value before the next call. The first field gets a space and later ones a comma,
  // which gives Name { a: 1, b: 2 after two calls.
  std::string& field(std::string_view name) {
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    return out_;
  }
  // With no field printed there is no opening space either, so the record closes as Name {}.
  void finish() { out_ += first_ ? "}" : " }"; }

 private:
  std::string& out_;
  bool first_ = true;
};

void quoted(std::string& out, std::string_view text) { out += platform::text::debug_quoted(text); }

void value(std::string& out, const std::string& v) { quoted(out, v); }
void value(std::string& out, bool v) { out += v ? "true" : "false"; }
// to_string takes the byte as an integer. Appending it directly would add one character, so 65
// would print as A.
void value(std::string& out, std::uint8_t v) { out += std::to_string(v); }
void value(std::string& out, std::uint32_t v) { out += std::to_string(v); }
void value(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void value(std::string& out, std::int16_t v) { out += std::to_string(v); }
void value(std::string& out, std::int64_t v) { out += std::to_string(v); }

void value(std::string& out, float v) {
  // NaN and the infinities are spelled out here because write_finite_f32 is meant for finite
  // values only.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else {
    char buffer[platform::json::kFloatTextCapacity];
    out.append(buffer, platform::json::write_finite_f32(v, buffer));
  }
}

template <typename Code>
requires std::is_enum_v<Code>
void value(std::string& out, Code code) { out += variant_name(code); }

// Declared ahead of the optional template, which calls value on its content. The records belong to
// another namespace, so argument-dependent lookup would not find overloads declared after the
// template.
void value(std::string& out, const core::ForwardInfo& f);
void value(std::string& out, const core::ReplyContext& r);

template <typename T>
void value(std::string& out, const std::optional<T>& v) {
  // A present -70 prints as Some(-70) and an absent one as None, so the two cases stay distinct in
  // a log.
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  value(out, *v);
  out += ')';
}

// The nested records print like events: their identity is replaced and the
// quoted text counts as message content.
void value(std::string& out, const core::ForwardInfo& f) {
  StructText s(out, "ForwardInfo");
  quoted(s.field("original_sender"), kRedacted);
  // The id is appended without quotes, unlike the text ids of the events, which go through quoted.
  s.field("original_message_id") += f.original_message_id.to_string();
  value(s.field("original_timestamp"), f.original_timestamp);
  value(s.field("forward_count"), f.forward_count);
  s.finish();
}

void content_marker(std::string& out, std::string_view content) {
  // The size counts bytes, not characters: a two-letter text with one accented letter in UTF-8
  // gives 3.
  quoted(out, fmt::format("[REDACTED {} bytes]", content.size()));
}

void value(std::string& out, const core::ReplyContext& r) {
  StructText s(out, "ReplyContext");
  quoted(s.field("sender"), kRedacted);
  content_marker(s.field("text"), r.text);
  value(s.field("timestamp"), r.timestamp);
  value(s.field("reply_media_label"), r.reply_media_label);
  value(s.field("reply_content_type"), r.reply_content_type);
  s.finish();
}

void value(std::string& out, const std::vector<LinkScore>& scores) {
  out += '[';
  // Two links print as [("a", 0.5), ("b", 0.25)] and an empty list as [].
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (i > 0) out += ", ";
    out += '(';
    quoted(out, scores[i].link);
    out += ", ";
    value(out, scores[i].score);
    out += ')';
  }
  out += ']';
}

// How each member prints (see event_list.h).
struct ShowTag {};
struct RedactTag {};
struct ContentTag {};
struct HideTag {};
struct Base64SizeTag {};
struct Base64CharsTag {};
struct UsernameTag {};
struct RedactEachTag {};
// Count and Has carry a label because they print a fact about the member and not its value, so the
// member's own name would mislead.
struct Count {
  constexpr explicit Count(std::string_view l) : label(l) {}
  std::string_view label;
};
struct Has {
  constexpr explicit Has(std::string_view l) : label(l) {}
  std::string_view label;
};
// These names are the words of the diagnostic column in the event list. The macro passes the
// column as the last argument, and the tag's type picks the member overload at compile time.
[[maybe_unused]] constexpr ShowTag Show;
[[maybe_unused]] constexpr RedactTag Redact;
[[maybe_unused]] constexpr ContentTag Content;
[[maybe_unused]] constexpr HideTag Hide;
[[maybe_unused]] constexpr Base64SizeTag Base64Size;
[[maybe_unused]] constexpr Base64CharsTag Base64Chars;
[[maybe_unused]] constexpr UsernameTag Username;
[[maybe_unused]] constexpr RedactEachTag RedactEach;

template <typename T>
void member(StructText& s, std::string_view name, const T& v, ShowTag) {
  value(s.field(name), v);
}

void member(StructText& s, std::string_view name, const std::string&, RedactTag) { quoted(s.field(name), kRedacted); }

// Hides the value but still shows whether there is one: Some("[REDACTED]") or None.
void member(StructText& s, std::string_view name, const std::optional<std::string>& v, RedactTag) {
  std::string& out = s.field(name);
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  quoted(out, kRedacted);
  out += ')';
}

void member(StructText& s, std::string_view name, const std::string& v, ContentTag) {
  content_marker(s.field(name), v);
}

// Does not call field, so a hidden member leaves no stray comma and a hidden first member keeps
// the opening space right.
template <typename T>
void member(StructText&, std::string_view, const T&, HideTag) {}

void member(StructText& s, std::string_view name, const std::string& v, Base64SizeTag) {
  // Counts the encoded text, not the decoded data: 3000 bytes of data are 4000 base64 characters
  // and print as 4000.
  quoted(s.field(name), fmt::format("[{} bytes base64]", v.size()));
}

void member(StructText& s, std::string_view name, const std::string& v, Base64CharsTag) {
  quoted(s.field(name), fmt::format("[{} base64 chars]", v.size()));
}

void member(StructText& s, std::string_view name, const std::string&, UsernameTag) {
  quoted(s.field(name), "<redacted>");
}

void member(StructText& s, std::string_view name, const std::vector<std::string>& list, RedactEachTag) {
  std::string& out = s.field(name);
  out += '[';
  // One marker per entry, so the length of the list stays readable while its entries do not.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    quoted(out, kRedacted);
  }
  out += ']';
}

// Needs only size(), so it serves the lists and the capability map alike.
template <typename List>
void member(StructText& s, std::string_view, const List& list, Count count) {
  s.field(count.label) += std::to_string(list.size());
}

template <typename T>
void member(StructText& s, std::string_view, const std::optional<T>& v, Has has) {
  value(s.field(has.label), v.has_value());
}

#define VELKOR_DIAGNOSTIC_MEMBER(type, name, json, diagnostic, telemetry) member(s, #name, e.name, diagnostic);
// Generates one overload per kind. No semicolon stands before finish because each member line
// already ends with its own.
#define VELKOR_DIAGNOSTIC_KIND(Kind, dotted, tag)                         \
  void write_diagnostic(std::string& out, const ProtocolEvent::Kind& e) { \
    StructText s(out, #Kind);                                             \
    VELKOR_EVENT_FIELDS_##Kind(VELKOR_DIAGNOSTIC_MEMBER) s.finish();      \
  }
VELKOR_PROTOCOL_EVENTS(VELKOR_DIAGNOSTIC_KIND)
#undef VELKOR_DIAGNOSTIC_KIND
#undef VELKOR_DIAGNOSTIC_MEMBER

}  // namespace

std::string ProtocolEvent::diagnostic_text() const {
  std::string out;
  // visit_event hands over the struct of the kind held, and its type selects the generated
  // overload.
  visit_event(*this, [&out](const auto& e) { write_diagnostic(out, e); });
  return out;
}

}  // namespace velkor::protocol
