// Username resolution over the Nostr directory: a looked-up name waits at
// the Nostr link until the host takes its query, the records the host
// feeds back are verified and gathered per author, and every look-up is
// answered by exactly one "protocol.username.resolved" event: when the
// host completes the query, after 30 s, or when the engine stops.
#include <limits>

#include "core/username.h"
#include "engine/nostr_directory/directory_state.h"
#include "engine/nostr_directory/discovery_log_target.h"
#include "engine/velkor.h"
#include "platform/base/arith.h"
#include "platform/codec/base64.h"
#include "platform/codec/hex.h"
#include "platform/log/log.h"
#include "transport/nostr_link/nostr_transport.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// Lookups move through two tables of the directory state: a requested entry keyed by normalized
// name, then an open resolution keyed by query id. resolve_username adds the first,
// on_discovery_query_minted trades it for the second, and on_discovery_record fills that one with
// claims. finish_username_resolution and answer_waiting_username_lookup each take an entry out and
// emit its event, so an entry's removal and its answer belong together. Expiry and stop drain both
// tables through these two. Ages are measured on the monotonic clock, and an entry exactly at the
// limit is not yet overdue.
bool older_than_timeout(platform::time::Instant now, platform::time::Instant since) {
  return now.nanos_since(since) > kUsernameLookupTimeoutNanos;
}

ProtocolEvent resolved_event(std::string username, protocol::event_member::ClaimList claims, std::uint32_t rejected,
                             std::uint32_t truncated) {
  return ProtocolEvent::UsernameResolved{
      .username = std::move(username), .claims = std::move(claims), .rejected = rejected, .truncated = truncated};
}

}  // namespace

// Returns true when a new lookup was queued and false when one for the same name is already
// pending, in which case that lookup's event serves both callers. An error means that no entry was
// added and no event will follow from this call.
std::expected<bool, ProtocolError> Velkor::resolve_username(std::string_view username) {
  auto normalized = core::normalize_username(username);
  if (!normalized) {
    return std::unexpected(ProtocolError::invalid_argument("Not a resolvable username: " + normalized.error().display()));
  }
  const std::shared_ptr<transport::NostrTransport> link = transports_->nostr_link();
  if (!link || !link->is_username_discovery_enabled()) {
    return std::unexpected(ProtocolError::invalid_config(
        "Username discovery is disabled; enable nostr_username_discovery_enabled (which also requires "
        "nostr_cold_contact_enabled)"));
  }
  {
    // The guard lives only in this block, so the directory tables and the transport link are used
    // below without holding the shared state.
    auto state = lock_shared_state();
    if (!state) return std::unexpected(std::move(state.error()));
    if ((*state)->run_state != LifecycleState::Running) return std::unexpected(ProtocolError::not_started());
  }
  // Both stages have to be checked. Waiting names are the keys of their table, but open
  // resolutions are keyed by query id and need a scan by name. Spellings that normalize alike
  // count as one lookup.
  if (directory_->requested_lookups.contains(*normalized)) return false;
  for (const auto& [query_id, resolution] : directory_->resolutions) {
    if (resolution.username == *normalized) return false;
  }
  // The waiting entry is added only after the link has queued the query; a refusal therefore
  // leaves nothing behind that would later time out and emit an event for a call that had already
  // failed.
  switch (static_cast<transport::UsernameQueryAnswer>(transports_->request_username_lookup(*normalized))) {
    case transport::UsernameQueryAnswer::Queued:
      directory_->requested_lookups.try_emplace(*normalized, clock_->now_monotonic());
      return true;
    case transport::UsernameQueryAnswer::AlreadyQueued:
      return false;
    case transport::UsernameQueryAnswer::DiscoveryDisabled:
      return std::unexpected(ProtocolError::invalid_config("Username discovery is disabled"));
    case transport::UsernameQueryAnswer::QueueFull:
      break;
  }
  return std::unexpected(ProtocolError::invalid_state("Too many username lookups in flight; retry shortly"));
}

