// The bridge's document-level steps: commit and delta export with its
// rollback point, snapshot exports and size measurement, guarded imports,
// and the classes of remote imports and catch-ups.
#include "platform/base/arith.h"
#include "datastore/open_document.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "datastore/engine_versions.h"
#include "datastore/open_document_engine.h"
#include "docengine/dag/op_log.h"
#include "docengine/doc/commit_options.h"
#include "docengine/doc/export_mode.h"

namespace velkor::datastore {
namespace {

using docengine::ExportMode;

// Runs one engine document behind each OpenDocument and turns engine errors and exceptions into
// DataError. Incoming blobs have their metadata read, remote ones are then classed by version, and
// import_read_blob applies them; outgoing blobs pass through export_guarded. The persisted version
// marks what stored records hold: a delta export moves it forward and a rollback can take that one
// step back. An exception during import or export poisons the record, and later imports and
// exports are refused. Size checks add delta bytes to the last measured size, so the costly
// compacted export runs only near the limits.
std::expected<docengine::BlobMetadata, DataError> blob_metadata(ByteView blob) {
  auto meta = docengine::SorvDoc::decode_import_blob_meta(blob, true);
  if (!meta) return std::unexpected(DataError(DataError::Corrupt{meta.error().display()}));
  return std::move(*meta);
}

}  // namespace

bool should_compact(std::uint64_t delta_bytes, std::uint64_t snapshot_size, std::uint32_t deltas_since_snapshot) {
  if (deltas_since_snapshot > 1023) return true;
  // For a 10000-byte snapshot the product is 40000, so 65536 decides; for 100000 bytes the limit
  // is 400000. Saturating keeps a huge size from wrapping round to a small limit.
  const std::uint64_t four_times = saturating_mul<std::uint64_t>(snapshot_size, 4);
  return delta_bytes > std::max<std::uint64_t>(65536, four_times);
}

std::expected<Bytes, DataError> blob_end_version(ByteView blob) {
  auto meta = blob_metadata(blob);
  if (!meta) return std::unexpected(std::move(meta.error()));
  return encode_version(meta->end_vv);
}

OpenDocument::OpenDocument() : engine_(std::make_unique<Engine>()) { engine_->doc.start_auto_commit(); }
// Defaulted here, where Engine is complete: unique_ptr cannot destroy a type that is only
// forward-declared in the header.
OpenDocument::~OpenDocument() = default;
OpenDocument::OpenDocument(OpenDocument&&) noexcept = default;
OpenDocument& OpenDocument::operator=(OpenDocument&&) noexcept = default;

const docengine::SorvDoc& OpenDocument::engine_document() const { return engine_->doc; }

void OpenDocument::set_counters(std::uint64_t measured_size, std::uint64_t bytes_since_measure,
                                std::uint32_t deltas_since_snapshot) {
  measured_size_ = measured_size;
  bytes_since_measure_ = bytes_since_measure;
  deltas_since_snapshot_ = deltas_since_snapshot;
}

std::expected<void, DataError> OpenDocument::check_usable() const {
  if (poisoned_) return std::unexpected(DataError(DataError::Poisoned{}));
  return {};
}

std::expected<Bytes, DataError> OpenDocument::export_guarded(const ExportMode& mode) {
  try {
    auto blob = engine_->doc.export_blob(mode);
    // An error the engine returns leaves the record usable; only a thrown exception poisons it.
    if (!blob) return std::unexpected(DataError(DataError::Operation{blob.error().display()}));
    return std::move(*blob);
  } catch (const std::exception&) {
    // As for imports: whatever the engine left half done stays behind this
    // record only, and the caller learns of it.
    poisoned_ = true;
    return std::unexpected(DataError(DataError::Corrupt{"engine panicked while exporting"}));
  }
}

Bytes OpenDocument::encoded_current_version() const { return encode_version(engine_->doc.oplog_vv()); }

void OpenDocument::refresh_persisted_version() { engine_->persisted_version = engine_->doc.oplog_vv(); }

// Emptying previous_version makes a second call do nothing. If an export moved the version from
// {A:5} to {A:8}, this restores {A:5}, and the next export carries the same changes again. The
// measured byte count is not taken back.
void OpenDocument::rollback_persisted_version() {
  if (!engine_->previous_version) return;
  engine_->persisted_version = std::move(*engine_->previous_version);
  engine_->previous_version.reset();
  if (deltas_since_snapshot_ > 0) --deltas_since_snapshot_;
}

std::expected<std::optional<DeltaExport>, DataError> OpenDocument::commit_and_export_delta() {
  if (auto usable = check_usable(); !usable) return std::unexpected(std::move(usable.error()));
  (void)engine_->doc.commit_internal(docengine::CommitOptions{}, false);
  docengine::VersionVector current = engine_->doc.oplog_vv();
  if (current == engine_->persisted_version) return std::nullopt;
  // A shallow snapshot taken into the empty document holds a state at its
  // root that no updates carry: the record is that snapshot, until the
  // stored records reach the root.
  const bool below_root = !covers(engine_->persisted_version, engine_->doc.shallow_root_version().to_vv());
  // Without a shallow root the root version is empty and any stored version covers it, so updates
  // are exported. With root {A:5} and nothing stored the snapshot is taken; once {A:5} is stored,
  // updates are enough.
  auto delta = export_guarded(below_root ? ExportMode{ExportMode::Snapshot{}}
                                         : ExportMode{ExportMode::Updates{engine_->persisted_version}});
  if (!delta) return std::unexpected(std::move(delta.error()));
  // Version and counters move only after the export succeeded, so a failed one leaves them as they
  // were. The replaced version is kept for rollback_persisted_version.
  engine_->previous_version = std::exchange(engine_->persisted_version, current);
  if (deltas_since_snapshot_ < std::numeric_limits<std::uint32_t>::max()) ++deltas_since_snapshot_;
  bytes_since_measure_ = saturating_add<std::uint64_t>(bytes_since_measure_, delta->size());
  return DeltaExport{std::move(*delta), encode_version(current)};
}

std::expected<Bytes, DataError> OpenDocument::export_full_snapshot() {
  if (auto usable = check_usable(); !usable) return std::unexpected(std::move(usable.error()));
  return export_guarded(ExportMode{ExportMode::Snapshot{}});
}

std::expected<Bytes, DataError> OpenDocument::export_compacted_snapshot() {
  if (auto usable = check_usable(); !usable) return std::unexpected(std::move(usable.error()));
  return export_guarded(ExportMode{ExportMode::ShallowSnapshot{engine_->doc.frontiers_under_lock()}});
}

std::expected<std::uint64_t, DataError> OpenDocument::measure_compacted_size() {
  auto snapshot = export_compacted_snapshot();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // The new length becomes the base of the estimate in measure_if_due, so the bytes counted on top
  // of it start again from zero.
  measured_size_ = snapshot->size();
  bytes_since_measure_ = 0;
  return measured_size_;
}

// Both exports are made each time, because the compacted size is reported even when the whole
// history is stored. A history of exactly record_limit bytes still fits.
std::expected<StoredSnapshot, DataError> OpenDocument::export_stored_snapshot(std::uint64_t record_limit) {
  auto compacted = export_compacted_snapshot();
  if (!compacted) return std::unexpected(std::move(compacted.error()));
  const std::uint64_t compacted_size = compacted->size();
  auto whole = export_full_snapshot();
  if (!whole) return std::unexpected(std::move(whole.error()));
  if (whole->size() > record_limit) return StoredSnapshot{std::move(*compacted), compacted_size};
  return StoredSnapshot{std::move(*whole), compacted_size};
}

bool OpenDocument::holds_compacted_form() const {
  return engine_->doc.with_oplog([](const docengine::OpLog& oplog) {
    const docengine::Frontiers& root = oplog.dag().shallow_root_frontiers();
    // The empty check rules out a document without a shallow root; a new one has empty frontiers
    // on both sides, which would compare as equal.
    return !root.is_empty() && root == oplog.dag().frontiers();
  });
}

std::expected<SizeMeasure, DataError> OpenDocument::measure_if_due() {
  if (auto usable = check_usable(); !usable) return std::unexpected(std::move(usable.error()));
  // A measured 700000 plus 50000 bytes since stays below 786432 and returns Fits with no length;
  // with 90000 bytes since, the sum of 790000 leads to a real measurement.
  if (saturating_add<std::uint64_t>(measured_size_, bytes_since_measure_) < kSizeWarning) return SizeMeasure{};
  auto length = measure_compacted_size();
  if (!length) return std::unexpected(std::move(length.error()));
  SizeClass size_class = SizeClass::Fits;
  // The class follows the real length, so the result can still be Fits after the estimate crossed
  // the warning. Exactly 1048576 bytes is NearCap, and one byte more is OverCap.
  if (*length > kDocumentCap) size_class = SizeClass::OverCap;
  else if (*length >= kSizeWarning) size_class = SizeClass::NearCap;
  return SizeMeasure{size_class, *length};
}

std::expected<bool, DataError> OpenDocument::import_blob(ByteView blob) {
  if (auto usable = check_usable(); !usable) return std::unexpected(std::move(usable.error()));
  // A blob whose metadata cannot be read is refused before the engine document is touched, so it
  // does not poison the record.
  if (auto meta = blob_metadata(blob); !meta) return std::unexpected(std::move(meta.error()));
  return import_read_blob(blob);
}

// Checks neither the poisoned mark nor the metadata, so callers must have done both.
std::expected<bool, DataError> OpenDocument::import_read_blob(ByteView blob) {
  std::optional<docengine::ImportOutcome> imported;
  try {
    auto outcome = engine_->doc.import(blob);
    if (!outcome) return std::unexpected(DataError(DataError::Corrupt{outcome.error().display()}));
    imported = std::move(*outcome);
  } catch (const std::exception&) {
    // Whatever the engine left half done stays behind this record only.
    poisoned_ = true;
    return std::unexpected(DataError(DataError::Corrupt{"engine panicked while importing"}));
  }
  return imported->pending.has_value() && !imported->pending->empty();
}

std::expected<ImportOutcome, DataError> OpenDocument::import_remote_blob(ByteView blob) {
  if (auto usable = check_usable(); !usable) return std::unexpected(std::move(usable.error()));
  auto meta = blob_metadata(blob);
  if (!meta) return std::unexpected(std::move(meta.error()));
  const docengine::VersionVector current = engine_->doc.oplog_vv();
  // Tested before the shallow root rules, so an old blob that brings nothing new does not lead to
  // a request for a snapshot.
  if (covers(current, meta->end_vv)) return ImportOutcome::AlreadyKnown;
  const auto shallow_root = engine_->doc.shallow_root_version();
  if (!shallow_root.empty()) {
    if (meta->mode == docengine::BlobMode::Updates) {
      // Updates that start at or below the root may build on history dropped here. With root
      // {A:5}, updates from {A:5} or {A:3} ask for a snapshot, while those from {A:7} go on to the
      // import.
      if (covers(shallow_root.to_vv(), meta->start_vv)) return ImportOutcome::NeedsSnapshot;
    } else if (!covers(meta->end_vv, current)) {
      return ImportOutcome::NeedsSnapshot;
    }
  }
  // The metadata is read once per arrival: reading it decodes the blob.
  auto pending = import_read_blob(blob);
  if (!pending) return std::unexpected(std::move(pending.error()));
  return *pending ? ImportOutcome::Parked : ImportOutcome::Applied;
}

std::expected<CatchUp, DataError> OpenDocument::catch_up_export(ByteView peer_version) {
  if (auto usable = check_usable(); !usable) return std::unexpected(std::move(usable.error()));
  auto peer = decode_version(peer_version);
  if (!peer) return std::unexpected(std::move(peer.error()));
  // A peer that is level or ahead gets the default CatchUp, which is UpToDate with no bytes.
  if (covers(*peer, engine_->doc.oplog_vv())) return CatchUp{};
  const auto shallow_root = engine_->doc.shallow_root_version();
  // The changes such a peer lacks start below the root and are no longer held: with root {A:5}, a
  // peer at {A:3} cannot be served by updates.
  if (!shallow_root.empty() && !covers(*peer, shallow_root.to_vv())) return CatchUp{CatchUp::Kind::NeedsSnapshot, {}};
  auto changes = export_guarded(ExportMode{ExportMode::Updates{std::move(*peer)}});
  if (!changes) return std::unexpected(std::move(changes.error()));
  return CatchUp{CatchUp::Kind::Changes, std::move(*changes)};
}

std::expected<std::optional<ChangesApart>, DataError> OpenDocument::changes_apart_from(ByteView floor) {
  if (auto usable = check_usable(); !usable) return std::unexpected(std::move(usable.error()));
  auto removed = decode_version(floor);
  if (!removed) return std::unexpected(std::move(removed.error()));
  // A pending edit is judged with the rest.
  (void)engine_->doc.commit_internal(docengine::CommitOptions{}, false);
  const docengine::VersionVector current = engine_->doc.oplog_vv();
  if (!straddles(*removed, current)) return std::nullopt;
  const auto shallow_root = engine_->doc.shallow_root_version();
  // Changes since the floor can be exported only if the history back to the floor is still here.
  if (!shallow_root.empty() && !covers(*removed, shallow_root.to_vv())) return std::nullopt;
  auto beyond = export_guarded(ExportMode{ExportMode::Updates{std::move(*removed)}});
  if (!beyond) return std::unexpected(std::move(beyond.error()));
  // Taken alone, a change that builds on removed content waits for it.
  OpenDocument apart;
  auto waiting = apart.import_blob(*beyond);
  if (!waiting) return std::unexpected(std::move(waiting.error()));
  if (*waiting) return std::nullopt;
  // Marks the imported changes as stored, so the next delta export of the new document holds later
  // edits only. The caller has to store the changes themselves.
  apart.refresh_persisted_version();
  return ChangesApart{std::move(apart), beyond->size()};
}

}  // namespace velkor::datastore
