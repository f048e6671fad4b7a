// OpenDocument: the engine bridge. Every open document is one engine
// document behind this record, with the version last stored, the counters
// that decide measuring and compaction, and the poisoned mark an engine
// fault inside an import sets. Nothing else in the data layer calls the
// document engine; versions leave it only in their byte form. Not
// internally locked: used under the engine's protocol lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "datastore/data_error.h"
#include "datastore/data_value.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {
class SorvDoc;
struct ExportMode;
}

namespace velkor::datastore {

// A measured compacted size against the document cap.
inline constexpr std::uint64_t kDocumentCap = 1048576;
inline constexpr std::uint64_t kSizeWarning = 786432;

enum class SizeClass : std::uint8_t { Fits = 0, NearCap = 1, OverCap = 2 };
struct SizeMeasure {
  SizeClass size_class = SizeClass::Fits;
  std::optional<std::uint64_t> length;  // none when the estimate made no export
};

// How a remote blob was taken.
enum class ImportOutcome : std::uint8_t { Applied = 0, Parked = 1, AlreadyKnown = 2, NeedsSnapshot = 3 };

// What a peer at a given version needs.
struct CatchUp {
  enum class Kind : std::uint8_t { UpToDate, NeedsSnapshot, Changes };
  Kind kind = Kind::UpToDate;
  Bytes changes;  // Changes only
};

struct DeltaExport {
  Bytes delta;
  Bytes version;  // the new stored version, encoded
};

// What a compaction stores, with the compacted size the size rules count.
struct StoredSnapshot {
  Bytes bytes;
  std::uint64_t compacted_size = 0;
};

// More than 1023 deltas, or delta bytes above max(65536, 4 × snapshot).
bool should_compact(std::uint64_t delta_bytes, std::uint64_t snapshot_size, std::uint32_t deltas_since_snapshot);
// The blob's end version, encoded; Corrupt when its header or checksum fails.
std::expected<Bytes, DataError> blob_end_version(ByteView blob);

struct ChangesApart;

class OpenDocument {
 public:
  // A new empty engine document under a fresh peer id, auto-committing.
  OpenDocument();
  ~OpenDocument();
  OpenDocument(OpenDocument&&) noexcept;
  OpenDocument& operator=(OpenDocument&&) noexcept;

  bool poisoned() const { return poisoned_; }
  std::uint64_t measured_size() const { return measured_size_; }
  std::uint64_t bytes_since_measure() const { return bytes_since_measure_; }
  std::uint32_t deltas_since_snapshot() const { return deltas_since_snapshot_; }
  // After a load or a stored compaction.
  void set_counters(std::uint64_t measured_size, std::uint64_t bytes_since_measure,
                    std::uint32_t deltas_since_snapshot);

  // These four work on a poisoned record too.
  Bytes encoded_current_version() const;
  void refresh_persisted_version();
  // Back to the version before the last delta export, once.
  void rollback_persisted_version();

  // Commits pending edits; the delta since the stored version with the new
  // version, or none when nothing changed.
  std::expected<std::optional<DeltaExport>, DataError> commit_and_export_delta();
  std::expected<Bytes, DataError> export_full_snapshot();
  // The state at the current version with the history before it dropped.
  std::expected<Bytes, DataError> export_compacted_snapshot();
  std::expected<std::uint64_t, DataError> measure_compacted_size();
  // The whole history when it fits `record_limit` bytes, else the compacted
  // snapshot: peers that edited apart can still merge into what is stored.
  std::expected<StoredSnapshot, DataError> export_stored_snapshot(std::uint64_t record_limit);
  // The document holds its latest state and no history: it was loaded from
  // a compacted snapshot, so that snapshot's length is its compacted size.
  bool holds_compacted_form() const;
  std::expected<SizeMeasure, DataError> measure_if_due();

  // Checksum first, then the engine's import under a guard: an engine fault
  // poisons the record. True when some changes wait for predecessors.
  std::expected<bool, DataError> import_blob(ByteView blob);
  std::expected<ImportOutcome, DataError> import_remote_blob(ByteView blob);
  std::expected<CatchUp, DataError> catch_up_export(ByteView peer_version);
  // When this document holds content the removal floor covers next to
  // changes beyond it that build on none of it (it was created again after
  // the removal and met an old copy), those changes as a document of their
  // own; none when nothing stands apart like that, or when the history
  // below the floor was compacted away.
  std::expected<std::optional<ChangesApart>, DataError> changes_apart_from(ByteView floor);

  // Root containers by name and kind; positions in Unicode scalar values.
  std::expected<std::optional<DataValue>, DataError> map_get(std::string_view name, std::string_view key);
  std::expected<void, DataError> map_set(std::string_view name, std::string_view key, DataValue value);
  std::expected<void, DataError> map_delete(std::string_view name, std::string_view key);
  std::expected<std::uint64_t, DataError> list_len(std::string_view name);
  std::expected<void, DataError> list_push(std::string_view name, DataValue value);
  std::expected<void, DataError> list_delete(std::string_view name, std::uint64_t position, std::uint64_t length);
  std::expected<std::string, DataError> text_value(std::string_view name);
  std::expected<void, DataError> text_insert(std::string_view name, std::uint64_t position, std::string_view text);
  std::expected<void, DataError> text_delete(std::string_view name, std::uint64_t position, std::uint64_t length);
  std::expected<double, DataError> counter_value(std::string_view name);
  std::expected<void, DataError> counter_increment(std::string_view name, double amount);
  // The whole document in the engine's plain JSON form of values.
  std::expected<std::string, DataError> doc_json();

  // The engine document itself, for the bridge's own tests.
  const docengine::SorvDoc& engine_document() const;

 private:
  struct Engine;
  std::expected<void, DataError> check_usable() const;
  // The engine's export under a guard: an engine fault poisons the record.
  std::expected<Bytes, DataError> export_guarded(const docengine::ExportMode& mode);
  // The engine's import of a blob whose metadata was read.
  std::expected<bool, DataError> import_read_blob(ByteView blob);

  std::unique_ptr<Engine> engine_;
  std::uint64_t measured_size_ = 0;
  std::uint64_t bytes_since_measure_ = 0;
  std::uint32_t deltas_since_snapshot_ = 0;
  bool poisoned_ = false;
};

// A document's changes beyond a removal floor, taken into a document of
// their own, with the length of those changes.
struct ChangesApart {
  OpenDocument doc;
  std::uint64_t bytes = 0;
};

}  // namespace velkor::datastore
