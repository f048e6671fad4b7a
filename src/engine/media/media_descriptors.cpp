// The persisted descriptors of pending outbound media transfers: written at
// set-up (a transfer whose descriptor cannot be stored is refused, since a
// restart would otherwise drop it unannounced), removed when the transfer
// completes or is given up, or when the host drops one a restart
// interrupted. Failures to remove are logged.
#include "engine/media/media_state.h"
#include "engine/storage/engine_storage.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

std::expected<void, ProtocolError> Velkor::persist_media_descriptor(
    const protocol::MediaTransferDescriptor& descriptor) {
  if (!storage_->state) return {};
  // The writer cannot fail short of running out of memory, which is not
  // caught here: "Failed to serialize media descriptor" has no other cause.
  const std::string json = descriptor.to_json();
  if (auto stored = store_protocol_state(protocol::kMediaDescriptorCategory, descriptor.file_id, as_bytes(json));
      !stored) {
    log::warn(kStorageLogTarget, "Failed to persist media descriptor",
              {log::field("file_id", descriptor.file_id), log::field("error", stored.error().display())});
    return std::unexpected(ProtocolError::internal("Failed to persist media descriptor: " + stored.error().display()));
  }
  return {};
}

void Velkor::clear_media_descriptor(std::string_view file_id) {
  if (auto found = media_->descriptors.find(file_id); found != media_->descriptors.end()) {
    media_->descriptors.erase(found);
  }
  if (!storage_->state) return;
  if (auto deleted = storage_->state->delete_record(protocol::kMediaDescriptorCategory, file_id); !deleted) {
    log::warn(kStorageLogTarget, "Failed to clear persisted media descriptor",
              {log::field("file_id", file_id), log::field("error", deleted.error().display())});
  }
}

// The host's answer to a resend request when it will not resend under the
// same file id: without its descriptor the transfer is announced no more.
bool Velkor::forget_interrupted_media(std::string_view file_id) {
  if (!media_->descriptors.contains(file_id) || media_->outbound.contains(file_id)) return false;
  clear_media_descriptor(file_id);
  return true;
}

// Start: interrupted document-layer transfers are dropped (the asking side
// asks again); the user's own media are announced for a resend and keep
// their descriptor until the host sends them again.
void Velkor::settle_restored_media_descriptors() {
  std::vector<std::string> dropped;
  std::vector<ProtocolEvent> announcements;
  for (const auto& [file_id, descriptor] : media_->descriptors) {
    if (descriptor.data_purpose) {
      dropped.push_back(file_id);
      continue;
    }
    announcements.emplace_back(ProtocolEvent::MediaResendRequired{.file_id = file_id,
                                                                  .recipient = descriptor.recipient,
                                                                  .file_name = descriptor.file_name,
                                                                  .file_size = descriptor.file_size,
                                                                  .app_id = descriptor.app_id});
  }
  for (const std::string& file_id : dropped) {
    log::debug(kProtocolLogTarget, "Dropping an interrupted document-layer transfer; the asking side will retry",
               {log::field("file_id", file_id)});
    clear_media_descriptor(file_id);
  }
  for (ProtocolEvent& event : announcements) emit_event(std::move(event));
}

}  // namespace velkor::engine
