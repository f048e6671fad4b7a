// The Nostr bridge: the host holds the relay connections, reports whether
// they are up, pulls signed events and relay queries, reports each
// publication's fate and hands in the events that arrived. Each step takes
// the protocol lock for itself; the bridge state is never held with it.
#include <limits>
#include <variant>

#include "core/peer_address.h"
#include "engine/velkor.h"
#include "ffi/api/field_lock.h"
#include "ffi/api/log_target.h"
#include "ffi/api/velkor_api.h"
#include "platform/log/log.h"
#include "transport/nostr_link/nostr_transport.h"
#include "transport/transport_manager.h"

namespace velkor::ffi {

namespace {

namespace log = platform::log;
using transport::TransportStatus;

constexpr std::string_view kNostrStateField = "nostr_state";

// The pointer is empty when the transport manager has no Nostr link, so each step tests it and
// does without the link.
std::shared_ptr<transport::NostrTransport> nostr_link(engine::Velkor& core) {
  return core.transport_manager().nostr_link();
}

VelkorError transport_failure(std::string_view context, const transport::TransportError& error) {
  return {VelkorError::Kind::Transport, std::string(context) + error.display()};
}

}  // namespace

// Runs in a fixed order: the bridge flag, the link status, the outbox flush and the event. The
// flush comes after the status so that it meets a link already marked available.
std::expected<void, VelkorError> VelkorApi::nostr_status_changed(bool is_connected) {
  bool previous = false;
  {
    auto state = lock_or_fail(nostr_state_, kNostrStateField);
    if (!state) return std::unexpected(std::move(state.error()));
    // Stores the new value and returns the old one in a single step under the lock, so two reports
    // arriving together cannot both see the same change.
    previous = std::exchange(**state, is_connected);
  }
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    with_core(*guard, [is_connected](engine::Velkor& core) {
      if (const auto link = nostr_link(core)) {
        link->set_status(is_connected ? TransportStatus::Available : TransportStatus::Disconnected);
      }
    });
  }
  // Only the step from down to up flushes the outbox. For the reports up, up, down, up, the flush
  // runs on the first and the fourth.
  if (is_connected && !previous) {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    with_core(*guard, [](engine::Velkor& core) { core.flush_outbox(); });
  }
  // Raised on every report, changed or not.
  if (is_connected) {
    dispatch_event(protocol::ProtocolEvent::TransportSwitched{
        .from = std::nullopt, .to = "Nostr", .reason = "Connected to Nostr relays"});
  } else {
    dispatch_event(protocol::ProtocolEvent::TransportSwitched{
        .from = "Nostr", .to = "None", .reason = "Disconnected from Nostr relays"});
  }
  return {};
}

std::optional<NostrOutboundEvent> VelkorApi::nostr_get_next_message() {
  // Events stay queued in the link while the host says its relays are down.
  if (!*lock_or_recover(nostr_state_, kNostrStateField)) return std::nullopt;
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](engine::Velkor& core) -> std::optional<NostrOutboundEvent> {
    const auto link = nostr_link(core);
    if (!link) return std::nullopt;
    auto next = link->get_next_signed_event();
    // Messages the link gave up are failed before the pull's own result is looked at, so they are
    // reported even when signing failed or no event is ready.
    for (const transport::UnsendableMessage& dropped : link->take_unsendable()) {
      core.fail_unsendable_message(dropped.message_id, dropped.reason.display());
    }
    // A signing error is logged and given to the host as nothing to send. The next test covers the
    // ordinary case of an empty queue.
    if (!next) {
      log::error(kBindLogTarget, "Failed to create signed Nostr event", {log::field("error", next.error().display())});
      return std::nullopt;
    }
    if (!*next) return std::nullopt;
    return NostrOutboundEvent{.message_id = std::move((*next)->message_id),
                              .event_id = std::move((*next)->event_id),
                              .relay_message = std::move((*next)->relay_message)};
  });
}

// The core hears of the confirmation first and the link second, each in its own lock hold. A
// failure in the core is only logged, so the link is told in either case.
void VelkorApi::nostr_confirm_sent(std::string_view message_id) {
  {
    auto guard = lock_protocol_recovering();
    with_core(guard, [message_id](engine::Velkor& core) {
      if (auto applied = core.handle_confirm_sent(message_id); !applied) {
        log::warn(kBindLogTarget, "Failed to apply welcome lifecycle transport confirmation (nostr)",
                  {log::field("message_id", message_id), log::field("error", applied.error().display())});
      }
    });
  }
  auto guard = lock_protocol_recovering();
  with_core(guard, [message_id](engine::Velkor& core) {
    if (const auto link = nostr_link(core)) link->confirm_sent(message_id);
  });
}

