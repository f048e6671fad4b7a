/*
 * Keeps the queue of telemetry batches in memory and, once a storage is attached, mirrors it there
 * as sealed records: an owner token, an index with the order, and one record per batch. attach
 * claims the storage with a fresh token, loads the saved queue and appends the batches held so
 * far. Later batch and index writes and deletes go through guarded_write, which first checks that
 * the owner record still carries this store's token and otherwise falls back to memory. Appending
 * and popping just mark the index as changed, so persist_index has to follow for the new order to
 * be saved.
 */
#include "telemetry/telemetry_store.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "platform/codec/uuid.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/text/utf8.h"
#include "protocol/storage/sealed_record.h"
#include "telemetry/log_target.h"
#include "telemetry/wire_batch.h"

namespace velkor::telemetry {

namespace json = platform::json;
namespace log = platform::log;
using protocol::StateStoreError;

namespace {

constexpr std::string_view kOwnerKey = "owner";
constexpr std::string_view kIndexKey = "index";

// Error kinds outside these, such as NotFound, count as "no owner record", so that a storage
// without one can be claimed.
bool is_read_failure(const StateStoreError& error) {
  return error.kind == StateStoreError::Kind::StoreFailed || error.kind == StateStoreError::Kind::LoadFailed ||
         error.kind == StateStoreError::Kind::DeleteFailed;
}

// What the owner record holds as read through a storage.
struct OwnerRead {
  bool failed = false;          // the storage could not be read
  std::optional<Bytes> sealed;  // the stored value, when there is one
};

OwnerRead read_owner_record(protocol::ProtocolStateStorage& storage) {
  auto loaded = storage.load(kOwnerCategory, kOwnerKey);
  if (!loaded) return {is_read_failure(loaded.error()), std::nullopt};
  return {false, std::move(*loaded)};
}

// Answers none for a record that does not open with this key as well as for one of the wrong
// length; callers treat both as an owner they cannot recognise.
std::optional<OwnerToken> open_owner_token(ByteView key, const Bytes& sealed) {
  auto opened = protocol::open_sealed_record(key, kOwnerCategory, kOwnerKey, sealed);
  // The copy below does not check the end of the token, so the length has to be settled here.
  if (!opened || opened->size() != 16) return std::nullopt;
  OwnerToken token{};
  std::copy(opened->begin(), opened->end(), token.begin());
  return token;
}

// The result is the error text; an empty optional means the record was stored.
std::optional<std::string> write_owner_record(protocol::ProtocolStateStorage& storage, ByteView key,
                                              const OwnerToken& token) {
  auto sealed = protocol::seal_protocol_state_record(key, kOwnerCategory, kOwnerKey, token);
  if (!sealed) return std::string("the owner record could not be sealed");
  if (auto stored = storage.store(kOwnerCategory, kOwnerKey, *sealed); !stored) return stored.error().display();
  return std::nullopt;
}

OwnerToken draw_token(platform::crypto::RandomSource* random) {
  const platform::codec::Uuid id =
      random != nullptr ? platform::codec::Uuid::v4(*random) : platform::codec::Uuid::v4();
  return id.bytes;
}

std::string seq_key(std::uint64_t seq) { return std::to_string(seq); }

// Digits only, one leading plus sign allowed, within 64 bits.
std::optional<std::uint64_t> parse_seq_key(std::string_view text) {
  // std::from_chars accepts no plus sign, so it is removed first: "+7" and "7" both give 7. A
  // number past 64 bits, such as "18446744073709551616", makes from_chars report an error and is
  // refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Index {
  std::uint64_t next_seq = 0;
  std::vector<std::uint64_t> order;
  std::optional<std::string> app_id;

  static std::expected<Index, json::JsonError> deserialize(const json::Value& value) {
    static constexpr json::RecordShape<3> kShape{"struct Index", {"next_seq", "order", "app_id"}, 0b011, 2};
    Index index;
    auto read = json::read_record(value, kShape, [&index](std::size_t i, const json::Value& member) {
      switch (i) {
        case 0:
          return json::assign(index.next_seq, json::read_u64(member));
        case 1: {
          if (!member.is_array()) {
            return std::expected<void, json::JsonError>(std::unexpected(json::invalid_type(member, "a sequence")));
          }
          for (const json::Value& item : member.as_array()) {
            auto seq = json::read_u64(item);
            if (!seq) return std::expected<void, json::JsonError>(std::unexpected(std::move(seq.error())));
            index.order.push_back(*seq);
          }
          return std::expected<void, json::JsonError>{};
        }
        default:
          return json::assign(index.app_id,
                              json::read_optional(member, [](const json::Value& v) { return json::read_string(v); }));
      }
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return index;
  }
};

std::string encode_index(std::uint64_t next_seq, const std::deque<QueuedBatch>& queue, std::string_view app_id) {
  json::Writer writer;
  writer.begin_object().key("next_seq").u64(next_seq).key("order").begin_array();
  for (const QueuedBatch& batch : queue) {
    // A batch without a number has no record in the storage, so it is left out: numbers 4, none
    // and 6 give the order [4, 6].
    if (batch.seq) writer.u64(*batch.seq);
  }
  writer.end_array().key("app_id").string(app_id).end_object();
  return writer.take();
}

std::optional<Index> read_index(protocol::ProtocolStateStorage& storage, ByteView key) {
  auto loaded = storage.load(kIndexCategory, kIndexKey);
  if (!loaded || !*loaded) return std::nullopt;
  auto opened = protocol::open_sealed_record(key, kIndexCategory, kIndexKey, **loaded);
  if (!opened) return std::nullopt;
  auto index = json::record_from_text<Index>(as_text(*opened));
  if (!index) return std::nullopt;
  return std::move(*index);
}

// A persisted batch record opened and decoded; none when it cannot be.
std::optional<QueuedBatch> open_batch(ByteView key, std::uint64_t seq, const Bytes& sealed) {
  const std::string record_key = seq_key(seq);
  auto opened = protocol::open_sealed_record(key, kBatchCategory, record_key, sealed);
  // The plaintext is an 8-byte cut time followed by the batch body, so anything shorter cannot be
  // split.
  if (!opened || opened->size() < 8) return std::nullopt;
  std::uint64_t cut_at_ms = 0;
  // Reads the cut time lowest byte first, the reverse of batch_plaintext: bytes 2, 1 and six zeros
  // give 2 + 1 * 256 = 258. Both loops must change together, or saved batches get wrong times.
  for (std::size_t i = 0; i < 8; ++i) cut_at_ms |= std::uint64_t{(*opened)[i]} << (8 * i);
  std::string body(opened->begin() + 8, opened->end());
  if (!platform::text::is_valid_utf8(body)) return std::nullopt;
  auto batch = read_batch(body);
  if (!batch) return std::nullopt;
  const std::size_t count = batch->events.size();
  return QueuedBatch{.seq = seq,
                     .body = std::move(body),
                     .batch_id = batch->batch_id,
                     .cut_at_ms = cut_at_ms,
                     .record_count = static_cast<std::uint32_t>(
                         std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()))};
}

Bytes batch_plaintext(const QueuedBatch& batch) {
  Bytes plaintext;
  plaintext.reserve(8 + batch.body.size());
  for (std::size_t i = 0; i < 8; ++i) plaintext.push_back(static_cast<std::uint8_t>(batch.cut_at_ms >> (8 * i)));
  plaintext.insert(plaintext.end(), batch.body.begin(), batch.body.end());
  return plaintext;
}

}  // namespace

TelemetryStore::TelemetryStore(std::string app_id, platform::crypto::RandomSource* random)
    : app_id_(std::move(app_id)), random_(random) {}

TelemetryStore::~TelemetryStore() { release_registration(); }

// Takes the registry lock itself. guarded_write and attach, which already hold it, remove the
// token through their own guard instead. A token left listed would make a later attach answer
// HeldByLivePipe.
void TelemetryStore::release_registration() {
  if (!registration_) return;
  OwnerRegistry::lock().remove(*registration_);
  registration_.reset();
}

void TelemetryStore::drop_storage() {
  storage_.reset();
  record_key_ = platform::crypto::SecretBytes();
}

void TelemetryStore::switch_to(StorageAttachment attachment) {
  storage_ = std::move(attachment.storage);
  record_key_ = std::move(attachment.record_key);
}

// Writes the record when plaintext is given and deletes it when not. The registry lock is held
// from the owner check to the end of the write, because attach claims a storage under the same
// lock and could otherwise take it over in between.
TelemetryStore::WriteResult TelemetryStore::guarded_write(std::string_view category, std::string_view key,
                                                          std::optional<ByteView> plaintext) {
  {
    OwnerRegistry::Guard registry = OwnerRegistry::lock();
    if (!storage_ || !registration_) return {WriteStatus::OwnershipLost, {}};
    const OwnerRead owner = read_owner_record(*storage_);
    // An owner record that cannot be read proves no loss, so the storage stays attached and a
    // later write may succeed.
    if (owner.failed) return {WriteStatus::WriteFailed, "the queue's owner record could not be read"};
    const std::optional<OwnerToken> token =
        owner.sealed ? open_owner_token(record_key_.view(), *owner.sealed) : std::nullopt;
    if (token && *token == *registration_) {
      if (plaintext) {
        auto sealed = protocol::seal_protocol_state_record(record_key_.view(), category, key, *plaintext);
        if (!sealed) return {WriteStatus::WriteFailed, "the record could not be sealed"};
        if (auto stored = storage_->store(category, key, *sealed); !stored) {
          return {WriteStatus::WriteFailed, stored.error().display()};
        }
      } else if (auto deleted = storage_->delete_record(category, key); !deleted) {
        return {WriteStatus::WriteFailed, deleted.error().display()};
      }
      return {WriteStatus::Written, {}};
    }
    // Reached when the owner record is absent, does not open with this key or holds another token.
    // The guard is still held here, so the removal goes through it.
    registry.remove(*registration_);
  }
  registration_.reset();
  drop_storage();
  // The numbers name records in a storage this store no longer owns. Clearing them keeps pop_front
  // from deleting there and encode_index from listing them; a later attach appends these batches
  // again under new numbers.
  for (QueuedBatch& batch : queue_) batch.seq.reset();
  next_seq_ = 0;
  index_dirty_ = false;
  log::warn(kPipeLogTarget,
            "the telemetry batch queue is owned by another pipe or was cleared; this pipe's batches stay in memory");
  return {WriteStatus::OwnershipLost, {}};
}

void TelemetryStore::append(QueuedBatch batch) {
  // attach passes in batches that may still carry a number from an earlier storage, which means
  // nothing in the current one.
  batch.seq.reset();
  if (storage_) {
    // Kept in a local because guarded_write sets next_seq_ back to 0 when ownership is lost.
    const std::uint64_t seq = next_seq_;
    const Bytes plaintext = batch_plaintext(batch);
    const WriteResult written = guarded_write(kBatchCategory, seq_key(seq), ByteView(plaintext));
    if (written.status == WriteStatus::WriteFailed) {
      log::warn(kPipeLogTarget, "telemetry batch could not be persisted; it stays in memory for this run",
                {log::field("error", written.error)});
    }
    // After a failed write the batch keeps its number and is listed in the index all the same. The
    // number is thus not used again, and load skips a listed number that has no record. With
    // next_seq_ at 5, the batch becomes 5 and the next one 6, whether or not the write succeeded.
    if (written.status != WriteStatus::OwnershipLost) {
      next_seq_ = seq + 1;
      batch.seq = seq;
      index_dirty_ = true;
    }
  }
  queued_bytes_ += batch.body.size();
  queue_.push_back(std::move(batch));
  // Runs after the new batch is counted, so a single body larger than kMaxBytes is evicted at
  // once, even from an otherwise empty queue.
  apply_bounds();
}

// Drops from the oldest end until both limits hold. The eviction counter grows by the records
// inside each dropped batch, not by one per batch.
void TelemetryStore::apply_bounds() {
  while (!queue_.empty() && (queue_.size() > kMaxBatches || queued_bytes_ > kMaxBytes)) {
    std::optional<QueuedBatch> dropped = pop_front();
    evicted_records_ += dropped->record_count;
  }
}

std::optional<QueuedBatch> TelemetryStore::pop_front() {
  if (queue_.empty()) return std::nullopt;
  QueuedBatch batch = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= batch.body.size();
  if (batch.seq) {
    // The batch has left the queue whatever the delete answers. If its record stays behind, the
    // next saved index no longer names it, and a later load lists it for deletion.
    const WriteResult deleted = guarded_write(kBatchCategory, seq_key(*batch.seq), std::nullopt);
    if (deleted.status == WriteStatus::WriteFailed) {
      log::debug(kPipeLogTarget, "telemetry batch record could not be deleted", {log::field("error", deleted.error)});
    }
    if (deleted.status != WriteStatus::OwnershipLost) index_dirty_ = true;
  }
  return batch;
}

void TelemetryStore::persist_index() {
  if (!index_dirty_) return;
  // Without a storage there is no index to save, and a later attach works out the flag afresh in
  // load.
  if (!storage_) {
    index_dirty_ = false;
    return;
  }
  const std::string text = encode_index(next_seq_, queue_, app_id_);
  const WriteResult written = guarded_write(kIndexCategory, kIndexKey, as_bytes(text));
  if (written.status == WriteStatus::WriteFailed) {
    log::warn(kPipeLogTarget, "telemetry batch index could not be persisted", {log::field("error", written.error)});
    // Leaves index_dirty_ set, so the next call tries again.
    return;
  }
  index_dirty_ = false;
}

void TelemetryStore::detach() {
  // Must come before the two calls below, since guarded_write needs both the registration and the
  // storage. The saved batches stay in the storage, and a later attach can load them.
  persist_index();
  release_registration();
  drop_storage();
  for (QueuedBatch& batch : queue_) batch.seq.reset();
  next_seq_ = 0;
}

// No attachment means detach. On Failed and HeldByLivePipe the attachment travels back in the
// outcome, so the caller can offer it again.
AttachOutcome TelemetryStore::attach(std::optional<StorageAttachment> attachment) {
  if (!attachment) {
    detach();
    return {AttachResult::Attached, std::nullopt};
  }
  {
    // One hold of the lock covers reading the owner, checking it and claiming, so two stores
    // cannot both find the storage free.
    OwnerRegistry::Guard registry = OwnerRegistry::lock();
    const OwnerRead owner = read_owner_record(*attachment->storage);
    if (owner.failed) return {AttachResult::Failed, std::move(attachment)};
    const std::optional<OwnerToken> current =
        owner.sealed ? open_owner_token(attachment->record_key.view(), *owner.sealed) : std::nullopt;

    if (registration_ && storage_) {
      // The new key opens this store's own token, so the queue is still its own; the storage and
      // key are exchanged without reloading, and the batches keep their numbers.
      if (current && *current == *registration_) {
        switch_to(std::move(*attachment));
        return {AttachResult::Attached, std::nullopt};
      }
      if (owner.sealed) {
        // The token is still sealed under the old key. The owner record is rewritten under the new
        // key before switching, because guarded_write opens it with the current key and would
        // otherwise see the ownership as lost.
        if (auto mine = open_owner_token(record_key_.view(), *owner.sealed); mine && *mine == *registration_) {
          if (auto failed = write_owner_record(*attachment->storage, attachment->record_key.view(), *registration_)) {
            log::warn(kPipeLogTarget,
                      "telemetry batch queue could not take the new record key; it keeps the old one until it can",
                      {log::field("error", *failed)});
            return {AttachResult::Failed, std::move(attachment)};
          }
          switch_to(std::move(*attachment));
          return {AttachResult::Attached, std::nullopt};
        }
      }
    }

    // A listed token belongs to a store that is still registered. A token that is not listed was
    // left by an owner that is gone, and the storage may be claimed.
    if (current && registry.lists(*current)) return {AttachResult::HeldByLivePipe, std::move(attachment)};
    // Each claim draws a new token, so a former owner finds a foreign one at its next
    // guarded_write and stops writing.
    const OwnerToken token = draw_token(random_);
    if (auto failed = write_owner_record(*attachment->storage, attachment->record_key.view(), token)) {
      log::warn(kPipeLogTarget, "telemetry batch queue could not be claimed; batches stay in memory until it can",
                {log::field("error", *failed)});
      return {AttachResult::Failed, std::move(attachment)};
    }
    // The old registration is given up after the new owner record is stored; a failure before this
    // point leaves the store as it was.
    if (registration_) registry.remove(*registration_);
    registration_ = token;
    registry.add(token);
  }
  switch_to(std::move(*attachment));

  // Saved batches come first and those held in memory follow. Batches present in both are matched
  // by batch id, not by number: saved A, B and held B, C give A, B, C.
  std::deque<QueuedBatch> set_aside = std::exchange(queue_, {});
  queued_bytes_ = 0;
  load();
  std::set<platform::codec::Uuid> loaded_ids;
  for (const QueuedBatch& batch : queue_) loaded_ids.insert(batch.batch_id);
  for (QueuedBatch& batch : set_aside) {
    if (loaded_ids.contains(batch.batch_id)) continue;
    append(std::move(batch));
  }
  persist_index();
  return {AttachResult::Attached, std::nullopt};
}

void TelemetryStore::load() {
  const protocol::SharedProtocolStateStorage storage = storage_;
  const platform::crypto::SecretBytes key = record_key_.clone();
  std::vector<std::string> deletes;
  std::vector<std::uint64_t> order;
  std::uint64_t base = 0;
  std::uint64_t app_discards = 0;
  std::uint64_t unopenable = 0;

  if (std::optional<Index> index = read_index(*storage, key.view())) {
    base = index->next_seq;
    // Batches cut under another app id are discarded, while an index that names no app id is
    // accepted. The next number is taken over in both cases.
    if (index->app_id && *index->app_id != app_id_) {
      for (std::uint64_t seq : index->order) deletes.push_back(seq_key(seq));
      app_discards = index->order.size();
    } else {
      order = std::move(index->order);
    }
  }

  std::deque<QueuedBatch> loaded;
  std::uint64_t loaded_bytes = 0;
  for (std::uint64_t seq : order) {
    auto stored = storage->load(kBatchCategory, seq_key(seq));
    // A listed number without a record, as a failed write in append leaves behind, is passed over:
    // there is nothing to delete, and it does not count as unopenable.
    if (!stored && stored.error().kind == StateStoreError::Kind::NotFound) continue;
    if (stored && !*stored) continue;
    std::optional<QueuedBatch> batch = stored ? open_batch(key.view(), seq, **stored) : std::nullopt;
    if (!batch) {
      ++unopenable;
      deletes.push_back(seq_key(seq));
      continue;
    }
    loaded_bytes += batch->body.size();
    loaded.push_back(std::move(*batch));
  }

  // Finds records the index does not name, for example a batch stored by a run that ended before
  // persist_index. Keys that are not numbers are collected as well.
  if (auto listed = storage->list_keys(kBatchCategory)) {
    const std::set<std::uint64_t> known(order.begin(), order.end());
    for (const std::string& listed_key : *listed) {
      const std::optional<std::uint64_t> seq = parse_seq_key(listed_key);
      if (seq && known.contains(*seq)) continue;
      // After an app id mismatch the order is empty, so the numbers already collected turn up
      // again in the listing; the search keeps them from being entered twice.
      if (std::find(deletes.begin(), deletes.end(), listed_key) == deletes.end()) deletes.push_back(listed_key);
    }
  }

  next_seq_ = base;
  if (!order.empty()) {
    const std::uint64_t highest = *std::max_element(order.begin(), order.end());
    // The next number lies above each listed one even if the saved counter lags behind: counter 5
    // with order 3, 9 gives 10. At the largest 64-bit value it stays there instead of wrapping to
    // 0.
    next_seq_ = std::max(base, highest == std::numeric_limits<std::uint64_t>::max() ? highest : highest + 1);
  }
  const std::size_t loaded_count = loaded.size();
  queue_ = std::move(loaded);
  queued_bytes_ = loaded_bytes;

  if (unopenable > 0) {
    log::warn(kPipeLogTarget, "queued telemetry batches could not be opened on load and were discarded",
              {log::field("records", unopenable)});
  }
  if (app_discards > 0) {
    log::warn(kPipeLogTarget, "queued telemetry batches were cut under a different app id and were discarded",
              {log::field("records", app_discards)});
  }
  // The saved index is out of date when it names batches that were not loaded, whether discarded,
  // unopenable or absent.
  index_dirty_ = unopenable > 0 || app_discards > 0 || order.size() != loaded_count;

  // Deletes wait until the queue, the counter and the flag are in place, because guarded_write
  // resets them when ownership is lost and later assignments would undo that. After a loss the
  // storage is gone, so the remaining deletes are pointless.
  for (const std::string& doomed : deletes) {
    if (guarded_write(kBatchCategory, doomed, std::nullopt).status == WriteStatus::OwnershipLost) break;
  }
  apply_bounds();
}

}  // namespace velkor::telemetry
