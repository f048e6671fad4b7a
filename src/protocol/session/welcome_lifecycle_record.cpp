#include "protocol/session/welcome_lifecycle_record.h"

#include <array>

#include "platform/json/writer.h"
#include "platform/time/rfc3339.h"

namespace velkor::protocol {

namespace json = platform::json;
using platform::time::format_rfc3339;

std::string_view state_name(WelcomeLifecycleState state) {
  static constexpr std::array<std::string_view, 5> kNames = {"Created", "SendAttempted", "Sent", "Failed",
                                                             "Expired"};
  return kNames[static_cast<std::size_t>(state)];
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
  welcome_message.serialize("welcome_message", out);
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
