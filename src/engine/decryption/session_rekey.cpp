// Re-keying a one-to-one session: a fresh key package with the reset flag
// goes to the peer before the local session is deleted, at most once per
// peer every 30 s when the host asks, and on a wait growing from 30 s to 4
// minutes when frames of the peer force it (an epoch desync), and again in a
// later window while the peer still seals under the torn-down session; once
// a new session is confirmed, what was sealed under the old one goes out at
// once. Also the receiving side of a peer's reset request, acted on at most
// once per signed timestamp.
#include "delivery/outbox.h"
#include "engine/inbound/inbound_state.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::size_t kRekeyWindowsCap = 1000;

}  // namespace

bool Velkor::rekey_window_open(std::string_view peer_id) { return admit_rekey(peer_id, admit_requested_rekey); }

bool Velkor::forced_rekey_window_open(std::string_view peer_id) { return admit_rekey(peer_id, admit_forced_rekey); }

bool Velkor::admit_rekey(std::string_view peer_id, bool (*admit)(RekeyWindow&, std::int64_t)) {
  const std::int64_t now_ms = clock_->now_unix_millis();
  std::map<std::string, RekeyWindow, std::less<>>& windows = decryption_.rekey_windows;
  auto found = windows.find(peer_id);
  if (found != windows.end()) return admit(found->second, now_ms);
  RekeyWindow window;
  if (!admit(window, now_ms)) return false;
  if (windows.size() >= kRekeyWindowsCap) windows.clear();
  windows.emplace(std::string(peer_id), window);
  return true;
}

std::expected<void, ProtocolError> Velkor::trigger_session_rekey(std::string_view peer_id, std::string_view reason) {
  // The key package goes first: a failed send leaves the session in place.
  if (auto sent = send_key_package(peer_id, true); !sent) {
    log::warn(kProtocolLogTarget, "session_rekey_send_failed",
              {log::field("event", "session_rekey_send_failed"), log::field("peer_id", peer_id),
               log::field("reason", reason), log::field("error", sent.error().display())});
    return sent;
  }
  teardown_session(peer_id);
  log::info(kProtocolLogTarget, "Triggered 1:1 session re-key",
            {log::field("event", "session_rekey_triggered"), log::field("peer_id", peer_id),
             log::field("reason", reason)});
  return {};
}

void Velkor::teardown_session(std::string_view peer_id) {
  auto session = mls_has_session(peer_id);
  if (!session || !*session) return;
  if (auto deleted = mls_delete_session(peer_id); !deleted) {
    log::debug(kProtocolLogTarget, "rekey: failed to delete local stale session",
               {log::field("peer_id", peer_id), log::field("error", deleted.error().display())});
  }
}

void Velkor::rekey_after_desync(std::string_view peer_id) {
  if (!forced_rekey_window_open(peer_id)) return;
  sealed::emit_security_warning(security_warning_sink(), peer_id, protocol::SecurityWarningCode::SessionRekeyTriggered,
                                "1:1 session torn down and re-advertised after an epoch desync");
  // After a desync the session goes even when the key package could not.
  if (!trigger_session_rekey(peer_id, "after epoch desync")) teardown_session(peer_id);
}

void Velkor::repeat_rekey_advert(std::string_view peer_id) {
  if (!decryption_.rekey_windows.contains(peer_id) || !forced_rekey_window_open(peer_id)) return;
  if (auto sent = send_key_package(peer_id, true); !sent) {
    log::warn(kProtocolLogTarget, "session_rekey_send_failed",
              {log::field("event", "session_rekey_send_failed"), log::field("peer_id", peer_id),
               log::field("reason", "peer still seals under the torn-down session"),
               log::field("error", sent.error().display())});
    return;
  }
  log::info(kProtocolLogTarget, "Re-advertised the key package of a re-key the peer has not acted on",
            {log::field("peer_id", peer_id)});
}

