// The host-API object's media sends and its four methods over the inbound
// file assemblies (chunks the host feeds in itself count as sender
// "manual:ffi"); cancelling also ends a send a restart interrupted.
#include "engine/velkor.h"
#include "ffi/api/rich_send_conversions.h"
#include "ffi/api/velkor_api.h"
#include "file_transfer/file_transfer_manager.h"

namespace velkor::ffi {

namespace {

constexpr std::string_view kManualChunkSender = "manual:ffi";

}  // namespace

// The three other send methods end here, so locking and error conversion for media sends are in
// one place. Errors go through from_send_error, not the general protocol conversion.
std::expected<std::string, VelkorError> VelkorApi::send_attachment(std::string_view recipient, ByteView file_data,
                                                                   std::string_view file_name,
                                                                   core::ContentType content_type,
                                                                   engine::MediaSendOptions options) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto sent = with_core(*guard, [&](engine::Velkor& core) {
    // Options are moved from inside a lambda that captures them by reference, so they are used up
    // once the lambda has run and must not be read afterwards.
    return core.send_media_core(recipient, file_data, file_name, content_type, std::move(options), std::nullopt);
  });
  if (!sent) return std::unexpected(VelkorError::from_send_error(sent.error()));
  return std::move(*sent);
}

std::expected<std::string, VelkorError> VelkorApi::send_file(std::string_view recipient, ByteView file_data,
                                                             std::string_view file_name) {
  // A plain file is an attachment of type File with default options, so it carries no metadata,
  // caption or reply.
  return send_attachment(recipient, file_data, file_name, core::ContentType::File, engine::MediaSendOptions{});
}

std::expected<std::string, VelkorError> VelkorApi::send_media(std::string_view recipient, ByteView file_data,
                                                              std::string_view file_name,
                                                              core::ContentType content_type,
                                                              std::optional<core::MediaMetadata> media_metadata) {
  engine::MediaSendOptions options;
  options.media_metadata = std::move(media_metadata);
  return send_attachment(recipient, file_data, file_name, content_type, std::move(options));
}

std::expected<std::string, VelkorError> VelkorApi::send_media_rich(std::string_view recipient, ByteView file_data,
                                                                   std::string_view file_name,
                                                                   core::ContentType content_type,
                                                                   RichMediaOptions options) {
  // Done before any lock is taken: a reply context or forward info that cannot be converted is
  // returned as an error without reaching the core.
  auto links = convert_rich_links(std::move(options.reply_context), std::move(options.forward_info));
  if (!links) return std::unexpected(std::move(links.error()));
  // The reply context and forward info come from the converted links, because those fields of the
  // host's options were moved away above. The remaining fields move straight across, with
  // reply_to_msg becoming reply_to.
  return send_attachment(recipient, file_data, file_name, content_type,
                         engine::MediaSendOptions{.media_metadata = std::move(options.media_metadata),
                                                  .reply_context = std::move(links->reply_context),
                                                  .caption = std::move(options.caption),
                                                  .reply_to = std::move(options.reply_to_msg),
                                                  .forward_info = std::move(links->forward_info),
                                                  .file_id = std::move(options.file_id),
                                                  .app_id = std::move(options.app_id)});
}

// Feeds one chunk into an assembly under the fixed manual sender. Success means that this chunk
// was accepted, not that the file is complete; the host can follow that through get_file_progress
// and then call finalize_file.
std::expected<void, VelkorError> VelkorApi::process_file_chunk(std::string file_id, std::uint32_t chunk_index,
                                                               std::uint32_t total_chunks, std::uint64_t file_size,
                                                               std::string file_name, std::string file_checksum,
                                                               Bytes data) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  file_transfer::FileChunk chunk{.file_id = std::move(file_id),
                                 .file_name = std::move(file_name),
                                 .file_size = file_size,
                                 .total_chunks = total_chunks,
                                 .chunk_index = chunk_index,
                                 .chunk_data = std::move(data),
                                 .file_checksum = std::move(file_checksum)};
  const file_transfer::ChunkOutcome outcome = inner_->file_transfers().process_chunk(kManualChunkSender, std::move(chunk));
  if (outcome) return {};
  std::string detail = "File chunk rejected: " + std::string(file_transfer::reason_code(outcome.error()));
  // The reason code is in the text either way, but the error kind differs: reasons that
  // is_invalid_argument accepts become InvalidArgument, so the host can tell a badly formed chunk
  // from one refused for the state of the transfer, which is reported as an invalid state.
  if (file_transfer::is_invalid_argument(outcome.error())) {
    return std::unexpected(VelkorError(VelkorError::Kind::InvalidArgument, std::move(detail)));
  }
  return std::unexpected(VelkorError::invalid_state(std::move(detail)));
}

// Uses the recovering lock because an optional could not explain a lock failure. An empty result
// therefore means that the manager has no progress for this id.
std::optional<FileProgress> VelkorApi::get_file_progress(std::string_view file_id) {
  auto guard = lock_protocol_recovering();
  const std::optional<file_transfer::FileTransferProgress> progress = inner_->file_transfers().progress(file_id);
  if (!progress) return std::nullopt;
  return FileProgress{.file_id = progress->file_id,
                      .chunks_received = progress->received_chunks,
                      .total_chunks = progress->total_chunks,
                      .percentage = progress->percentage};
}

std::expected<void, VelkorError> VelkorApi::finalize_file(std::string_view file_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The manager answers with a plain yes or no, so an unknown id and a file that still lacks
  // chunks give the host the same error.
  if (!inner_->file_transfers().finalize(file_id)) {
    return std::unexpected(VelkorError::invalid_state("File not found or incomplete"));
  }
  return {};
}

std::expected<void, VelkorError> VelkorApi::cancel_file_transfer(std::string_view file_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // An inbound assembly, or a send a restart interrupted (and announced).
  const bool assembly = inner_->file_transfers().cancel(file_id);
  // Both calls are made before either result is tested. Joining them directly with || would skip
  // this one whenever an assembly had been cancelled, and an interrupted send under the same id
  // would be kept. One hit is enough: true and false succeed, and false and false give the error.
  const bool interrupted = inner_->forget_interrupted_media(file_id);
  if (!assembly && !interrupted) return std::unexpected(VelkorError::invalid_state("File transfer not found"));
  return {};
}

}  // namespace velkor::ffi
