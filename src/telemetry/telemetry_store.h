// TelemetryStore: a telemetry pipe's queue of cut batches, oldest first,
// bounded to 64 batches and 4 MiB of bodies, mirrored into the protocol-state
// storage as individually sealed records once the store owns the persisted
// queue (an owner record holds a random token; the process-wide owner
// registry lists the tokens of live stores). Without storage, or after
// losing ownership, it works in memory only. Not thread-safe: the pipe's
// store lock guards it; it takes the owner registry's lock itself.
//
// Persisted records (each sealed under the record key, bound to category and key):
//   "telemetry_batch_owner" / "owner"  the 16 token bytes
//   "telemetry_batch_index" / "index"  {"next_seq":n,"order":[seq,...],"app_id":"..."}
//   "telemetry_batch" / decimal seq    cut_at_ms (8 bytes little-endian), then the body
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/random.h"
#include "platform/crypto/secret_bytes.h"
#include "protocol/storage/protocol_state_storage.h"
#include "telemetry/owner_registry.h"
#include "telemetry/queued_batch.h"

namespace velkor::telemetry {

inline constexpr std::string_view kOwnerCategory = "telemetry_batch_owner";
inline constexpr std::string_view kIndexCategory = "telemetry_batch_index";
inline constexpr std::string_view kBatchCategory = "telemetry_batch";

// A storage handle with the 32-byte key that seals its records.
struct StorageAttachment {
  protocol::SharedProtocolStateStorage storage;
  platform::crypto::SecretBytes record_key;
};

enum class AttachResult { Attached, HeldByLivePipe, Failed };

struct AttachOutcome {
  AttachResult result = AttachResult::Attached;
  std::optional<StorageAttachment> returned;  // the attachment, unchanged, unless Attached
};

class TelemetryStore {
 public:
  static constexpr std::size_t kMaxBatches = 64;
  static constexpr std::uint64_t kMaxBytes = 4'194'304;

  // `random` draws owner tokens (the system source when null; it must
  // outlive the store).
  explicit TelemetryStore(std::string app_id, platform::crypto::RandomSource* random = nullptr);
  ~TelemetryStore();
  TelemetryStore(const TelemetryStore&) = delete;
  TelemetryStore& operator=(const TelemetryStore&) = delete;

  // None detaches. A store that does not own the queue yet claims it and
  // loads the persisted batches before its own.
  AttachOutcome attach(std::optional<StorageAttachment> attachment);
  // REQUIRES: batch.seq is none.
  void append(QueuedBatch batch);
  std::optional<QueuedBatch> pop_front();
  void persist_index();
  // Writes the index and gives up ownership and storage; the batches stay.
  void detach();

  const std::deque<QueuedBatch>& queue() const { return queue_; }
  std::uint64_t queued_bytes() const { return queued_bytes_; }
  std::uint64_t evicted_records() const { return evicted_records_; }
  bool has_storage() const { return storage_ != nullptr; }
  std::uint64_t next_seq() const { return next_seq_; }

 private:
  enum class WriteStatus { Written, OwnershipLost, WriteFailed };
  struct WriteResult {
    WriteStatus status = WriteStatus::Written;
    std::string error;
  };
  // Checks the owner record, then stores (plaintext given) or deletes.
  WriteResult guarded_write(std::string_view category, std::string_view key,
                            std::optional<ByteView> plaintext);
  void load();
  void apply_bounds();
  void release_registration();
  void switch_to(StorageAttachment attachment);
  void drop_storage();

  std::deque<QueuedBatch> queue_;
  std::string app_id_;
  platform::crypto::RandomSource* random_;
  protocol::SharedProtocolStateStorage storage_;
  platform::crypto::SecretBytes record_key_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t queued_bytes_ = 0;
  std::uint64_t evicted_records_ = 0;
  std::optional<OwnerToken> registration_;
  bool index_dirty_ = false;
};

}  // namespace velkor::telemetry
