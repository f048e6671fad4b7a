// Inbound chunks kept in storage from their acceptance until their transfer
// ends, so a restart loses none that the sender counts as delivered: a
// chunk is acknowledged only once stored, and a start puts the stored
// chunks back into their assemblies. The chunk that completes a file is
// not stored (it is acknowledged once the file is delivered), so no start
// can deliver a file again from what the storage failed to delete; the
// leftovers of an ended transfer are marked so no start takes them up.
// Without a protocol-state storage and its record key the chunks are held
// in memory alone, as they arrive.
#include <set>
#include <vector>

#include "engine/media/held_chunk_restore.h"
#include "engine/media/media_state.h"
#include "engine/storage/engine_storage.h"
#include "engine/storage/restore_log_lines.h"
#include "engine/velkor.h"
#include "file_transfer/file_transfer_manager.h"
#include "file_transfer/held_chunk_record.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;
using file_transfer::kHeldChunkCategory;
using TransferKey = std::pair<std::string, std::string>;

namespace {

// Where the end of a transfer is marked when the protocol-state storage
// refuses the mark: the secure storage, under the mark's own key. At most
// this many at a time; past that a start may take leftovers up again.
constexpr std::string_view kSecureEndedMarks = "ended_inbound_transfers";
constexpr std::size_t kMaxSecureEndedMarks = 256;

}  // namespace

bool Velkor::can_hold_chunks() const { return storage_->state != nullptr && storage_->record_key.present(); }

std::expected<std::optional<Bytes>, std::string> Velkor::held_chunk_record(
    std::string_view sender, std::string_view app_id, std::int64_t timestamp, const file_transfer::FileChunk& chunk,
    const file_transfer::MediaChunkSections& declared) const {
  if (!can_hold_chunks()) return std::nullopt;
  if (const auto held = media_->held_chunks.find(TransferKey{sender, chunk.file_id});
      held != media_->held_chunks.end() && held->second.contains(chunk.chunk_index)) {
    return std::nullopt;
  }
  auto record = file_transfer::write_held_chunk(file_transfer::HeldChunk{
      .sender = std::string(sender), .app_id = std::string(app_id), .timestamp = timestamp, .sections = declared,
      .chunk = chunk});
  if (!record) {
    log::warn(kReceiveLogTarget, "Cannot store an inbound file chunk; leaving it unacknowledged",
              {log::field("file_id", chunk.file_id), log::field("chunk_index", chunk.chunk_index),
               log::field("error", record.error())});
    return std::unexpected(std::move(record.error()));
  }
  return std::optional<Bytes>(std::move(*record));
}

bool Velkor::store_held_chunk(std::string_view sender, const std::string& file_id, std::uint32_t chunk_index,
                              ByteView record) {
  if (auto stored =
          store_protocol_state(kHeldChunkCategory, file_transfer::held_chunk_key(sender, file_id, chunk_index), record);
      !stored) {
    log::warn(kReceiveLogTarget, "Failed to store an inbound file chunk; leaving it unacknowledged for a resend",
              {log::field("file_id", file_id), log::field("chunk_index", chunk_index),
               log::field("error", stored.error().display())});
    return false;
  }
  media_->held_chunks[TransferKey{sender, file_id}].insert(chunk_index);
  return true;
}

void Velkor::forget_held_chunks(std::string_view sender, const std::string& file_id) {
  const auto held = media_->held_chunks.find(TransferKey{sender, file_id});
  if (held == media_->held_chunks.end()) return;
  bool left_over = false;
  for (const std::uint32_t index : held->second) {
    if (!storage_->state) break;
    if (!delete_held_record(file_transfer::held_chunk_key(sender, file_id, index))) left_over = true;
  }
  media_->held_chunks.erase(held);
  if (left_over) mark_transfer_ended(file_id, file_transfer::ended_transfer_key(sender, file_id));
}

