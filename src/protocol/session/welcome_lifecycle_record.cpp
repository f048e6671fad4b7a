/*
 * Holds the rules for moving a Welcome delivery between states and the JSON form of its record.
 * Reading runs through a shape table whose member indexes select the field to fill, with the
 * nested welcome message sent to a reader of its own. Writing emits the members in the order of
 * that table, so a positional array lines up with the same indexes. State names come from one
 * function for both directions.
 */
#include "protocol/session/welcome_lifecycle_record.h"

#include <array>

#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"
#include "platform/time/rfc3339.h"

namespace velkor::protocol {

namespace json = platform::json;
using platform::time::format_rfc3339;

std::string_view state_name(WelcomeState state) {
  // Indexed by the enum's numeric value, so the order here must match the declaration of
  // WelcomeState.
  static constexpr std::array<std::string_view, 5> kNames = {"Created", "SendAttempted", "Sent", "Failed",
                                                             "Expired"};
  return kNames[static_cast<std::size_t>(state)];
}

bool welcome_move_is_legal(WelcomeState from, WelcomeState to) {
  using enum WelcomeState;
  // Moving to the same state is refused in every branch. Failed may go straight to Sent without a
  // new SendAttempted, and Sent can still fall back to Failed, but Sent never expires directly.
  switch (from) {
    case Created:
      return to == SendAttempted || to == Expired;
    case SendAttempted:
      return to == Sent || to == Failed;
    case Sent:
      return to == Failed;
    case Failed:
      return to == SendAttempted || to == Sent || to == Expired;
    case Expired:
      return false;
  }
  return false;
}

namespace {

// All but unreachable_parks, next_retry_at, last_reason_code and
// last_transport_error are required.
constexpr json::RecordShape<11> kLifecycleShape{
    .type_name = "struct WelcomeLifecycleRecord",
    .names = {"peer_id", "group_id", "state", "attempt", "unreachable_parks", "welcome_message", "next_retry_at",
              "last_reason_code", "last_transport_error", "created_at", "expires_at"},
    .required_mask = 0b110'0010'1111,
    .min_elements = 11};

std::expected<WelcomeState, json::JsonError> read_welcome_state(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  // Comparing against state_name keeps reading in step with what to_json writes. A new state has
  // to be added to this list and to the error's list, or its stored records would be rejected.
  for (auto state : {WelcomeState::Created, WelcomeState::SendAttempted, WelcomeState::Sent, WelcomeState::Failed,
                     WelcomeState::Expired}) {
    if (state_name(state) == *text) return state;
  }
  return std::unexpected(json::unknown_variant(*text, {"Created", "SendAttempted", "Sent", "Failed", "Expired"}));
}

std::expected<std::int64_t, json::JsonError> read_utc_time(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  // The parsed value is in nanoseconds, the unit of the record's time fields.
  if (auto nanos = platform::time::parse_rfc3339(*text)) return *nanos;
  return std::unexpected(json::invalid_value(value, "an RFC 3339 date and time"));
}

// The welcome message (member 5) goes to its own reader.
std::expected<void, json::JsonError> read_lifecycle_member(WelcomeLifecycleRecord& record, std::size_t index,
                                                           const json::Value& value) {
  // Cases are positions in kLifecycleShape. There, the required mask sets bits 0 to 3, 5, 9 and
  // 10, so for example bit 4, unreachable_parks, may be missing and then keeps its initial 0.
  switch (index) {
    case 0:
      return json::assign(record.peer_id, json::read_string(value));
    case 1:
      return json::assign(record.group_id, json::read_string(value));
    case 2:
      return json::assign(record.state, read_welcome_state(value));
    case 3:
      return json::assign(record.attempt, json::read_u32(value));
    case 4:
      return json::assign(record.unreachable_parks, json::read_u32(value));
    case 6:
      // An optional time accepts null as absent, while the two times at the end must hold a date
      // string.
      return json::assign(record.next_retry_at_ns, json::read_optional(value, read_utc_time));
    case 7:
      return json::assign(record.last_reason_code, json::read_optional(value, read_delivery_failure_code));
    case 8:
      return json::assign(record.last_transport_error, json::read_optional(value, json::read_string));
    case 9:
      return json::assign(record.created_at_ns, read_utc_time(value));
    // Index 10, expires_at, lands here. Index 5 must not, since it would be read as a time;
    // from_json routes it to the message reader instead.
    default:
      return json::assign(record.expires_at_ns, read_utc_time(value));
  }
}

}  // namespace

std::expected<WelcomeLifecycleRecord, json::JsonError> WelcomeLifecycleRecord::from_json(std::string_view text) {
  WelcomeLifecycleRecord record;
  auto read = json::read_record_text(
      text, kLifecycleShape,
      [&record](std::size_t index, const json::Value& value) { return read_lifecycle_member(record, index, value); },
      core::MessageMember{5, &record.welcome_message});
  // On failure the partly filled record is dropped, so callers get either a whole record or an
  // error.
  if (!read) return std::unexpected(std::move(read.error()));
  return record;
}

std::string WelcomeLifecycleRecord::to_json() const {
  json::Writer out;
  out.begin_object()
      .key("peer_id")
      .string(peer_id)
      .key("group_id")
      .string(group_id)
      .key("state")
      .string(state_name(state))
      .key("attempt")
      .u64(attempt)
      .key("unreachable_parks")
      .u64(unreachable_parks);
  // The message writes its own key, which is why the name is passed in rather than set with key().
  welcome_message.serialize("welcome_message", out);
  // Absent optionals are written as null instead of being left out, so all eleven members appear
  // in each stored record.
  out.key("next_retry_at");
  if (next_retry_at_ns) {
    out.string(format_rfc3339(*next_retry_at_ns));
  } else {
    out.null();
  }
  out.key("last_reason_code");
  if (last_reason_code) {
    out.string(code_spelling(*last_reason_code));
  } else {
    out.null();
  }
  out.key("last_transport_error");
  if (last_transport_error) {
    out.string(*last_transport_error);
  } else {
    out.null();
  }
  out.key("created_at").string(format_rfc3339(created_at_ns)).key("expires_at").string(format_rfc3339(expires_at_ns));
  out.end_object();
  return out.take();
}

}  // namespace velkor::protocol
