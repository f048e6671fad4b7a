// Admission of a decoded inbound chunk: the reclassification guard, the
// document-layer gates, the file-transfer manager, the chunk's storage
// before it may be acknowledged, the context chunk 0 declared, and
// progress, completion and failure reports. Ordinary files are reported to
// the host; document-layer transfers go to the data layer.
#include "data_sync/data_sync.h"
#include "datastore/attachment_hash.h"
#include "datastore/data_store.h"
#include "engine/inbound/receive_events.h"
#include "engine/media/media_state.h"
#include "engine/velkor.h"
#include "file_transfer/file_transfer_manager.h"
#include "file_transfer/media_chunk_envelope.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;
using file_transfer::ChunkRejection;

namespace {

using data_sync::kMaxCarriedSnapshotBytes;

// Separates refusals for lack of room from the rest. admit_inbound_chunk ends the transfer's
// context and reports a failure for these three; any other rejection just leaves the chunk
// unaccepted.
bool is_resource_refusal(ChunkRejection rejection) {
  return rejection == ChunkRejection::TooManyTransfers || rejection == ChunkRejection::SenderQuotaExceeded ||
         rejection == ChunkRejection::BufferBudgetExhausted;
}

}  // namespace

// Runs for a chunk that declares a purpose, before the file-transfer manager sees its bytes. The
// size tested here is the one the sender declared; on_data_transfer_arrived measures the real
// bytes again.
bool Velkor::document_transfer_admissible(std::string_view sender, const file_transfer::FileChunk& chunk,
                                          const protocol::DataPurpose& purpose) {
  if (!config_.data_layer_enabled) {
    log::warn(kReceiveLogTarget, "Refusing a document-layer transfer: the data layer is off",
              {log::field("peer", sender)});
    return false;
  }
  if (purpose.kind == protocol::DataPurpose::Kind::Attachment) {
    // Asked before the size, so an oversized transfer nobody requested is refused without touching
    // any fetch.
    if (!data_layer_fetch_pending(sender, purpose.subject)) {
      log::warn(kReceiveLogTarget, "Refusing attachment bytes for a fetch this device never made",
                {log::field("peer", sender)});
      return false;
    }
    // A file of exactly the limit passes. Beyond it, the helper also ends the fetch and tells the
    // host, so later chunks of the same transfer fail the pending test above.
    if (chunk.file_size > kMaxCarriedSnapshotBytes) {
      refuse_oversized_attachment(sender, purpose.subject, chunk.file_size);
      return false;
    }
    return true;
  }
  // Any kind other than Attachment is handled as a carried snapshot, with the subject naming its
  // document.
  if (!data_layer_doc_in_interest(sender, purpose.subject)) {
    log::debug(kReceiveLogTarget, "Refusing a carried snapshot for a document outside this space's interest",
               {log::field("peer", sender), log::field("doc", purpose.subject)});
    return false;
  }
  // Unlike an oversized attachment, this refusal raises no event and leaves just the log line.
  if (chunk.file_size > kMaxCarriedSnapshotBytes) {
    log::warn(kReceiveLogTarget, "Refusing a carried snapshot larger than a record can hold",
              {log::field("peer", sender), log::field("declared", chunk.file_size)});
    return false;
  }
  return true;
}

// Turns what chunk 0 declared into the context kept until the transfer ends. A missing content
// type becomes File, and last_activity starts at the given time.
InboundMediaContext inbound_context_of(std::string app_id, std::int64_t timestamp,
                                       file_transfer::MediaChunkSections declared, platform::time::Instant now) {
  return InboundMediaContext{.app_id = std::move(app_id),
                             .timestamp = timestamp,
                             .last_activity = now,
                             .content_type = declared.content_type.value_or(core::ContentType::File),
                             .metadata = std::move(declared.metadata),
                             .rich_extras = std::move(declared.extras),
                             .purpose = std::move(declared.purpose)};
}

