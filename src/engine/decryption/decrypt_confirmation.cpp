// A message from the peer that decrypts under the session proves the peer
// holds it: the session may be confirmed, and what waited for it goes out
// and comes in.
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

void Velkor::confirm_session_on_decrypt(std::string_view sender, std::string_view group_id) {
  if (!source_event_may_confirm(sender, "decrypt_success")) {
    log::debug(kDispatchLogTarget, "Skipping decrypt-based confirmation until welcome send is at least attempted",
               {log::field("sender", sender)});
    return;
  }
  auto confirmed = transition_session_state(sender, "decrypt_success");
  if (!confirmed) {
    log::warn(kDispatchLogTarget, "Failed to persist session confirmation after decrypt",
              {log::field("sender", sender), log::field("error", confirmed.error().display())});
    return;
  }
  if (!*confirmed) return;
  log::info(kDispatchLogTarget, "Session confirmed via successful decryption", {log::field("sender", sender)});
  flush_pending_messages(sender);
  drain_pending_decrypts(sender);
  emit_mls_telemetry_session(sender, group_id, protocol::MlsContext::Receive);
  if (group_id.size() >= 8 && group_id.starts_with("session:")) {
    deliver_event_quietly(ProtocolEvent::SecureSessionEstablished{.peer_id = std::string(sender),
                                                                  .group_id = std::string(group_id),
                                                                  .is_session = true,
                                                                  .initiated_by_local = true});
  }
}

}  // namespace velkor::engine