void Velkor::mark_transfer_ended(const std::string& file_id, const std::string& mark) {
  // Without the mark a start would put the leftovers back into a transfer:
  // one that cannot complete (its last chunk is never stored), reported
  // failed after its delivery.
  auto marked = store_protocol_state(kHeldChunkCategory, mark, {});
  if (marked) {
    media_->undeleted_held_records.insert(mark);
    return;
  }
  if (mark_transfer_ended_securely(mark)) return;
  log::warn(kStorageLogTarget, "Failed to mark an ended inbound transfer; a start may take up its leftover chunks",
            {log::field("file_id", file_id), log::field("error", marked.error().display())});
}

bool Velkor::mark_transfer_ended_securely(const std::string& mark) {
  if (!storage_->secure || media_->secure_ended_marks.size() >= kMaxSecureEndedMarks) return false;
  if (!storage_->secure->store(kSecureEndedMarks, mark, {})) return false;
  media_->secure_ended_marks.insert(mark);
  return true;
}

bool Velkor::delete_held_record(const std::string& key) {
  if (auto deleted = storage_->state->delete_record(kHeldChunkCategory, key); !deleted) {
    // Warned once; maintenance keeps trying quietly.
    if (media_->undeleted_held_records.insert(key).second) {
      log::warn(kStorageLogTarget, "Failed to delete a held inbound chunk record; trying again later",
                {log::field("key", key), log::field("error", deleted.error().display())});
    }
    return false;
  }
  media_->undeleted_held_records.erase(key);
  return true;
}

void Velkor::delete_undeleted_held_records() {
  if (!storage_->state) return;
  const std::vector<std::string> keys(media_->undeleted_held_records.begin(), media_->undeleted_held_records.end());
  std::set<std::string_view> unfinished;  // transfers with a chunk record still there
  for (const std::string& key : keys) {
    if (file_transfer::is_ended_transfer_key(key)) continue;
    if (!delete_held_record(key)) unfinished.insert(file_transfer::held_transfer_of(key));
  }
  for (const std::string& key : keys) {
    if (file_transfer::is_ended_transfer_key(key) && !unfinished.contains(file_transfer::held_transfer_of(key))) {
      (void)delete_held_record(key);
    }
  }
  std::erase_if(media_->secure_ended_marks, [&](const std::string& mark) {
    return !unfinished.contains(file_transfer::held_transfer_of(mark)) &&
           storage_->secure->delete_key(kSecureEndedMarks, mark).has_value();
  });
}

// Transfers end in many places (expiry, refusal, a peer's cancellation, the
// host's); whichever it was, the manager no longer holds the assembly.
void Velkor::forget_held_chunks_of_ended_transfers() {
  std::vector<TransferKey> ended;
  for (const auto& [key, indexes] : media_->held_chunks) {
    if (!file_transfers_->progress(key.first, key.second)) ended.push_back(key);
  }
  for (const auto& [sender, file_id] : ended) forget_held_chunks(sender, file_id);
  delete_undeleted_held_records();
}

std::vector<std::string> Velkor::list_secure_ended_marks() {
  if (!storage_->secure) return {};
  auto listed = storage_->secure->list_keys(kSecureEndedMarks);
  if (!listed) {
    log::warn(kStorageLogTarget, "Failed to list the ends of inbound transfers marked in the secure storage",
              {log::field("error", listed.error().display())});
    return {};
  }
  if (listed->size() > kRestoreListingCap) listed->resize(kRestoreListingCap);
  return std::move(*listed);
}

