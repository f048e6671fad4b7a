// What the engine keeps about its one-to-one sessions: the peers whose
// session is known confirmed, the Welcome lifecycle of every peer this side
// created a session with, and the schedule of confirmation probes. Guarded
// by the engine's protocol lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/codec/uuid.h"
#include "platform/time/clock.h"
#include "protocol/protocol_error.h"
#include "protocol/session/welcome_lifecycle_record.h"

namespace velkor::engine {

// The error of a lifecycle move the table of legal moves forbids.
protocol::ProtocolError illegal_welcome_move(std::string_view peer_id, protocol::WelcomeState from,
                                             protocol::WelcomeState to);

struct SessionLayerState {
  // A cache in front of the stored session states.
  std::set<std::string, std::less<>> confirmed_sessions;
  // Peers whose session both sides created and whose local one was kept:
  // only a decrypted message may confirm it.
  std::set<std::string, std::less<>> both_create_awaiting_decrypt;
  // When persisting a confirmation must be tried again (Unix nanoseconds).
  std::map<std::string, std::int64_t, std::less<>> confirmation_retries;
  // At most one lifecycle per peer, by peer user id.
  std::map<std::string, protocol::WelcomeLifecycleRecord, std::less<>> welcome_lifecycles;

  // Probe schedule, by peer: the earliest next probe (Unix nanoseconds),
  // failed probe sends (the exponent of the probe backoff), the latest
  // probe sent and the one it replaced.
  std::map<std::string, std::int64_t, std::less<>> next_probe_at;
  std::map<std::string, std::uint32_t, std::less<>> probe_failures;
  std::map<std::string, platform::codec::Uuid, std::less<>> last_probe_ids;
  std::map<std::string, platform::codec::Uuid, std::less<>> superseded_probe_ids;
  // Probe frames a host link may still report as failed, by frame id: a
  // peer's latest and superseded probes, so at most two per peer.
  std::map<platform::codec::Uuid, std::string> probes_in_flight;
  // Online reports that may not re-send an unconfirmed Welcome before
  // `not_before_ns`; `count` widens the next window.
  struct PresenceResend {
    std::int64_t not_before_ns = 0;
    std::uint32_t count = 0;
  };
  std::map<std::string, PresenceResend, std::less<>> presence_resend_backoff;
  // When the confirmation pass last went past its rate gate.
  std::optional<platform::time::Instant> last_confirmation_scan;
};

}  // namespace velkor::engine