// Supplies a fixed reason, so the core gets a text even when the host has none.
void VelkorApi::nostr_send_failed(std::string_view message_id) {
  nostr_send_failed_with_reason(message_id, "Nostr transport send failed");
}

// Follows the same two steps as a confirmation: the core applies the failure with its reason, then
// the link is told by message id alone.
void VelkorApi::nostr_send_failed_with_reason(std::string_view message_id, std::optional<std::string_view> reason) {
  {
    auto guard = lock_protocol_recovering();
    with_core(guard, [&](engine::Velkor& core) {
      if (auto applied = core.handle_host_send_failure(message_id, reason, protocol::TransportType::Nostr);
          !applied) {
        log::warn(kBindLogTarget, "Failed to apply welcome lifecycle transport failure (nostr)",
                  {log::field("message_id", message_id), log::field("error", applied.error().display())});
      }
    });
  }
  // The relay's pushed-on reasons name Internet outcomes: the Nostr link is
  // told of every failure.
  auto guard = lock_protocol_recovering();
  with_core(guard, [message_id](engine::Velkor& core) {
    if (const auto link = nostr_link(core)) link->report_send_failure(message_id);
  });
}

// One event passes through five steps: unseal the payload, read the claimed sender, deliver the
// frame, drain the receive core, and announce the sender if the drain proved it. The lock is
// released between steps, so nothing may rely on core state read in an earlier one.
std::expected<void, VelkorError> VelkorApi::nostr_message_received_at(std::string_view nostr_pubkey, ByteView data,
                                                                      std::optional<std::uint64_t> received_at) {
  Bytes frame;
  {
    auto guard = lock_protocol_recovering();
    frame = with_core(guard, [&](engine::Velkor& core) {
      const auto link = nostr_link(core);
      // Without a link the bytes are copied as they are; the later steps then find no link either
      // and no sender is announced.
      return link ? link->unseal_event_payload(nostr_pubkey, data) : Bytes(data.begin(), data.end());
    });
  }
  // This is only the name the frame claims. It stays empty when the frame cannot be decoded, and
  // the frame is still delivered to the link, which decides for itself.
  std::optional<std::string> sender;
  {
    auto guard = lock_protocol_recovering();
    with_core(guard, [&](engine::Velkor& core) {
      const auto link = nostr_link(core);
      if (!link) return;
      if (auto decoded = link->deserialize_message(frame)) sender = std::move(decoded->sender);
    });
  }
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto taken = with_core(*guard, [&](engine::Velkor& core) -> transport::TransportResult<void> {
      const auto link = nostr_link(core);
      return link ? link->on_data_received(frame) : transport::TransportResult<void>{};
    });
    // A frame the link refuses ends the call here, before the drain and before any neighbour is
    // announced.
    if (!taken) return std::unexpected(transport_failure("Failed to process nostr message: ", taken.error()));
  }
  bool authenticated = false;
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    with_core(*guard, [&](engine::Velkor& core) {
      // The watch has to begin before the drain, or the senders proved in it would not be
      // recorded. Starting, draining and collecting share one lock hold, so no other call's
      // messages can mix in.
      core.watch_sender_authentication();
      while (core.receive_into_events()) {
      }
      const auto proved = core.take_authenticated_senders();
      // The drain may prove senders of other waiting messages too, so the one this frame claims
      // must itself be in the set.
      authenticated = sender && proved.contains(*sender);
      // A time past the signed range is no event time at all.
      if (received_at && sender && *received_at <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
        // The bound tested above makes this cast lossless: 9223372036854775807 is still passed on,
        // and one more is skipped. A frame without a decoded sender records no time.
        core.note_nostr_event_time(static_cast<std::int64_t>(*received_at));
      }
    });
  }
  if (!sender) {
    log::warn(kBindLogTarget, "Undecodable Nostr frame; skipping neighbor discovery",
              {log::field("nostr_pubkey", nostr_pubkey)});
    // Failing to name a sender is not an error for the host, because the frame was already
    // delivered and drained.
    return {};
  }
  // The sender field of a Nostr frame is whatever its author wrote: only a
  // sender the frame proved is announced as a neighbour.
  if (!authenticated) {
    log::debug(kBindLogTarget, "Nostr frame did not prove its sender; skipping neighbor discovery",
               {log::field("sender", *sender)});
    return {};
  }
  return report_neighbor(*sender, "Nostr", std::nullopt);
}