// Returns whether the chunk may be acknowledged. Purpose checks come first, then the manager takes
// the chunk, then it is stored, and only after that are the context and the progress updated. A
// false at any step leaves the chunk unacknowledged.
bool Velkor::admit_inbound_chunk(std::string_view sender, std::string_view app_id, std::int64_t timestamp,
                                 file_transfer::FileChunk chunk, file_transfer::MediaChunkSections declared) {
  // Sender and file id together name a transfer, so two peers using the same file id do not
  // collide. The id is copied because the chunk is moved away further down.
  const std::pair<std::string, std::string> key{std::string(sender), chunk.file_id};
  const std::string file_id = chunk.file_id;
  auto& contexts = media_->inbound;

  bool refused = false;
  if (chunk.chunk_index == 0) {
    // An absent purpose counts in the comparison too: a transfer opened as an ordinary file is
    // refused when a second chunk 0 calls it an attachment, while a repeat with the same purpose
    // passes.
    if (auto existing = contexts.find(key); existing != contexts.end() && existing->second.purpose != declared.purpose) {
      log::warn(kReceiveLogTarget, "Refusing a chunk 0 that reclassifies a transfer already under way",
                {log::field("file_id", file_id), log::field("peer", sender)});
      refused = true;
    }
  }
  if (!refused && declared.purpose) refused = !document_transfer_admissible(sender, chunk, *declared.purpose);
  if (refused) {
    // The refusal ends the whole transfer, not just this chunk: the manager drops it and notes it
    // as failed, and the context goes too, so none is left behind for a transfer that no longer
    // exists.
    file_transfers_->cancel(sender, file_id);
    file_transfers_->remember_failed(sender, file_id);
    contexts.erase(key);
    return false;
  }

  const bool first = chunk.chunk_index == 0;
  const std::uint32_t index = chunk.chunk_index;
  const std::string file_name = chunk.file_name;
  // Built while the chunk is still intact, since process_chunk takes it over. Two levels are told
  // apart: no result at all ends the admission here, while a result holding no record lets the
  // chunk continue with nothing to store.
  auto record = held_chunk_record(sender, app_id, timestamp, chunk, declared);
  if (!record) return false;
  file_transfer::ChunkOutcome outcome = file_transfers_->process_chunk(sender, std::move(chunk));
  // A refused chunk is not held, whatever the reason: acknowledged, it would
  // count as delivered at its sender, which would then report a file sent
  // that its recipient refused or gave up.
  if (!outcome) {
    if (!is_resource_refusal(outcome.error())) return false;
    // A refused chunk 0 has no context yet, so its own declaration is used; a later chunk relies
    // on the context. An empty purpose alone is ambiguous, as it also means an ordinary file,
    // hence the separate known flag. For example, chunk 3 refused with no context stays silent,
    // but with a context lacking a purpose it is reported to the host as a failed file.
    std::optional<protocol::DataPurpose> purpose = first ? declared.purpose : std::nullopt;
    bool known = first;
    if (auto existing = contexts.find(key); existing != contexts.end()) {
      if (!purpose) purpose = existing->second.purpose;
      known = true;
      contexts.erase(existing);
    }
    if (!known) {
      log::debug(kReceiveLogTarget, "Dropping a transfer whose purpose is not yet known; no failure reported",
                 {log::field("file_id", file_id)});
      return false;
    }
    report_inbound_failure(sender, file_id, file_name, purpose, file_transfer::reason_code(outcome.error()));
    return false;
  }
  // Acknowledged only once stored: the sender counts an acknowledged chunk
  // as delivered and never sends it again. The chunk that completes the
  // file is acknowledged once the file is delivered instead, and never
  // stored: storage never holds a delivered file whole, so a start cannot
  // deliver it again whatever the storage refuses to delete.
  const bool completes = file_transfers_->is_complete(sender, file_id);
  // When storage refuses, the manager must let go of the chunk again; otherwise it would count as
  // received although the sender was never told so.
  if (*record && !completes && !store_held_chunk(sender, file_id, index, **record)) {
    file_transfers_->release_chunk(sender, file_id, index);
    return false;
  }

  const platform::time::Instant now = clock_->now_monotonic();
  // Written only now, so a chunk that was refused or not stored leaves no context. A repeated
  // chunk 0 replaces the earlier one, whose purpose the guard above has already found equal. If
  // chunk 5 arrives before chunk 0, no context is made and no progress is reported for it.
  if (first) {
    contexts.insert_or_assign(key, inbound_context_of(std::string(app_id), timestamp, std::move(declared), now));
  } else if (auto existing = contexts.find(key); existing != contexts.end()) {
    existing->second.last_activity = now;
  }
  if (auto context = contexts.find(key); context != contexts.end()) {
    // Progress goes to the host for ordinary files only. An attachment renews its fetch instead,
    // and a carried snapshot does neither.
    if (!context->second.purpose) {
      deliver_event_quietly(ProtocolEvent::FileProgress{.file_id = file_id,
                                                        .chunks_sent = outcome->received_chunks,
                                                        .total_chunks = outcome->total_chunks,
                                                        .percentage = outcome->percentage});
    } else if (context->second.purpose->kind == protocol::DataPurpose::Kind::Attachment) {
      note_data_layer_fetch_activity(sender, context->second.purpose->subject);
    }
  }

  if (!completes) return true;
  const bool delivered = finish_inbound_transfer(sender, file_id, file_name);
  // Once the outcome is reported: a restart in between reports it again
  // rather than never.
  forget_held_chunks(sender, file_id);
  // A file that failed its checks is not held either.
  return delivered;
}

