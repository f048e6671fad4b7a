// Setting up an outbound file transfer: the checks in their fixed order,
// the transport and window, registration with its persisted descriptor,
// and the first window of chunks. Nothing is registered before every check
// passed.
#include <fmt/format.h>

#include "engine/media/media_state.h"
#include "engine/mls/mls_state.h"
#include "engine/outbound/identifier_checks.h"
#include "engine/velkor.h"
#include "file_transfer/file_transfer_manager.h"
#include "platform/codec/hex.h"
#include "platform/crypto/hash.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::TransportType;

namespace {

// The limit applies to the extras serialized together as JSON, so a long reply context leaves less
// room for the caption.
constexpr std::size_t kMaxRichExtrasBytes = 32768;
constexpr std::size_t kMaxFileIdBytes = 4096;
// Counts every registered outbound transfer to one recipient, document-layer ones included. With
// one document and one user file under way, a third send of either kind is refused.
constexpr std::size_t kMaxTransfersPerRecipient = 2;
// A tighter limit inside the total above: a second document is refused even while the recipient
// has only one transfer under way.
constexpr std::size_t kMaxDocumentTransfersPerRecipient = 1;
constexpr std::string_view kDocumentUnsealedText =
    "a document-layer transfer cannot be sent unsealed: its marking travels inside the encrypted chunk, and a "
    "receiver would surface the bytes to its user as an ordinary file";
constexpr std::string_view kMediaEncryptionRequiredText =
    "MLS encryption is required (the default) but MLS is not initialized — call initialize_mls() with secure and "
    "protocol-state storage, or explicitly opt out with require_encryption=false to send plaintext media";

// The switch has no default, so a compiler that checks enum coverage can point out a new transport
// not mapped here. The return after it is reached only for a value outside the listed ones.
file_transfer::MediaLink media_link_of(TransportType kind) {
  switch (kind) {
    case TransportType::Internet:
      return file_transfer::MediaLink::Internet;
    case TransportType::Ble:
      return file_transfer::MediaLink::Ble;
    case TransportType::WifiDirect:
      return file_transfer::MediaLink::WifiDirect;
    case TransportType::Reticulum:
      return file_transfer::MediaLink::Reticulum;
    case TransportType::Nostr:
      return file_transfer::MediaLink::Nostr;
  }
  return file_transfer::MediaLink::Ble;
}

}  // namespace

// Prefers the transport already in use, then Internet, Wi-Fi Direct and BLE in that order.
// Reticulum and Nostr are taken only when they are the current transport: if the table holds
// nothing but Nostr and Nostr is not current, the call fails.
std::expected<TransportType, ProtocolError> Velkor::choose_media_transport(std::string_view recipient) {
  const transport::router::MetricsTable available = transports_->available_transports();
  const auto none = [] { return std::unexpected(ProtocolError::internal("No available transport for media transfer")); };
  if (available.empty()) return none();
  // Wi-Fi Direct being available does not mean that this recipient is at the other end, so both
  // places that could pick it ask for a direct link first.
  const auto wifi_direct_fits = [&] { return transports_->has_direct_link(TransportType::WifiDirect, recipient); };
  if (const std::optional<TransportType> current = transports_->current();
      current && available.contains(*current) && (*current != TransportType::WifiDirect || wifi_direct_fits())) {
    return *current;
  }
  if (available.contains(TransportType::Internet)) return TransportType::Internet;
  if (available.contains(TransportType::WifiDirect) && wifi_direct_fits()) return TransportType::WifiDirect;
  if (available.contains(TransportType::Ble)) return TransportType::Ble;
  return none();
}

// Differs from an ordinary send only through the purpose it passes on: a set purpose brings the
// stricter sealing and capability checks and the lower transfer limit, and keeps progress events
// from the host.
std::expected<std::string, ProtocolError> Velkor::send_document_transfer(std::string_view recipient, ByteView bytes,
                                                                         std::string_view file_name,
                                                                         core::ContentType content_type,
                                                                         MediaSendOptions options,
                                                                         std::optional<protocol::DataPurpose> purpose) {
  return send_media_core(recipient, bytes, file_name, content_type, std::move(options), std::move(purpose));
}