// Moves a lookup from waiting to open. The username must be the normalized text that
// resolve_username handed to the link, because it is matched exactly against the table's keys.
void Velkor::on_discovery_query_minted(std::string_view query_id, std::string_view username) {
  const auto requested = directory_->requested_lookups.find(username);
  // A name no longer waiting has had its event, through expiry or stop. Opening a resolution for
  // it would produce a second one.
  if (requested == directory_->requested_lookups.end()) {
    log::debug(kDiscoveryLogTarget, "Discovery query minted for an already-answered request; not accumulating");
    return;
  }
  directory_->requested_lookups.erase(requested);
  auto& resolutions = directory_->resolutions;
  // At the ceiling the resolution that started first is finished early, so its caller still gets
  // the claims gathered so far and the table does not grow past the limit.
  if (resolutions.size() >= kMaxOpenResolutions) {
    auto oldest = resolutions.begin();
    for (auto it = resolutions.begin(); it != resolutions.end(); ++it) {
      if (it->second.started_at < oldest->second.started_at) oldest = it;
    }
    // Finishing erases the entry that owns this key, so the id is passed as a copy.
    finish_username_resolution(std::string(oldest->first));
  }
  // emplace leaves an existing key untouched. Without this flush the new lookup would get no
  // resolution of its own, and its records would be checked against the displaced username.
  if (resolutions.contains(query_id)) {
    log::warn(kDiscoveryLogTarget, "Discovery query id collision; flushing the resolution it displaces",
              {log::field("query_id", query_id)});
    finish_username_resolution(query_id);
  }
  // The clock starts afresh here, so time spent waiting at the link does not count: a lookup
  // requested at 0 s and minted at 20 s becomes overdue after 50 s, not 30 s.
  resolutions.emplace(std::string(query_id),
                      UsernameResolution{.username = std::string(username),
                                         .started_at = clock_->now_monotonic(),
                                         .claims = {},
                                         .retracted_authors = {},
                                         .rejected = 0,
                                         .truncated = 0});
}

// Keeps at most one claim per author, the one with the latest signed time. A record that cannot be
// parsed is dropped without being counted; one that parses but fails the author, verification or
// time checks raises rejected, and one turned away by the ceiling raises truncated.
void Velkor::on_discovery_record(std::string_view query_id, std::string_view author, ByteView content) {
  const auto found = directory_->resolutions.find(query_id);
  if (found == directory_->resolutions.end()) {
    log::debug(kDiscoveryLogTarget, "Discovery record for an unknown resolution", {log::field("query_id", query_id)});
    return;
  }
  UsernameResolution& resolution = found->second;
  auto document = mls::parse_discovery_document(as_text(content));
  if (!document) {
    log::debug(kDiscoveryLogTarget, "Undecodable discovery record", {log::field("error", document.error().display())});
    return;
  }
  // A retraction wins whatever the arrival order: it removes a claim already held, and the
  // remembered author keeps a record that arrives later from restoring it. That holds for this
  // resolution only.
  if (std::holds_alternative<mls::DiscoveryRetracted>(*document)) {
    if (const auto claim = resolution.claims.find(author); claim != resolution.claims.end()) {
      resolution.claims.erase(claim);
    }
    resolution.retracted_authors.emplace(author);
    return;
  }
  mls::DiscoveryRecordV1& record = std::get<mls::DiscoveryRecordV1>(*document);
  if (resolution.retracted_authors.contains(author)) {
    log::debug(kDiscoveryLogTarget, "Discovery record from an author that has retracted; ignoring");
    return;
  }
  // Verification needs the author as bytes, while the claim and retraction tables stay keyed by
  // the hex text as received.
  const auto author_bytes = platform::codec::hex_decode(author);
  if (!author_bytes) {
    resolution.rejected = saturating_add(resolution.rejected, std::uint32_t{1});
    return;
  }
  if (auto verified = mls::verify_discovery_record(record, resolution.username, *author_bytes); !verified) {
    log::debug(kDiscoveryLogTarget, "Discovery record refused", {log::field("reason", verified.error().display())});
    resolution.rejected = saturating_add(resolution.rejected, std::uint32_t{1});
    return;
  }
  // The event reports signed times: one past that range is no time at all.
  if (record.issued_at_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    resolution.rejected = saturating_add(resolution.rejected, std::uint32_t{1});
    return;
  }
  const auto held = resolution.claims.find(author);
  // The ceiling applies to new authors only. One who already holds a claim can still replace it
  // when the table is full, and a retraction frees a place.
  if (held == resolution.claims.end() && resolution.claims.size() >= kMaxClaimsPerResolution) {
    log::debug(kDiscoveryLogTarget, "Username resolution at its claim ceiling; ignoring the rest",
               {log::field("cap", std::uint64_t{kMaxClaimsPerResolution})});
    resolution.truncated = saturating_add(resolution.truncated, std::uint32_t{1});
    return;
  }
  if (held != resolution.claims.end()) {
    // Relays may deliver records in any order, so the signed time decides. With 500 held, an
    // incoming 400 or 500 is ignored and 501 replaces it; on a tie the first to arrive stays.
    if (held->second.issued_at_ms >= record.issued_at_ms) return;
    held->second = std::move(record);
    return;
  }
  resolution.claims.emplace(std::string(author), std::move(record));
}