// Called once the manager has the whole file. It returns false when the parts fail their checks,
// and true once the content is handed on, including a document-layer transfer that
// on_data_transfer_arrived then drops.
bool Velkor::finish_inbound_transfer(std::string_view sender, const std::string& file_id,
                                     const std::string& file_name) {
  const std::pair<std::string, std::string> key{std::string(sender), file_id};
  // The chunks are not joined for the host: the event's text is encoded
  // from them directly.
  std::optional<std::vector<Bytes>> parts = file_transfers_->finalize_chunks(sender, file_id);
  std::optional<InboundMediaContext> context;
  // The context is moved out and erased before the result is examined, so success and failure both
  // leave no entry behind.
  if (auto found = media_->inbound.find(key); found != media_->inbound.end()) {
    context = std::move(found->second);
    media_->inbound.erase(found);
  }
  if (!parts) {
    log::warn(kReceiveLogTarget, "File transfer marked complete but reassembly or integrity checks failed",
              {log::field("file_id", file_id)});
    // Without a context it is unknown whether the host or the data layer should hear of the
    // failure, so neither does.
    if (!context) {
      log::debug(kReceiveLogTarget, "Dropping a transfer whose purpose is not yet known; no failure reported",
                 {log::field("file_id", file_id)});
      return false;
    }
    report_inbound_failure(sender, file_id, file_name, context->purpose, "integrity_check_failed");
    return false;
  }
  // Document-layer bytes branch off here, before any FileReceived is built, and are joined because
  // the data layer takes them as one block.
  if (context && context->purpose) {
    on_data_transfer_arrived(sender, *context->purpose, file_transfer::join_chunks(std::move(*parts)));
    return true;
  }
  std::size_t file_size = 0;
  // The views point into parts, so parts must stay alive and unchanged until the encoding below is
  // done.
  std::vector<ByteView> views;
  views.reserve(parts->size());
  for (const Bytes& part : *parts) {
    // Counts the raw bytes, not the longer encoded text: 3 bytes become 4 characters.
    file_size += part.size();
    views.emplace_back(part);
  }
  ProtocolEvent::FileReceived received{.file_id = file_id,
                                       .file_name = file_name,
                                       .file_size = file_size,
                                       .sender = std::string(sender),
                                       .content_type = std::string(core::content_type_name(core::ContentType::File)),
                                       .media_metadata = std::nullopt,
                                       .file_data = platform::codec::base64_encode_parts(views),
                                       .timestamp = std::nullopt,
                                       .caption = std::nullopt,
                                       .reply_to_msg = std::nullopt,
                                       .reply_context = std::nullopt,
                                       .forward_info = std::nullopt,
                                       .app_id = std::nullopt};
  // Cleared before the parts are freed, so no view outlives its bytes. Freeing them here, ahead of
  // delivery, avoids holding both forms at once: a 3 MB file has a text of about 4 MB.
  views.clear();
  parts.reset();  // the text holds the file now
  // Without a context the event goes out with the values set above: type File, and no timestamp,
  // caption or app id.
  if (context) {
    received.content_type = std::string(core::content_type_name(context->content_type));
    received.media_metadata = std::move(context->metadata);
    received.timestamp = context->timestamp;
    received.app_id = std::move(context->app_id);
    if (context->rich_extras) {
      received.caption = std::move(context->rich_extras->caption);
      received.reply_to_msg = std::move(context->rich_extras->reply_to_msg);
      received.reply_context = std::move(context->rich_extras->reply_context);
      received.forward_info = std::move(context->rich_extras->forward_info);
    }
  }
  deliver_event_quietly(std::move(received));
  return true;
}

// An empty purpose is taken to mean an ordinary file, so callers must first make sure the purpose
// is known; both do so before calling.
void Velkor::report_inbound_failure(std::string_view sender, const std::string& file_id, const std::string& file_name,
                                    const std::optional<protocol::DataPurpose>& purpose, std::string_view reason) {
  if (purpose) {
    on_data_transfer_failed(sender, *purpose, reason);
    return;
  }
  deliver_event_quietly(ProtocolEvent::FileReceiveFailed{
      .file_id = file_id, .file_name = file_name, .sender = std::string(sender), .reason = std::string(reason)});
}

bool Velkor::data_layer_fetch_pending(std::string_view sender, std::string_view hash) const {
  return data_sync_->fetch_pending(sender, hash);
}
bool Velkor::data_layer_doc_in_interest(std::string_view sender, std::string_view doc) const {
  return data_sync_->doc_in_interest(sender, doc);
}
void Velkor::note_data_layer_fetch_activity(std::string_view sender, std::string_view hash) {
  data_sync_->note_fetch_activity(sender, hash);
}