std::expected<std::string, ProtocolError> Velkor::send_media_core(std::string_view recipient, ByteView bytes,
                                                                  std::string_view file_name,
                                                                  core::ContentType content_type,
                                                                  MediaSendOptions options,
                                                                  std::optional<protocol::DataPurpose> purpose) {
  {
    // The shared state is held only for this block and taken again near the end for the progress
    // event, so the checks and the chunking run without it.
    auto state = lock_shared_state();
    if (!state) return std::unexpected(std::move(state.error()));
    if ((*state)->run_state != LifecycleState::Running) return std::unexpected(ProtocolError::not_started());
  }
  if (auto valid = validate_user_id(recipient); !valid) return std::unexpected(std::move(valid.error()));
  if (auto valid = validate_app_id(options.app_id); !valid) return std::unexpected(std::move(valid.error()));
  // Only the validity of the reply target matters here; the parsed value is discarded and the
  // original text moves into the extras below, so this check has to come first.
  if (auto reply = parse_reply_target(options.reply_to); !reply) return std::unexpected(std::move(reply.error()));

  std::optional<core::MediaRichExtras> extras;
  // The media metadata is not part of the extras: it does not count towards their size limit and
  // stays with the transfer even when the extras are dropped further down.
  if (options.caption || options.reply_to || options.reply_context || options.forward_info) {
    extras = core::MediaRichExtras{.caption = std::move(options.caption),
                                   .reply_to_msg = std::move(options.reply_to),
                                   .reply_context = std::move(options.reply_context),
                                   .forward_info = std::move(options.forward_info)};
    if (const std::size_t size = extras->to_json().size(); size > kMaxRichExtrasBytes) {
      return std::unexpected(ProtocolError::invalid_argument(
          fmt::format("Rich extras too large: {} bytes serialized (max {})", size, kMaxRichExtrasBytes)));
    }
  }

  // An id chosen by the caller either names a new transfer or resumes an interrupted one whose
  // descriptor is still in the table.
  if (options.file_id) {
    const std::string& id = *options.file_id;
    if (id.empty() || id.size() > kMaxFileIdBytes) {
      return std::unexpected(
          ProtocolError::invalid_argument(fmt::format("file_id length must be 1..={} bytes", kMaxFileIdBytes)));
    }
    // Registration further down uses insert_or_assign, so without this check a second send under
    // the same id would replace the running transfer and its window.
    if (media_->outbound.contains(id)) {
      return std::unexpected(
          ProtocolError::invalid_argument(fmt::format("file_id {} already has an active outbound transfer", id)));
    }
    // A resend must go to the same recipient with the same bytes. The file name and content type
    // are not compared, and the new descriptor takes them from this call.
    if (auto interrupted = media_->descriptors.find(id); interrupted != media_->descriptors.end()) {
      if (interrupted->second.recipient != recipient) {
        return std::unexpected(ProtocolError::invalid_argument(
            fmt::format("file_id {} belongs to an interrupted transfer to a different recipient", id)));
      }
      if (platform::codec::hex_encode(platform::crypto::sha256(bytes)) != interrupted->second.file_checksum) {
        return std::unexpected(ProtocolError::invalid_argument(
            fmt::format("file_id {} resend bytes do not match the interrupted transfer's checksum", id)));
      }
    }
  }

  if (is_user_blocked(recipient)) return std::unexpected(ProtocolError::user_blocked(std::string(recipient)));

  // True once encryption is enabled and a manager exists. It says nothing about a session with
  // this recipient, which is settled separately below.
  const bool mls_open = config_.encryption.enabled && static_cast<bool>(mls_->manager);
  // Documents have no plaintext way out: even with require_encryption=false they are refused when
  // MLS is not open, whereas a user's file then goes out unsealed after a warning.
  if (purpose) {
    if (!mls_->capabilities.data_peers[2].contains(recipient)) {
      return std::unexpected(
          ProtocolError::invalid_argument(fmt::format("peer {} did not advertise attachment carriage", recipient)));
    }
    if (!mls_open) return std::unexpected(ProtocolError::encryption_failed(std::string(kDocumentUnsealedText)));
  } else if (!mls_open) {
    if (config_.encryption.require_encryption) {
      return std::unexpected(ProtocolError::encryption_failed(std::string(kMediaEncryptionRequiredText)));
    }
    security_warnings_.warn_plaintext_send(security_warning_sink(), recipient);
  }

  if (mls_open) {
    auto ready = reconcile_persisted_session(recipient);
    if (!ready) return std::unexpected(std::move(ready.error()));
    // This branch always ends in an error. It first tries to get a session started so that a later
    // call may succeed; SessionNotReady is the expected answer to that, and any other error is
    // returned as it is.
    if (!*ready) {
      // A media send is never queued: the caller hears the session's state.
      if (auto kicked = ensure_session_for_send(mls_->manager, recipient);
          !kicked && kicked.error().kind() != ProtocolError::Kind::SessionNotReady) {
        return std::unexpected(std::move(kicked.error()));
      }
      return std::unexpected(session_not_ready_for(recipient).error());
    }
    // The transfer being set up is not registered yet, so the counts cover only earlier ones: with
    // two active, 2 >= 2 refuses the third.
    std::size_t active = 0;
    std::size_t active_documents = 0;
    for (const auto& [id, transfer] : media_->outbound) {
      if (transfer.recipient != recipient) continue;
      ++active;
      if (transfer.purpose) ++active_documents;
    }
    if (active >= kMaxTransfersPerRecipient ||
        (purpose && active_documents >= kMaxDocumentTransfersPerRecipient)) {
      return std::unexpected(ProtocolError::too_many_media_transfers(std::string(recipient)));
    }
  }

  // Extras travel only sealed and only to a recipient known to read them. Otherwise the file is
  // still sent, without its caption, reply and forward details.
  const bool rich_capable =
      mls_open && config_.encryption.rich_payload_enabled && mls_->capabilities.rich_peers.contains(recipient);
  if (extras && !rich_capable) {
    log::debug(kProtocolLogTarget, "Dropping rich media extras: recipient did not advertise sealed rich payload support",
               {log::field("recipient", recipient)});
    extras.reset();
  }

  std::string file_id = options.file_id ? std::move(*options.file_id) : "file_" + platform::codec::Uuid::v4().to_string();
  // The link is chosen before chunking because it sets both chunk size and window. It is stored
  // with the transfer, and pinned_transport_for returns it for the transfer's chunk messages.
  auto transport = choose_media_transport(recipient);
  if (!transport) return std::unexpected(std::move(transport.error()));
  const file_transfer::MediaLinkParams link = file_transfer::media_link_params(media_link_of(*transport));
  auto chunks = prepare_media_chunks(file_id, file_name, bytes, link.chunk_size);
  if (!chunks) return std::unexpected(std::move(chunks.error()));

  const auto chunk_count = static_cast<std::uint32_t>(chunks->size());
  // The descriptor takes its name, size and checksum from the first chunk, so an empty chunk list
  // gets none.
  if (!chunks->empty()) {
    const file_transfer::FileChunk& first = chunks->front();
    // The purpose and app id are copied here because the registration below moves them away.
    protocol::MediaTransferDescriptor descriptor{.file_id = file_id,
                                                 .recipient = std::string(recipient),
                                                 .file_name = first.file_name,
                                                 .file_size = first.file_size,
                                                 .file_checksum = first.file_checksum,
                                                 .content_type = content_type,
                                                 .queued_at_ns = clock_->now_unix_nanos(),
                                                 .data_purpose = purpose,
                                                 .app_id = options.app_id};
    // Storing comes before both in-memory tables are touched, so a storage failure returns with
    // neither changed.
    if (auto stored = persist_media_descriptor(descriptor); !stored) return std::unexpected(std::move(stored.error()));
    media_->descriptors.insert_or_assign(file_id, std::move(descriptor));
  }
  OutboundMedia registered{.recipient = std::string(recipient),
                           .content_type = content_type,
                           .transport = *transport,
                           .metadata = std::move(options.media_metadata),
                           .rich_extras = std::move(extras),
                           .purpose = std::move(purpose),
                           .app_id = std::move(options.app_id),
                           .chunk_count = chunk_count,
                           .last_acknowledged_at = clock_->now_monotonic(),
                           .transfer = file_transfer::OutboundTransfer(std::move(*chunks), link.window)};
  // The first window and the progress flag are read before the transfer is moved into the map;
  // afterwards the local object no longer holds them.
  const std::vector<std::uint32_t> first_window = registered.transfer.next_chunks();
  const bool report_progress = !registered.purpose;
  // The transfer must be in the map before sending, since send_media_chunks receives only its id
  // and the chunk indexes, and drop_outbound_media finds it there on failure.
  media_->outbound.insert_or_assign(file_id, std::move(registered));

  // A refused call leaves nothing behind: no transfer, no event.
  if (auto sent = send_media_chunks(file_id, first_window); !sent) {
    (void)drop_outbound_media(file_id);
    return std::unexpected(std::move(sent.error()));
  }
  // The host gets a starting event at 0 percent; later ones come from
  // settle_media_chunk_acknowledgement as chunks are acknowledged.
  if (report_progress) {
    auto state = lock_shared_state();
    // Chunks have already been handed over by now, so dropping the transfer also settles their
    // messages.
    if (!state) {
      (void)drop_outbound_media(file_id);
      return std::unexpected(std::move(state.error()));
    }
    (*state)->deliver_event(ProtocolEvent::FileProgress{
        .file_id = file_id, .chunks_sent = 0, .total_chunks = chunk_count, .percentage = 0});
  }
  // Set last: until then retire_outbound_media ends the transfer without a MediaSendFailed event,
  // because the caller does not have the id yet.
  media_->outbound.find(file_id)->second.announced = true;
  return file_id;
}

std::expected<std::vector<file_transfer::FileChunk>, ProtocolError> Velkor::prepare_media_chunks(
    std::string_view file_id, std::string_view file_name, ByteView bytes, std::uint64_t chunk_size) const {
  // Whatever the manager refuses reaches the caller as an invalid argument carrying the manager's
  // own text.
  auto chunks = file_transfers_->prepare_outbound(file_id, file_name, bytes, chunk_size);
  if (!chunks) return std::unexpected(ProtocolError::invalid_argument(chunks.error().display()));
  return std::move(*chunks);
}

}  // namespace velkor::engine