HeldChunkRestore Velkor::read_held_chunks() {
  HeldChunkRestore found;
  if (!can_hold_chunks()) return found;
  auto listed = list_protocol_state_keys(kHeldChunkCategory);
  if (!listed) {
    log::warn(kStorageLogTarget, "Failed to list held inbound chunks", {log::field("error", listed.error().display())});
    return found;
  }
  const std::vector<std::string> secure_marks = list_secure_ended_marks();
  std::set<std::string_view> ended;  // transfers whose end is marked
  for (const std::string& key : *listed) {
    if (file_transfer::is_ended_transfer_key(key)) ended.insert(file_transfer::held_transfer_of(key));
  }
  for (const std::string& mark : secure_marks) ended.insert(file_transfer::held_transfer_of(mark));

  std::set<std::string_view> unfinished;  // ended transfers with a chunk record left
  const auto drop = [&](const std::string& key) {
    if (storage_->state->delete_record(kHeldChunkCategory, key)) return true;
    found.undeleted.push_back(key);
    return false;
  };
  for (const std::string& key : *listed) {
    if (file_transfer::is_ended_transfer_key(key)) continue;
    // What a transfer that ended left behind is deleted, never resumed.
    const std::string_view transfer = file_transfer::held_transfer_of(key);
    if (ended.contains(transfer)) {
      if (!drop(key)) unfinished.insert(transfer);
      continue;
    }
    auto read = read_protocol_state_record(kHeldChunkCategory, key, nullptr);
    if (!read || !read->present()) continue;
    auto held = file_transfer::read_held_chunk(*read->value());
    if (!held) {
      log_mistyped_record(kHeldChunkCategory, key, held.error());
      (void)drop(key);
      continue;
    }
    found.chunks.emplace_back(key, std::move(*held));
  }
  for (const std::string& key : *listed) {
    if (file_transfer::is_ended_transfer_key(key)) {
      if (unfinished.contains(file_transfer::held_transfer_of(key))) {
        found.undeleted.push_back(key);
      } else {
        (void)drop(key);
      }
    }
  }
  for (const std::string& mark : secure_marks) {
    if (unfinished.contains(file_transfer::held_transfer_of(mark)) ||
        !storage_->secure->delete_key(kSecureEndedMarks, mark)) {
      found.secure_marks.push_back(mark);
    }
  }
  if (!found.undeleted.empty()) {
    log::warn(kStorageLogTarget, "Failed to delete held inbound chunk records of ended transfers; trying again later",
              {log::field("records", std::uint64_t{found.undeleted.size()})});
  }
  return found;
}

void Velkor::take_up_held_chunks(HeldChunkRestore found) {
  media_->undeleted_held_records.insert(found.undeleted.begin(), found.undeleted.end());
  media_->secure_ended_marks.insert(found.secure_marks.begin(), found.secure_marks.end());
  const platform::time::Instant now = clock_->now_monotonic();
  std::map<TransferKey, std::string> restored;  // transfer -> file name
  for (auto& [key, held] : found.chunks) {
    const std::uint32_t index = held.chunk.chunk_index;
    TransferKey transfer{held.sender, held.chunk.file_id};
    std::string file_name = held.chunk.file_name;
    if (!file_transfers_->process_chunk(held.sender, std::move(held.chunk))) {
      // Deleted by the next maintenance pass.
      media_->undeleted_held_records.insert(key);
      continue;
    }
    media_->held_chunks[transfer].insert(index);
    if (index == 0) {
      media_->inbound.insert_or_assign(
          transfer, inbound_context_of(std::move(held.app_id), held.timestamp, std::move(held.sections), now));
    }
    restored.insert_or_assign(std::move(transfer), std::move(file_name));
  }
  if (restored.empty()) return;
  log::info(kStorageLogTarget, "Restored held chunks of inbound file transfers",
            {log::field("transfers", std::uint64_t{restored.size()})});
  // A stop between the last chunk and the delivery left a whole file (an
  // earlier version stored that chunk too). Its records go with the next
  // maintenance pass, as those of every transfer that ended.
  for (const auto& [transfer, file_name] : restored) {
    if (file_transfers_->is_complete(transfer.first, transfer.second)) {
      (void)finish_inbound_transfer(transfer.first, transfer.second, file_name);
    }
  }
}

}  // namespace velkor::engine