void Velkor::resend_after_new_session(std::string_view peer_id) {
  // Their back-off was spent on frames the peer could no longer open.
  std::vector<platform::codec::Uuid> stale;
  for (const auto& [id, entry] : outbox_->entries()) {
    if (entry.message.recipient == peer_id && outbox_entry_for(id) != nullptr && needs_new_seal(entry.message)) {
      stale.push_back(id);
    }
  }
  if (stale.empty()) return;
  for (const platform::codec::Uuid& id : stale) {
    (void)ack_manager_->acknowledge(id);
    retry_queue_->remove(id.to_string());
  }
  log::info(kProtocolLogTarget, "Resending what was sealed under an earlier session",
            {log::field("peer_id", peer_id), log::field("count", stale.size())});
  flush_outbox_for_peer(peer_id, std::nullopt);
}

std::expected<bool, ProtocolError> Velkor::rekey_session(std::string_view peer_id) {
  if (is_user_blocked(peer_id)) return std::unexpected(ProtocolError::user_blocked(std::string(peer_id)));
  if (!mls_->manager) return std::unexpected(ProtocolError::mls_not_initialized());
  auto session = mls_has_session(peer_id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!*session) {
    return std::unexpected(ProtocolError::mls(
        mls::MlsError::with_text(mls::MlsError::Kind::SessionNotFound, std::string(peer_id)).display()));
  }
  const auto before = decryption_.rekey_windows.find(peer_id);
  const std::optional<RekeyWindow> window_before =
      before == decryption_.rekey_windows.end() ? std::nullopt : std::optional(before->second);
  if (!rekey_window_open(peer_id)) {
    log::debug(kProtocolLogTarget, "rekey_session: the rate-limit window has not lapsed",
               {log::field("peer_id", peer_id)});
    return false;
  }
  if (auto rekeyed = trigger_session_rekey(peer_id, "requested by the application"); !rekeyed) {
    // The host may try again at once; forced re-keys keep their wait.
    const auto admitted = decryption_.rekey_windows.find(peer_id);
    if (window_before) {
      admitted->second = *window_before;
    } else {
      decryption_.rekey_windows.erase(admitted);
    }
    return std::unexpected(std::move(rekeyed.error()));
  }
  return true;
}

void Velkor::process_session_reset(std::string_view sender, bool session_reset,
                                   std::optional<std::int64_t> signed_timestamp) {
  if (signed_timestamp) {
    const auto mark = mls_->last_reset_ms.find(sender);
    if (mark != mls_->last_reset_ms.end() && *signed_timestamp <= mark->second) {
      if (session_reset) {
        log::warn(kDispatchLogTarget,
                  "Ignoring a session reset already acted on; the frame is a replay of one this node has spent",
                  {log::field("sender", sender)});
      }
      return;
    }
    if (!session_reset) return;
    if (inbound_->encryption_capable.contains(sender)) {
      mls_->last_reset_ms.insert_or_assign(std::string(sender), *signed_timestamp);
      persist_spent_reset_mark(sender, *signed_timestamp);
    }
  } else {
    if (!session_reset) return;
    if (config_.control_freshness_check && inbound_->control_freshness.contains(sender)) {
      log::warn(kDispatchLogTarget,
                "Ignoring a session reset on a control frame whose age is not established; the peer re-sends a fresh "
                "one if the reset was real",
                {log::field("sender", sender)});
      return;
    }
  }

  const MlsManagerHandle manager = mls_->manager;
  if (!manager) return;
  {
    auto guard = manager->read();
    if (!guard) return;
    auto session = (**guard)->has_session(sender);
    if (!session || !*session) return;
  }
  log::info(kDispatchLogTarget, "Session reset requested — deleting stale local session",
            {log::field("sender", sender)});
  if (auto deleted = mls_delete_session(sender); !deleted) {
    log::debug(kDispatchLogTarget, "No MLS session to clean up for session reset",
               {log::field("sender", sender), log::field("error", deleted.error().display())});
  }
  drop_pending_decrypts_for_peer(sender);
  if (auto pushed = mls_->key_package_pushes.find(sender); pushed != mls_->key_package_pushes.end()) {
    mls_->key_package_pushes.erase(pushed);
  }
}

}  // namespace velkor::engine