std::optional<NostrQuery> VelkorApi::nostr_get_next_query() {
  std::optional<transport::NostrMintedQuery> minted;
  {
    auto guard = lock_protocol_recovering();
    minted = with_core(guard, [](engine::Velkor& core) -> std::optional<transport::NostrMintedQuery> {
      const auto link = nostr_link(core);
      if (!link) return std::nullopt;
      auto next = link->get_next_query();
      // A query that cannot be built is logged and answered with nullopt, the same as having no
      // query waiting.
      if (!next) {
        log::error(kBindLogTarget, "Failed to build a Nostr resolution query",
                   {log::field("error", next.error().display())});
        return std::nullopt;
      }
      return std::move(*next);
    });
  }
  if (!minted) return std::nullopt;
  // Only a query minted for a username carries one. The core learns its id before the host
  // receives the query, so a record that comes back finds the id already known.
  if (minted->username) {
    auto guard = lock_protocol_recovering();
    with_core(guard, [&](engine::Velkor& core) { core.on_discovery_query_minted(minted->query_id, *minted->username); });
  }
  // The id is moved out here, so the core call above must stay in front of this line.
  return NostrQuery{.query_id = std::move(minted->query_id), .filter_json = std::move(minted->request)};
}

std::expected<void, VelkorError> VelkorApi::nostr_query_event_received(std::string_view query_id,
                                                                       std::string_view event_json) {
  // Starts as a success without a record, which is also what a missing link returns.
  transport::TransportResult<std::optional<transport::ResolutionRecord>> classified = std::nullopt;
  {
    auto guard = lock_protocol_recovering();
    classified = with_core(
        guard, [&](engine::Velkor& core) -> transport::TransportResult<std::optional<transport::ResolutionRecord>> {
          const auto link = nostr_link(core);
          if (!link) return std::nullopt;
          return link->query_event_received(query_id, event_json);
        });
  }
  if (!classified) return std::unexpected(transport_failure("", classified.error()));
  // An event the link does not turn into a record is skipped without an error.
  if (!*classified) return {};
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto* found = std::get_if<transport::KeyPackageResolution>(&**classified)) {
    auto handled = with_core(*guard, [&](engine::Velkor& core) {
      // The address comes from the key that was asked about, not from a name inside the event, so
      // the package is filed under the peer this device queried.
      return core.handle_published_key_package(found->plaintext, core::encode_address(found->queried));
    });
    if (!handled) return std::unexpected(VelkorError::from_protocol_error(handled.error()));
    return {};
  }
  // std::get throws if the record is of a different type, so a new kind of record needs its own
  // branch before this line.
  const auto& claim = std::get<transport::DiscoveryResolution>(**classified);
  // The query id goes along so the core can tie the claim to the username lookup it noted when the
  // query was minted.
  with_core(*guard, [&](engine::Velkor& core) { core.on_discovery_record(query_id, claim.author, claim.plaintext); });
  return {};
}

// The link closes the query and returns a username only if the query was looking one up. Other
// queries need no step in the core and end at the test below.
void VelkorApi::nostr_query_completed(std::string_view query_id) {
  std::optional<std::string> username;
  {
    auto guard = lock_protocol_recovering();
    username = with_core(guard, [query_id](engine::Velkor& core) -> std::optional<std::string> {
      const auto link = nostr_link(core);
      return link ? link->query_completed(query_id) : std::nullopt;
    });
  }
  if (!username) return;
  auto guard = lock_protocol_recovering();
  // This ends the lookup in the core, so the host must hand in the query's events before it
  // reports completion.
  with_core(guard, [query_id](engine::Velkor& core) { core.finish_username_resolution(query_id); });
}

// The value and the error are separate answers: false comes from a core call that succeeded, while
// a failed call arrives as an error.
std::expected<bool, VelkorError> VelkorApi::resolve_username(std::string_view username) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto queued = with_core(*guard, [username](engine::Velkor& core) { return core.resolve_username(username); });
  if (!queued) return std::unexpected(VelkorError::from_protocol_error(queued.error()));
  return *queued;
}

// nullopt covers both a missing link and a key for which the link gives no filter; neither case is
// logged here.
std::optional<std::string> VelkorApi::nostr_get_subscription_filter(std::string_view filter_key) {
  auto guard = lock_protocol_recovering();
  return with_core(guard, [filter_key](engine::Velkor& core) -> std::optional<std::string> {
    const auto link = nostr_link(core);
    if (!link) return std::nullopt;
    auto filter = link->get_subscription_filter(filter_key);
    if (!filter) return std::nullopt;
    return std::move(*filter);
  });
}

std::optional<std::string> VelkorApi::nostr_get_public_key() {
  auto guard = lock_protocol_recovering();
  // The key is asked of the transport manager and not of the link, so no link test is needed here.
  return with_core(guard, [](engine::Velkor& core) { return core.transport_manager().nostr_public_key(); });
}

}  // namespace velkor::ffi
