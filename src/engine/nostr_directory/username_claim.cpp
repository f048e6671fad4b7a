// The local username claim in the Nostr directory: the username the host
// configured is claimed with a signed discovery record while discovery is
// on; a claim no longer wanted is withdrawn by retractions that are handed
// out again until a relay confirms one (at most 8 are owed). A pass runs
// at most once a minute; failed publications are spaced by the shared
// backoff; the claim and the owed retractions survive a restart.
#include <algorithm>

#include "core/peer_address.h"
#include "core/username.h"
#include "engine/mls/mls_state.h"
#include "engine/nostr_directory/directory_state.h"
#include "engine/nostr_directory/publication_backoff.h"
#include "engine/storage/engine_storage.h"
#include "engine/storage/nostr_records.h"
#include "engine/nostr_directory/discovery_log_target.h"
#include "engine/velkor.h"
#include "mls/discovery_record.h"
#include "mls/manager/mls_manager.h"
#include "platform/codec/hex.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "transport/nostr/nostr_keys.h"
#include "transport/nostr_link/nostr_transport.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::size_t kMaxOwedRetractions = 8;

// Without a tag a name cannot be matched to what the link reports. The callers therefore treat it
// as having no backoff and drop it from the owed retractions.
std::optional<std::string> discovery_tag(std::string_view username) {
  auto tag = transport::nostr::discovery_tag_for_username(username);
  if (!tag) return std::nullopt;
  return std::move(*tag);
}

}  // namespace

// The claim state is written as one value under one key, replacing the previous one, so callers
// finish their changes to it before calling this.
void Velkor::persist_discovery_claim() {
  if (!has_protocol_state_storage()) return;
  const std::string value = persisted_discovery_claim_json(storage_->discovery_claim);
  if (auto stored = store_protocol_state(kClaimCategory, "current", as_bytes(value)); !stored) {
    log::warn(kDiscoveryLogTarget, "Failed to persist the Nostr discovery claim",
              {log::field("error", stored.error().display())});
  }
}

// Tells the caller whether the list changed; saving the change is left to the caller.
bool Velkor::forget_owed_retraction(std::string_view username) {
  return std::erase(storage_->discovery_claim.retracting, username) > 0;
}

// Looked up by tag because the link reports failures by tag. An attempt due exactly now is no
// longer held back.
bool Velkor::discovery_backoff_active(std::string_view username, platform::time::Instant now) const {
  const std::optional<std::string> tag = discovery_tag(username);
  if (!tag) return false;
  const auto entry = directory_->claim_backoff.find(*tag);
  return entry != directory_->claim_backoff.end() && entry->second.next_attempt > now;
}

std::expected<std::string, ProtocolError> Velkor::signed_discovery_record(const std::string& username,
                                                                          const transport::NostrTransport& link) {
  auto address = core::parse_address(local_user_id_);
  if (!address) return std::unexpected(ProtocolError::internal("Local address is not canonical: " + address.error().display()));
  auto author = platform::codec::hex_decode(link.public_key_hex());
  if (!author) return std::unexpected(ProtocolError::internal("Nostr public key is not hex: " + author.error().display()));
  if (!mls_->manager) return std::unexpected(ProtocolError::mls_not_initialized());
  // The guard is held until the function returns, so the public key put in the record and the
  // signature come from the manager under one lock.
  auto guard = mls_->manager->read();
  if (!guard) return std::unexpected(ProtocolError::internal("MLS lock poisoned"));
  auto identity = (**guard)->identity_public_key();
  if (!identity) return std::unexpected(ProtocolError::internal("Failed to get identity public key: " + identity.error().display()));
  mls::DiscoveryRecordV1 record;
  record.username = username;
  record.address = *address;
  record.pubkey = std::move(*identity);
  record.nostr_author = std::move(*author);
  record.issued_at_ms = clock_->now_unix_millis_u64();
  // The payload is computed once the other fields are filled in and before the signature is set; a
  // field changed after this point would not match what was signed.
  auto payload = mls::discovery_signing_payload(record);
  if (!payload) return std::unexpected(ProtocolError::internal("Failed to sign the discovery record: " + payload.error().display()));
  auto signature = (**guard)->sign_data(*payload);
  if (!signature) {
    return std::unexpected(ProtocolError::internal("Failed to sign the discovery record: " + signature.error().display()));
  }
  record.sig = Bytes(signature->begin(), signature->end());
  return record.serialize();
}

