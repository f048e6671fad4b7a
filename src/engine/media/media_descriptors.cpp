// The persisted descriptors of pending outbound media transfers: written at
// set-up, removed when the transfer completes or is given up. Failures are
// logged; the transfer goes on either way.
#include "engine/media/media_state.h"
#include "engine/storage/engine_storage.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

void Velkor::persist_media_descriptor(const protocol::MediaTransferDescriptor& descriptor) {
  if (!storage_->state) return;
  // The writer cannot fail short of running out of memory, which is not
  // caught here: "Failed to serialize media descriptor" has no other cause.
  const std::string json = descriptor.to_json();
  if (auto stored = store_protocol_state(protocol::kMediaDescriptorCategory, descriptor.file_id, as_bytes(json));
      !stored) {
    log::warn(kStorageLogTarget, "Failed to persist media descriptor",
              {log::field("file_id", descriptor.file_id), log::field("error", stored.error().display())});
  }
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

}  // namespace velkor::engine
