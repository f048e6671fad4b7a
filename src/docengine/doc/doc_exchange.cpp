// Exporting a document's changes as an updates blob.
#include "docengine/change_store/change_store.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/export_step.h"
#include "docengine/doc/sorv_doc.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

// Expects one of the two update modes. Any other makes std::get throw std::bad_variant_access, so
// export_blob sends the other modes elsewhere first.
void write_updates(const OpLog& oplog, const ExportMode& mode, Bytes& out) {
  if (const auto* updates = std::get_if<ExportMode::Updates>(&mode.mode)) {
    write_updates_since_body(oplog.change_store(), updates->from, oplog.dag().vv(),
                             oplog.dag().shallow_root_vv().to_vv(), out);
    return;
  }
  write_updates_in_range_body(oplog.change_store(), std::get<ExportMode::UpdatesInRange>(mode.mode).spans, out);
}

}  // namespace

// Commits pending edits first, so that the blob includes them, then encodes, lets go of the
// transaction slot and renews the transaction. Each way out after the commit keeps that order of
// release and renewal.
std::expected<Bytes, SorvEncodeError> SorvDoc::export_blob(const ExportMode& mode) const {
  CommitOptions options;
  // The next transaction is opened by the renewal calls below, after encoding, and so not by the
  // commit itself.
  options.renew_after_commit = false;
  CommitOutcome committed = commit_internal(std::move(options), true);
  std::expected<Bytes, SorvEncodeError> result;
  try {
    if (!std::holds_alternative<ExportMode::Updates>(mode.mode) &&
        !std::holds_alternative<ExportMode::UpdatesInRange>(mode.mode)) {
      result = encode_snapshot_mode(mode);
      committed.slot.reset();
      renew_txn_if_auto_commit(std::move(committed.options));
      return result;
    }
    // Taken after the commit and scoped to the try block, so this lock is gone before the slot is
    // reset and the transaction renewed, on success and on a throw alike.
    auto oplog = block_->oplog.lock();
    result = run_export_step(*block_, [&]() -> std::expected<Bytes, SorvEncodeError> {
      auto blob =
          write_export_blob(static_cast<std::uint8_t>(EncodeMode::FastUpdates), kBlobHeaderLen, [&](Bytes& out) {
            write_updates(**oplog, mode, out);
            return std::expected<void, SorvError>();
          });
      if (!blob) return std::unexpected(SorvEncodeError::from_error(blob.error()));
      return std::move(*blob);
    });
  } catch (...) {
    // A throw must not leave an auto-commit document without its next transaction, so the normal
    // ending is repeated before the exception goes on to the caller.
    committed.slot.reset();
    renew_txn_if_auto_commit(std::move(committed.options));
    throw;
  }
  committed.slot.reset();
  renew_txn_if_auto_commit(std::move(committed.options));
  return result;
}

}  // namespace velkor::docengine