// The order of steps matters: the link's reports are settled first, then the wanted name is worked
// out, a claim that differs from it becomes an owed retraction, retractions are handed out, stale
// backoff is dropped, and the wanted name is published last. A change of name is thus handled in
// one pass.
void Velkor::maintain_username_claim() {
  if (!directory_pass_due(directory_->last_claim_pass, clock_->now_monotonic())) return;
  // Stamped before the link is looked at, so a pass without a link counts too and a link that
  // appears just afterwards waits for the next one.
  directory_->last_claim_pass = clock_->now_monotonic();
  const platform::time::Instant now = clock_->now_monotonic();
  DiscoveryClaim& state = storage_->discovery_claim;
  const std::shared_ptr<transport::NostrTransport> link = transports_->nostr_link();

  if (link) {
    const std::vector<std::string> landed = link->take_confirmed_discovery_tags();
    if (!landed.empty() && !state.retracting.empty()) {
      const std::size_t before = state.retracting.size();
      std::erase_if(state.retracting, [&](const std::string& username) {
        const std::optional<std::string> tag = discovery_tag(username);
        // A name without a tag could never be confirmed and would otherwise stay owed for good.
        return !tag || std::ranges::find(landed, *tag) != landed.end();
      });
      if (state.retracting.size() != before) {
        log::debug(kDiscoveryLogTarget, "A username retraction reached a relay; no longer owed");
        persist_discovery_claim();
      }
    }
    for (const std::string& tag : link->take_failed_discovery_tags()) {
      // Clearing the flag lets the end of this function publish the claim again. After the first
      // failure of a streak there is no delay, so that can happen in this same pass; after the
      // second it waits 60 s.
      if (state.claim && discovery_tag(*state.claim) == tag) state.published = false;
      // A failed claim and a failed retraction of the same name share this entry, since both are
      // reported under the name's tag.
      auto [entry, created] = directory_->claim_backoff.try_emplace(tag, PublicationBackoff{now, now, 0});
      record_publication_failure(entry->second, now);
    }
  }

  // Stays empty when there is no link, when discovery is off or when the configured id is not a
  // usable name. The next step then treats any standing claim as unwanted.
  std::optional<std::string> desired;
  if (link && link->is_username_discovery_enabled()) {
    if (auto normalized = core::normalize_username(directory_->configured_user_id)) {
      desired = std::move(*normalized);
    } else {
      log::debug(kDiscoveryLogTarget, "Profile is not a claimable username; discovery claim not published",
                 {log::field("error", normalized.error().display())});
    }
  }

  // With "alice" claimed and "bob" wanted, "alice" moves to the owed retractions and the claim is
  // cleared, so that "bob" counts as a new claim below.
  if (state.claim && state.claim != desired) {
    if (std::ranges::find(state.retracting, *state.claim) == state.retracting.end()) {
      if (state.retracting.size() >= kMaxOwedRetractions) {
        // New names are appended, so the front is the oldest. With 8 owed, a ninth pushes out the
        // first and the list stays at 8.
        state.retracting.erase(state.retracting.begin());
        log::warn(kDiscoveryLogTarget,
                  "Too many un-landed username retractions; giving up on the oldest. Its claim may stand until its "
                  "key packages expire",
                  {log::field("cap", std::uint64_t{kMaxOwedRetractions})});
      }
      state.retracting.push_back(*state.claim);
    }
    state.claim.reset();
    state.published = false;
    // Saved before the retraction is handed out, so a restart in between still finds it owed.
    persist_discovery_claim();
  }

  if (!state.retracting.empty()) {
    if (!link) {
      log::debug(kDiscoveryLogTarget, "No Nostr transport; username retractions stay owed");
    } else {
      const std::string tombstone = mls::DiscoveryTombstoneV1{}.serialize();
      for (const std::string& username : state.retracting) {
        // A name wanted again is skipped, as a retraction would work against the claim about to be
        // published; it leaves the list once that claim is handed over.
        if (username == desired || discovery_backoff_active(username, now)) continue;
        transports_->publish_discovery_retraction(username, tombstone);
      }
    }
  }

  if (!directory_->claim_backoff.empty()) {
    // Collects the tags that still matter: owed retractions, the wanted name and the current
    // claim. This runs after the claim was moved above, so the backoff of a name just withdrawn is
    // kept for its retraction.
    std::set<std::string, std::less<>> kept;
    for (const std::string& username : state.retracting) {
      if (auto tag = discovery_tag(username)) kept.insert(*tag);
    }
    for (const auto& name : {desired, state.claim}) {
      if (!name) continue;
      if (auto tag = discovery_tag(*name)) kept.insert(*tag);
    }
    std::erase_if(directory_->claim_backoff, [&](const auto& entry) { return !kept.contains(entry.first); });
  }

  // A wanted name is set only when there is a link, so the code below this check may dereference
  // the link without testing it again.
  if (!desired) return;
  if ((state.claim == desired && state.published) || discovery_backoff_active(*desired, now)) return;
  // The claim state is left as it is, so a later pass tries again once the manager, the address
  // and the link's key are there.
  if (!mls_->manager || !mls_->address_known || link->public_key_hex().empty()) {
    log::debug(kDiscoveryLogTarget, "Identity not ready yet; discovery claim deferred to a later tick");
    return;
  }
  auto record = signed_discovery_record(*desired, *link);
  if (!record) {
    log::warn(kDiscoveryLogTarget, "Failed to publish the Nostr username discovery claim",
              {log::field("error", record.error().display())});
    return;
  }
  transports_->publish_discovery_claim(*desired, std::move(*record));
  // Set on the hand-over to the transport; a failure reported later clears it again.
  state.published = true;
  // Called on its own line because inside the condition below a new claim would short-circuit it
  // and leave the name owed a retraction.
  const bool forgot = forget_owed_retraction(*desired);
  const bool claimed = state.claim != desired;
  if (claimed) state.claim = desired;
  // Publishing the same claim again with nothing owed for it changes neither field, so there is
  // nothing to save.
  if (claimed || forgot) persist_discovery_claim();
}

}  // namespace velkor::engine