// Checks again what admission checked, since the fetch may have ended while the chunks came in and
// the real size is known only now. For an attachment the order is size, open fetch, hash.
void Velkor::on_data_transfer_arrived(std::string_view sender, const protocol::DataPurpose& purpose, Bytes bytes) {
  if (!data_->enabled()) {
    log::debug(data_sync::kDataSyncLogTarget, "Document-layer transfer dropped: the data layer is off",
               {log::field("peer", sender)});
    return;
  }
  if (purpose.kind == protocol::DataPurpose::Kind::Attachment) {
    const std::string& hash = purpose.subject;
    // Must precede take_fetch: the helper takes the fetch itself and stays silent towards the host
    // if it finds none.
    if (bytes.size() > kMaxCarriedSnapshotBytes) {
      refuse_oversized_attachment(sender, hash, bytes.size());
      return;
    }
    // Taking the fetch closes it, so a second copy of the same attachment stops here and the host
    // gets one outcome per fetch.
    if (!data_sync_->take_fetch(sender, hash)) {
      log::warn(data_sync::kDataSyncLogTarget, "Attachment bytes arrived for a fetch this device never made; dropping",
                {log::field("peer", sender)});
      return;
    }
    // The subject is the hash that was asked for, so the content is accepted by what it is, not by
    // what the sender calls it.
    if (datastore::attachment_hash(bytes) == hash) {
      emit_event(ProtocolEvent::DataAttachmentReceived{.space_id = std::string(sender),
                                                       .peer_id = std::string(sender),
                                                       .hash = hash,
                                                       .data = platform::codec::base64_standard(bytes)});
      return;
    }
    log::warn(data_sync::kDataSyncLogTarget, "Attachment bytes do not hash to what was asked for; dropping",
              {log::field("peer", sender)});
    // The fetch is already closed at this point, so this event is what tells the host that it
    // ended without data.
    emit_event(ProtocolEvent::DataAttachmentUnavailable{.space_id = std::string(sender),
                                                        .peer_id = std::string(sender),
                                                        .hash = hash,
                                                        .reason = "hash_mismatch"});
    return;
  }
  if (bytes.size() > kMaxCarriedSnapshotBytes) {
    log::warn(data_sync::kDataSyncLogTarget, "A carried snapshot is larger than a record can hold; refusing",
              {log::field("peer", sender), log::field("bytes", bytes.size())});
    return;
  }
  // A one-to-one transfer always belongs to its sender's space.
  data_sync_->apply_remote_blob(sender, data_sync::SyncRoute::peer(), purpose.subject, std::move(bytes), true);
}

// Shared by admission, with the declared size, and by arrival, with the real one. The event
// depends on take_fetch, so a fetch that has already ended is not reported a second time.
void Velkor::refuse_oversized_attachment(std::string_view sender, std::string_view hash, std::uint64_t bytes) {
  log::warn(data_sync::kDataSyncLogTarget, "Refusing attachment bytes larger than the host may be handed",
            {log::field("peer", sender), log::field("bytes", bytes)});
  if (!data_sync_->take_fetch(sender, hash)) return;
  emit_event(ProtocolEvent::DataAttachmentUnavailable{.space_id = std::string(sender),
                                                      .peer_id = std::string(sender),
                                                      .hash = std::string(hash),
                                                      .reason = "buffer_budget_exhausted"});
}

// An attachment failure reaches the host only while its fetch is open, and closes it. A failed
// snapshot is just logged, as no fetch is waiting on it.
void Velkor::on_data_transfer_failed(std::string_view sender, const protocol::DataPurpose& purpose,
                                     std::string_view reason) {
  if (purpose.kind == protocol::DataPurpose::Kind::Attachment) {
    if (!data_sync_->take_fetch(sender, purpose.subject)) {
      log::debug(data_sync::kDataSyncLogTarget, "A transfer failed for a fetch that has already ended",
                 {log::field("peer", sender), log::field("reason", reason)});
      return;
    }
    emit_event(ProtocolEvent::DataAttachmentUnavailable{.space_id = std::string(sender),
                                                        .peer_id = std::string(sender),
                                                        .hash = purpose.subject,
                                                        .reason = std::string(reason)});
    return;
  }
  log::debug(data_sync::kDataSyncLogTarget, "A carried snapshot did not arrive",
             {log::field("peer", sender), log::field("doc", purpose.subject), log::field("reason", reason)});
}

}  // namespace velkor::engine
