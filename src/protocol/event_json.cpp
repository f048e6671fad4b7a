// The JSON form of protocol events, generated from the event list.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json/writer.h"
#include "protocol/protocol_event.h"

namespace velkor::protocol {

namespace json = platform::json;

namespace {

// How an absent optional member is written.
enum class Presence { Req, Omit, Null };

void write_value(json::Writer& out, const std::string& v) { out.string(v); }
void write_value(json::Writer& out, bool v) { out.boolean(v); }
// The integer overloads only widen: unsigned types go to u64 and signed ones to i64, so a negative
// value such as -70 keeps its sign.
void write_value(json::Writer& out, std::uint8_t v) { out.u64(v); }
void write_value(json::Writer& out, std::uint32_t v) { out.u64(v); }
void write_value(json::Writer& out, std::uint64_t v) { out.u64(v); }
void write_value(json::Writer& out, std::int16_t v) { out.i64(v); }
void write_value(json::Writer& out, std::int64_t v) { out.i64(v); }
void write_value(json::Writer& out, float v) { out.f32(v); }
// The core records write themselves in full here; only the diagnostic text puts markers in place
// of their identity and quoted text.
void write_value(json::Writer& out, const core::MediaMetadata& v) { v.serialize(out); }
void write_value(json::Writer& out, const core::ForwardInfo& v) { v.serialize(out); }
void write_value(json::Writer& out, const core::ReplyContext& v) { v.serialize(out); }

template <typename Code>
requires std::is_enum_v<Code>
void write_value(json::Writer& out, Code code) { out.string(code_spelling(code)); }

// Byte strings are arrays of byte values.
void write_value(json::Writer& out, const Bytes& bytes) {
  // The bytes 1 and 255 become [1,255], not a base64 text.
  out.begin_array();
  for (std::uint8_t b : bytes) out.u64(b);
  out.end_array();
}

void write_value(json::Writer& out, const std::vector<std::string>& list) {
  out.begin_array();
  for (const auto& item : list) out.string(item);
  out.end_array();
}

void write_value(json::Writer& out, const std::map<std::string, std::string>& map) {
  out.begin_object();
  // std::map iterates in key order, so equal maps give equal text whatever the order of insertion.
  for (const auto& [key, value] : map) out.key(key).string(value);
  out.end_object();
}

void write_value(json::Writer& out, const GroupMemberEntry& m) {
  out.begin_object();
  out.key("user_id").string(m.user_id);
  out.key("role").string(m.role);
  out.key("joined_at").string(m.joined_at);
  out.end_object();
}

void write_value(json::Writer& out, const GroupSummary& g) {
  out.begin_object();
  out.key("group_id").string(g.group_id);
  out.key("name").string(g.name);
  out.key("created_at").string(g.created_at);
  out.end_object();
}

void write_value(json::Writer& out, const ResolvedClaim& c) {
  out.begin_object();
  out.key("address").string(c.address);
  out.key("public_key").string(c.public_key);
  out.key("issued_at_ms").i64(c.issued_at_ms);
  out.end_object();
}

// A score is a pair: the link name and the score.
void write_value(json::Writer& out, const LinkScore& s) {
  // Written by position, so the host reads ["a",0.5] and not an object with names.
  out.begin_array();
  out.string(s.link);
  out.f32(s.score);
  out.end_array();
}

// Element overloads must stand above this template. Argument-dependent lookup does not search the
// unnamed namespace, so one declared below would not be found.
template <typename T>
void write_value(json::Writer& out, const std::vector<T>& list) {
  out.begin_array();
  for (const auto& item : list) write_value(out, item);
  out.end_array();
}

template <Presence P, typename T>
void write_member(json::Writer& out, std::string_view name, const T& value) {
  // Together with the assertion in the optional overload, this stops the build when the json
  // column of the list disagrees with the member's type.
  static_assert(P == Presence::Req, "an always-present member is marked Req");
  out.key(name);
  write_value(out, value);
}

// More specialised than the overload above, so overload resolution prefers it for optional
// members.
template <Presence P, typename T>
void write_member(json::Writer& out, std::string_view name, const std::optional<T>& value) {
  static_assert(P != Presence::Req, "an optional member is marked Omit or Null");
  // Absent values split at compile time: Null writes the key with null, while Omit writes neither
  // key nor value.
  if (value) {
    out.key(name);
    write_value(out, *value);
  } else if constexpr (P == Presence::Null) {
    out.key(name).null();
  }
}

// The presence column is pasted after Presence::, so it must be exactly Req, Omit or Null.
#define VELKOR_WRITE_MEMBER(type, name, presence, diagnostic, telemetry) \
  write_member<Presence::presence>(out, #name, e.name);
#define VELKOR_WRITE_KIND(Kind, dotted, tag)                            \
  void write_members(json::Writer& out, const ProtocolEvent::Kind& e) { \
    VELKOR_EVENT_FIELDS_##Kind(VELKOR_WRITE_MEMBER)                     \
  }
VELKOR_PROTOCOL_EVENTS(VELKOR_WRITE_KIND)
#undef VELKOR_WRITE_KIND
#undef VELKOR_WRITE_MEMBER

}  // namespace

std::string ProtocolEvent::to_json() const {
  // Most event texts fit; one with a long member grows from here.
  constexpr std::size_t kUsualSize = 256;
  json::Writer out;
  out.reserve(kUsualSize);
  out.begin_object();
  // The tag comes first, followed by the members in list order.
  out.key("type").string(json_tag());
  visit_event(*this, [&out](const auto& e) { write_members(out, e); });
  out.end_object();
  return out.take();
}

}  // namespace velkor::protocol
