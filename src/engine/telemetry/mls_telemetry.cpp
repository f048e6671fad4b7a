// The MLS telemetry records the session code reports: pseudonymous keys,
// identifiers pseudonymised per the dispatch, repeats of failures and
// missing sessions thinned out per key, then the dispatch's sink.
#include "engine/telemetry/telemetry_state.h"
#include "engine/velkor.h"

namespace velkor::engine {

using protocol::MlsContext;
using protocol::MlsRecord;
using protocol::MlsRecordKind;

namespace {

// The repeat filter's key of a record, for the two kinds that repeat.
std::optional<std::string> dedup_key(const MlsRecord& record) {
  // Records without a peer share the key part "none", and so one allowance.
  const std::string_view peer = record.peer ? std::string_view(*record.peer) : std::string_view("none");
  if (record.kind == MlsRecordKind::DecryptionFailed) {
    return "decryption_failed:" + std::string(peer) + ":" + std::string(variant_name(record.failure_kind));
  }
  if (record.kind == MlsRecordKind::SessionMissing) return "session_missing:" + std::string(peer);
  return std::nullopt;
}

}  // namespace

// Builds the fields common to all kinds; callers add the kind's own fields before emitting.
// Without a dispatch the identifiers stay as given, but emit_mls_telemetry then drops the record
// before any sink sees it.
MlsRecord Velkor::make_mls_record(MlsRecordKind kind, MlsContext context, std::optional<std::string_view> peer,
                                  std::optional<std::string_view> group) const {
  const protocol::TelemetryDispatch* dispatch = telemetry_->dispatch.get();
  MlsRecord record;
  record.kind = kind;
  record.context = context;
  record.ts_ms = clock_->now_unix_millis();
  // Derived from the identifiers as passed in, before they are pseudonymised below. Without a
  // dispatch the engine's own secret serves as the salt.
  record.key = protocol::mls_telemetry_key(peer, group, dispatch ? dispatch->pseudonyms.salt : scrub_secret_.bytes);
  if (peer) record.peer = std::string(*peer);
  if (group) record.group = std::string(*group);
  if (dispatch) {
    if (record.peer) protocol::pseudonymize_in_place(*record.peer, dispatch->pseudonyms);
    if (record.group) protocol::pseudonymize_in_place(*record.group, dispatch->pseudonyms);
  }
  return record;
}

// The checks run in order: verbosity, repeat filter, enabled flag. The local shared pointer keeps
// the dispatch alive until the sink call returns.
void Velkor::emit_mls_telemetry(MlsRecord record) {
  const std::shared_ptr<const protocol::TelemetryDispatch> dispatch = telemetry_->dispatch;
  if (dispatch && dispatch->settings.mls_verbosity == 0) return;
  // The filter also counts while no dispatch is installed or it is disabled, so records dropped
  // further down still use up their key's allowance.
  if (!dispatch || !dispatch->settings.disable_mls_dedup) {
    if (auto key = dedup_key(record); key && !telemetry_->dedup.admit(*key, clock_->now_unix_millis())) return;
  }
  if (!dispatch || !dispatch->is_enabled()) return;
  dispatch->call_sink(protocol::TelemetryRecord{std::move(record)});
}

void Velkor::emit_mls_initialized() {
  emit_mls_telemetry(make_mls_record(MlsRecordKind::Initialized, MlsContext::Initialize, std::nullopt, std::nullopt));
}

void Velkor::emit_mls_telemetry_encrypt(std::string_view peer) {
  emit_mls_telemetry(make_mls_record(MlsRecordKind::EncryptionUsed, MlsContext::Send, peer, std::nullopt));
}

// The repeat key holds only the peer, so missing sessions of one peer share an allowance whatever
// their group or pairing flag.
void Velkor::emit_mls_telemetry_kind3(std::string_view peer, std::optional<std::string_view> group, bool no_pairing) {
  MlsRecord record = make_mls_record(MlsRecordKind::SessionMissing, MlsContext::SessionLookup, peer, group);
  record.no_pairing = no_pairing;
  emit_mls_telemetry(std::move(record));
}

void Velkor::emit_mls_telemetry_kind4(std::string_view peer, std::string_view group) {
  emit_mls_telemetry(make_mls_record(MlsRecordKind::SessionEstablishing, MlsContext::Welcome, peer, group));
}

void Velkor::emit_mls_telemetry_session(std::string_view peer, std::string_view group, MlsContext context) {
  emit_mls_telemetry(make_mls_record(MlsRecordKind::SessionReady, context, peer, group));
}

// The failure kind arrives as a plain number and is checked before the cast; a value above Unknown
// becomes Unknown. Set before emitting, because the repeat key includes it: ten failures of one
// kind do not silence another kind from the same peer.
void Velkor::emit_mls_decrypt_failure(std::string_view peer, std::string_view group, std::uint8_t kind) {
  MlsRecord record = make_mls_record(MlsRecordKind::DecryptionFailed, MlsContext::Receive, peer, group);
  record.failure_kind = kind <= static_cast<std::uint8_t>(protocol::MlsDecryptFailure::Unknown)
                            ? static_cast<protocol::MlsDecryptFailure>(kind)
                            : protocol::MlsDecryptFailure::Unknown;
  emit_mls_telemetry(std::move(record));
}

}  // namespace velkor::engine
