// The Nostr link's look-ups: key-package and username look-ups queued,
// minted into relay requests for the host, the events the host returns
// checked and opened into resolution records, and the standing
// subscription request.
#include <array>
#include <limits>

#include "platform/base/arith.h"
#include "platform/codec/base64.h"
#include "platform/codec/hex.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "transport/nostr/nip44.h"
#include "transport/nostr/nostr_event.h"
#include "transport/nostr/nostr_event_builders.h"
#include "transport/nostr/nostr_random.h"
#include "transport/nostr_link/nostr_link_error.h"
#include "transport/nostr_link/nostr_log_target.h"
#include "transport/nostr_link/nostr_transport.h"

namespace velkor::transport {

namespace json = platform::json;
namespace log = platform::log;
using core::lock_or_recover;

namespace {

constexpr std::uint64_t kKeyPackageQueryLimit = 5;
constexpr std::uint64_t kUsernameQueryLimit = 16;
constexpr std::uint64_t kSubscriptionLimit = 500;
// Taken off the watermark when subscribing, so events stamped up to 65 minutes before the newest
// one seen are asked for again.
constexpr std::int64_t kWatermarkOverlapSecs = 3900;
// How far back a subscription reaches while there is no watermark: one day.
constexpr std::int64_t kFirstRunWindowSecs = 86400;

// ["REQ", id, {"#p":[tag],"kinds":[…],"limit":n[,"since":s]}]: keys in byte order.
std::string relay_request(std::string_view id, std::string_view tag, std::initializer_list<std::uint64_t> kinds,
                          std::uint64_t limit, std::optional<std::int64_t> since) {
  json::Writer writer;
  writer.begin_array().string("REQ").string(id).begin_object();
  writer.key("#p").begin_array().string(tag).end_array();
  writer.key("kinds").begin_array();
  for (const std::uint64_t kind : kinds) writer.u64(kind);
  writer.end_array();
  writer.key("limit").u64(limit);
  // Look-ups leave this out, so records of any age match; only the standing subscription sets a
  // start time.
  if (since) writer.key("since").i64(*since);
  writer.end_object().end_array();
  return writer.take();
}

}  // namespace

// True only when the address was newly queued. False covers cold contact being off, a malformed
// address, one asked for too recently, one already waiting and a full queue.
bool NostrTransport::request_key_package_lookup(std::string_view recipient_address) {
  if (!is_cold_contact_enabled()) return false;
  const auto address = core::parse_address(recipient_address);
  if (!address) return false;
  const platform::time::Instant now = clock_->now_monotonic();
  {
    auto times = lock_or_recover(key_package_lookup_times_);
    // Elapsed time is cut to whole seconds before it is compared, so a repeat is allowed once the
    // full spacing has passed.
    if (const auto it = times->find(recipient_address);
        it != times->end() && now.nanos_since(it->second) / 1'000'000'000 < kNostrLookupSpacingSecs) {
      return false;
    }
  }
  {
    auto lookups = lock_or_recover(key_package_lookups_);
    if (std::ranges::find(*lookups, *address) != lookups->end()) return false;
    if (lookups->size() >= kNostrLookupQueueCapacity) return false;
    lookups->push_back(*address);
  }
  // Recorded only after the address was queued, so a refused request does not start a new waiting
  // period. The two locks are taken one after the other, not together.
  auto times = lock_or_recover(key_package_lookup_times_);
  // At capacity the whole table is emptied, which bounds its memory. The cost is that the spacing
  // is forgotten for the other addresses as well, and they may be asked for again early.
  if (times->size() >= kNostrLookupTimesCapacity) times->clear();
  times->insert_or_assign(std::string(recipient_address), now);
  return true;
}

// Each refusal has its own answer, so the caller can tell a disabled feature from a name already
// waiting or a full queue.
UsernameQueryAnswer NostrTransport::request_username_query(std::string_view username) {
  if (!is_username_discovery_enabled()) return UsernameQueryAnswer::DiscoveryDisabled;
  {
    auto queries = lock_or_recover(username_queries_);
    if (std::ranges::find(*queries, username) != queries->end()) return UsernameQueryAnswer::AlreadyQueued;
    if (queries->size() >= kNostrLookupQueueCapacity) return UsernameQueryAnswer::QueueFull;
    queries->emplace_back(username);
  }
  notify_messages_available();
  return UsernameQueryAnswer::Queued;
}

// Works only while the name is still queued. Once get_next_query has taken it, the query lives in
// pending_queries_ and this returns false.
bool NostrTransport::remove_queued_username_query(std::string_view username) {
  auto queries = lock_or_recover(username_queries_);
  return std::erase(*queries, username) > 0;
}

// Turns one waiting look-up into a relay request and remembers it under its query id, so that
// returned events can be matched to it. Key-package look-ups go first; usernames are taken only
// when none is waiting.
TransportResult<std::optional<NostrMintedQuery>> NostrTransport::get_next_query() {
  QueryTarget target;
  {
    auto lookups = lock_or_recover(key_package_lookups_);
    if (!lookups->empty()) {
      target.address = lookups->front();
      lookups->pop_front();
    }
  }
  // From here on a set address marks a key-package look-up and an empty one a username look-up.
  if (!target.address) {
    auto queries = lock_or_recover(username_queries_);
    if (queries->empty()) return std::nullopt;
    target.username = std::move(queries->front());
    queries->pop_front();
  }

  std::string query_id;
  std::array<std::uint8_t, 16> drawn{};
  // 16 random bytes become a 32-character hex id.
  if (nostr::draw_random(*random_, drawn)) {
    query_id = platform::codec::hex_encode(drawn);
  } else {
    log::warn(kNostrLogTarget, "OS RNG unavailable for Nostr query id; using a fixed one");
    // Look-ups go on without random bytes. A further query under the fixed id replaces the pending
    // entry of the one before it.
    query_id = std::string(kNostrFixedQueryId);
  }

  std::string request;
  if (target.address) {
    // The same derivation build_frame_event uses to route frames to that address. On failure the
    // look-up has already left the queue and is not put back.
    auto tag = nostr::routing_tag_for_address(core::encode_address(*target.address));
    if (!tag) return std::unexpected(to_transport_error(tag.error()));
    request = relay_request(query_id, *tag, {nostr::kKindKeyPackage}, kKeyPackageQueryLimit, std::nullopt);
  } else {
    auto tag = nostr::discovery_tag_for_username(target.username);
    if (!tag) return std::unexpected(to_transport_error(tag.error()));
    request = relay_request(query_id, *tag, {nostr::kKindUsernameClaim}, kUsernameQueryLimit, std::nullopt);
  }

  std::optional<std::string> username;
  // Copied now because target is moved into the pending entry below.
  if (!target.address) username = target.username;
  {
    auto pending = lock_or_recover(pending_queries_);
    // Makes room by giving up the entry at begin(); events that still arrive for that query are
    // then ignored as unknown.
    if (pending->size() >= kNostrPendingQueryCapacity) pending->erase(pending->begin());
    pending->insert_or_assign(query_id, PendingQuery{.target = std::move(target), .taken_event_ids = {}, .event_count = 0});
  }
  return NostrMintedQuery{std::move(query_id), std::move(request), std::move(username)};
}

// Checks one returned event against the query it answers and opens it. Unusable events give
// nullopt, so the host can go on feeding the rest; an error is returned only when a tag's seal
// keys cannot be derived.
TransportResult<std::optional<ResolutionRecord>> NostrTransport::query_event_received(std::string_view query_id,
                                                                                      std::string_view event_json) {
  if (event_json.size() > kNostrRelayMessageLimit) {
    log::warn(kNostrLogTarget, "Oversized Nostr resolution record; ignoring",
              {log::field("len", std::uint64_t{event_json.size()})});
    return std::nullopt;
  }
  QueryTarget target;
  {
    auto pending = lock_or_recover(pending_queries_);
    const auto it = pending->find(query_id);
    if (it == pending->end()) {
      log::debug(kNostrLogTarget, "Nostr query event for an unknown query", {log::field("query_id", query_id)});
      return std::nullopt;
    }
    if (it->second.event_count >= kNostrQueryEventCeiling) {
      log::warn(kNostrLogTarget, "Nostr resolution query exceeded its event ceiling; ignoring the rest",
                {log::field("query_id", query_id), log::field("cap", kNostrQueryEventCeiling)});
      return std::nullopt;
    }
    // Counted before parsing, so malformed events use up the ceiling too, which limits the work
    // one query can cause.
    ++it->second.event_count;
    // Copied so that parsing and decryption run without the lock.
    target = it->second.target;
  }

  auto parsed = json::parse(event_json);
  if (!parsed) {
    log::debug(kNostrLogTarget, "Unparseable Nostr resolution record", {log::field("error", parsed.error().display())});
    return std::nullopt;
  }
  const json::Value& event = *parsed;
  if (!event.is_object()) return std::nullopt;
  const json::Value* kind = event.find("kind");
  const json::Value* pubkey = event.find("pubkey");
  const json::Value* content = event.find("content");
  // A relay may return other kinds than were asked for, so the kind is compared again with the one
  // this query requested.
  const std::uint64_t wanted_kind = target.address ? nostr::kKindKeyPackage : nostr::kKindUsernameClaim;
  if (kind == nullptr || pubkey == nullptr || !pubkey->is_string() || content == nullptr || !content->is_string()) {
    return std::nullopt;
  }
  if (auto value = json::read_u64(*kind); !value || *value != wanted_kind) return std::nullopt;
  // For a username query this comes before the id is recorded, so an event that fails the check
  // does not use up that id.
  if (!target.address && !nostr::verify_event(event)) {
    log::debug(kNostrLogTarget, "Discovery event failed its own signature check; ignoring");
    return std::nullopt;
  }
  const json::Value* id = event.find("id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  {
    auto pending = lock_or_recover(pending_queries_);
    // Looked up again because the lock was released in between: the query may have been completed
    // or pushed out meanwhile.
    const auto it = pending->find(query_id);
    if (it == pending->end()) return std::nullopt;
    // insert reports false for an id already present, as when several relays return the same
    // event. The id is recorded before the content is opened, so an event that fails to open is
    // not tried again either.
    if (!it->second.taken_event_ids.insert(id->as_string()).second) {
      log::debug(kNostrLogTarget, "Duplicate Nostr resolution record for this query; already taken",
                 {log::field("query_id", query_id)});
      return std::nullopt;
    }
  }

  auto sealed = platform::codec::base64_decode(content->as_string());
  if (!sealed) {
    log::debug(kNostrLogTarget, "Nostr resolution record content is not base64",
               {log::field("error", sealed.error().display())});
    return std::nullopt;
  }
  const std::string& author = pubkey->as_string();
  if (target.address) {
    // The address alone yields the key pair the record was sealed to, so no earlier contact with
    // the peer is needed.
    auto seal_keys = nostr::derive_record_seal_keys(core::encode_address(*target.address));
    if (!seal_keys) return std::unexpected(to_transport_error(seal_keys.error()));
    auto opened = nostr::nip44_decrypt(*seal_keys, author, *sealed);
    if (!opened) {
      log::debug(kNostrLogTarget, "Nostr key-package record did not open", {log::field("error", opened.error().display())});
      return std::nullopt;
    }
    return ResolutionRecord{KeyPackageResolution{author, std::move(*opened), *target.address}};
  }
  // The same derivation next_discovery_publication seals with, so knowing the username is enough
  // to open its record.
  auto seal_keys = nostr::derive_discovery_seal_keys(target.username);
  if (!seal_keys) return std::unexpected(to_transport_error(seal_keys.error()));
  auto opened = nostr::nip44_decrypt(*seal_keys, author, *sealed);
  if (!opened) {
    log::debug(kNostrLogTarget, "Nostr discovery record did not open", {log::field("error", opened.error().display())});
    return std::nullopt;
  }
  return ResolutionRecord{DiscoveryResolution{target.username, author, std::move(*opened)}};
}

// Ends a query and forgets its state, after which further events for it are ignored. Gives the
// username for a username query and nullopt for a key-package look-up or an unknown id.
std::optional<std::string> NostrTransport::query_completed(std::string_view query_id) {
  std::optional<PendingQuery> removed;
  {
    auto pending = lock_or_recover(pending_queries_);
    const auto it = pending->find(query_id);
    if (it == pending->end()) return std::nullopt;
    removed = std::move(it->second);
    pending->erase(it);
  }
  if (removed->target.address) return std::nullopt;
  return std::move(removed->target.username);
}

TransportResult<std::string> NostrTransport::get_subscription_filter(std::string_view subscription_id) const {
  const std::int64_t now = now_secs();
  const std::optional<std::int64_t> watermark = receive_watermark();
  // The watermark may lie slightly ahead of the clock, so it is first capped at now. Watermark
  // 100000 with now 99500 gives 99500 - 3900 = 95600; with now 200000 it gives 96100.
  std::int64_t since = watermark ? saturating_sub(std::min(*watermark, now), kWatermarkOverlapSecs)
                                 : saturating_sub(now, kFirstRunWindowSecs);
  // A clock near the epoch would give a negative start: now 50000 without a watermark is 50000 -
  // 86400 = -36400, which becomes 0.
  if (since < 0) since = 0;
  return relay_request(subscription_id, own_routing_tag_, {nostr::kKindPlainFrame, nostr::kKindSealedFrame},
                       kSubscriptionLimit, since);
}

}  // namespace velkor::transport