// Closes one resolution and emits its event. An unknown or already finished id does nothing, so a
// late completion after a timeout raises no second event.
void Velkor::finish_username_resolution(std::string_view query_id) {
  const auto found = directory_->resolutions.find(query_id);
  if (found == directory_->resolutions.end()) return;
  // The resolution is moved out and its entry erased before the event is emitted, so the table no
  // longer lists the lookup when the event goes out.
  UsernameResolution resolution = std::move(found->second);
  directory_->resolutions.erase(found);
  protocol::event_member::ClaimList claims;
  for (const auto& [author, record] : resolution.claims) {
    // The cast to a signed time cannot overflow, because on_discovery_record refuses times above
    // the int64 maximum before storing a claim.
    claims.push_back(protocol::ResolvedClaim{.address = core::encode_address(record.address),
                                             .public_key = platform::codec::base64_standard(record.pubkey),
                                             .issued_at_ms = static_cast<std::int64_t>(record.issued_at_ms)});
  }
  emit_event(resolved_event(std::move(resolution.username), std::move(claims), resolution.rejected,
                            resolution.truncated));
}

// Answers a lookup still without a query id, with no claims and zero counts. The name must not be
// a reference to the table's own key: the erase would destroy it, and it is still read afterwards.
// Both callers pass strings from their own lists.
void Velkor::answer_waiting_username_lookup(const std::string& username) {
  directory_->requested_lookups.erase(username);
  // Takes the query off the link's queue as well. Should it be minted all the same,
  // on_discovery_query_minted finds no waiting entry and ignores it.
  if (const auto link = transports_->nostr_link()) (void)link->remove_queued_username_query(username);
  emit_event(resolved_event(username, {}, 0, 0));
}

// Runs in two passes per table: overdue keys are first copied out, then answered, since answering
// erases from the table and would invalidate the iterator of a loop still walking it. One reading
// of the clock judges both tables.
void Velkor::expire_username_lookups() {
  const platform::time::Instant now = clock_->now_monotonic();
  std::vector<std::string> overdue;
  for (const auto& [query_id, resolution] : directory_->resolutions) {
    if (older_than_timeout(now, resolution.started_at)) overdue.push_back(query_id);
  }
  for (const std::string& query_id : overdue) {
    log::debug(kDiscoveryLogTarget, "Username resolution timed out; emitting what it has",
               {log::field("query_id", query_id)});
    finish_username_resolution(query_id);
  }
  std::vector<std::string> waited;
  for (const auto& [username, requested_at] : directory_->requested_lookups) {
    if (older_than_timeout(now, requested_at)) waited.push_back(username);
  }
  for (const std::string& username : waited) {
    log::debug(kDiscoveryLogTarget, "Username lookup never reached a relay; emitting an empty answer");
    answer_waiting_username_lookup(username);
  }
}

// Drains both tables regardless of age, with the same copy-then-answer passes as
// expire_username_lookups. Open resolutions report the claims they hold; waiting names get an
// empty answer.
void Velkor::answer_username_lookups_on_stop() {
  std::vector<std::string> open;
  for (const auto& [query_id, resolution] : directory_->resolutions) open.push_back(query_id);
  for (const std::string& query_id : open) {
    log::debug(kDiscoveryLogTarget, "Protocol stopping; emitting what this resolution has",
               {log::field("query_id", query_id)});
    finish_username_resolution(query_id);
  }
  std::vector<std::string> waiting;
  for (const auto& [username, requested_at] : directory_->requested_lookups) waiting.push_back(username);
  for (const std::string& username : waiting) {
    log::debug(kDiscoveryLogTarget, "Protocol stopping; answering a lookup that never reached a relay");
    answer_waiting_username_lookup(username);
  }
}

}  // namespace velkor::engine
