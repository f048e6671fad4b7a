// Key packages peers announce: the inbound handler (advert, reset, store,
// reply, establishment) and the kept packages, at most 1000 in memory, each
// mirrored by a sealed "peer_key_packages" record until a session uses it.
#include <algorithm>
#include <limits>

#include "engine/mls/key_package_payload.h"
#include "engine/mls/mls_state.h"
#include "engine/storage/record_clearers.h"
#include "engine/velkor.h"
#include "mls/manager/json_bytes.h"
#include "mls/manager/welcome_message.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;
namespace json = platform::json;

namespace {

// The order of the names fixes the index the member callback receives: 0 for the package bytes, 1
// for the expiry. Both mask bits are set, so neither member may be missing; a new member needs
// changes here, in the writer and in the callback.
constexpr json::RecordShape<2> kReceivedKeyPackageShape{.type_name = "struct ReceivedKeyPackage",
                                                        .names = {"key_package_data", "local_expires_at_ms"},
                                                        .required_mask = 0b11,
                                                        .min_elements = 2};

std::string received_key_package_json(const ReceivedKeyPackage& kept) {
  json::Writer out;
  out.begin_object();
  out.key("key_package_data");
  mls::write_byte_array(out, kept.key_package_data);
  out.key("local_expires_at_ms").u64(kept.local_expires_at_ms);
  out.end_object();
  return out.take();
}

// Any parse or member error discards the whole record, so a caller never gets a package without
// its expiry.
std::expected<ReceivedKeyPackage, json::JsonError> read_received_key_package(ByteView bytes) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!value) return std::unexpected(std::move(value.error()));
  ReceivedKeyPackage kept;
  auto read =
      json::read_record(*value, kReceivedKeyPackageShape,
                        [&kept](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
                          if (index == 0) return json::assign(kept.key_package_data, mls::read_byte_array(member));
                          return json::assign(kept.local_expires_at_ms, json::read_u64(member));
                        });
  if (!read) return std::unexpected(std::move(read.error()));
  return kept;
}

// The local expiry of a package the sender says is good for `remaining_ms`
// more: at most 30 days, 30 days when it names none, never wrapping.
std::uint64_t local_expiry(std::uint64_t now_ms, std::uint64_t remaining_ms) {
  // With the clock at 1000 ms, a remaining time of 5000 gives 6000, while 0 or anything over the
  // maximum gives 1000 plus the maximum.
  const std::uint64_t lifetime =
      remaining_ms == 0 || remaining_ms > kMaxKeyPackageLifetimeMs ? kMaxKeyPackageLifetimeMs : remaining_ms;
  // The room left is compared before adding, because the unsigned sum itself would wrap to a small
  // number and make the package look long expired.
  if (now_ms > std::numeric_limits<std::uint64_t>::max() - lifetime) return std::numeric_limits<std::uint64_t>::max();
  return now_ms + lifetime;
}

}  // namespace

// The order matters: the reset is processed before the store, so whatever it clears for this
// sender, the package that came with it is written afterwards. Advert, reset and store happen even
// when automatic key exchange is off; that switch governs the reply and the establishment.
void Velkor::handle_key_package_message(std::string_view sender, std::string_view payload, bool signature_verified,
                                        std::optional<std::int64_t> signed_timestamp) {
  auto parsed = read_key_package_payload(payload);
  if (!parsed) return;
  log::debug(kDispatchLogTarget, "Received key package",
             {log::field("sender", sender), log::field("session_reset", parsed->session_reset ? "true" : "false")});
  apply_capability_advert(sender, *parsed, signature_verified);
  process_session_reset(sender, parsed->session_reset, signed_timestamp);
  store_peer_key_package(sender, parsed->key_package_data, parsed->remaining_lifetime_ms);
  if (!config_.encryption.auto_key_exchange) return;
  // A sender already listed in key_package_pushes gets no further package in reply.
  if (config_.encryption.enabled && !mls_->key_package_pushes.contains(sender)) {
    (void)send_key_package(sender, false);
  }
  if (!mls_->manager) return;
  // There are three outcomes: an error is logged as a deferral and not passed on, true means a
  // session was established, and false ends the handler silently.
  auto established = establish_secure_session_core(sender);
  if (!established) {
    log::debug(kDispatchLogTarget, "Auto-establish deferred (session not ready yet)",
               {log::field("sender", sender), log::field("error", established.error().display())});
  } else if (*established) {
    log::info(kDispatchLogTarget, "Auto-established secure session after key package exchange",
              {log::field("sender", sender)});
  }
}

// The map is updated first and the record second, so a failed write costs the package its survival
// over a restart but not its use in this run.
void Velkor::store_peer_key_package(std::string_view sender, ByteView key_package,
                                    std::uint64_t remaining_lifetime_ms) {
  ReceivedKeyPackage kept{.key_package_data = Bytes(key_package.begin(), key_package.end()),
                          .local_expires_at_ms = local_expiry(clock_->now_unix_millis_u64(), remaining_lifetime_ms)};
  auto& packages = mls_->peer_key_packages;
  // A sender already in the map replaces its own entry, which does not grow the map, so nobody is
  // evicted for it.
  if (!packages.contains(sender) && packages.size() >= kPeerKeyPackagesCap) {
    // Packages already expired have the smallest expiry and so go first. The incoming package is
    // not compared: it is stored even if it would expire sooner than the one evicted.
    const auto soonest = std::min_element(packages.begin(), packages.end(), [](const auto& a, const auto& b) {
      return a.second.local_expires_at_ms < b.second.local_expires_at_ms;
    });
    // Copied because erasing the entry destroys its key, and the name is still needed for the
    // storage deletes.
    const std::string evicted = soonest->first;
    log::debug(kDispatchLogTarget, "Pending key packages at capacity, evicting soonest-to-expire",
               {log::field("peer_id", sender), log::field("evicted", evicted), log::field("cap", kPeerKeyPackagesCap)});
    packages.erase(soonest);
    if (has_protocol_state_storage()) {
      engine::delete_peer_key_package_record(protocol_state_storage(), evicted);
      const std::expected<bool, ProtocolError> session = mls_has_session(evicted);
      // A confirmed session is what keeps the evicted peer's capability record; a session check
      // that fails counts as no session. The capability sets in memory are not touched here.
      if (!session || !*session) (void)protocol_state_storage().delete_record(kPeerCapabilitiesCategory, evicted);
    }
  }
  // Serialised before the move on the next line, which would leave the package bytes empty.
  const std::string record = received_key_package_json(kept);
  packages.insert_or_assign(std::string(sender), std::move(kept));
  if (!has_protocol_state_storage()) return;
  const ByteView value(reinterpret_cast<const std::uint8_t*>(record.data()), record.size());
  if (auto stored = store_protocol_state(kPeerKeyPackagesCategory, sender, value); !stored) {
    log::warn(kStorageLogTarget, "Failed to persist peer key package",
              {log::field("peer_id", sender), log::field("error", stored.error().display())});
  }
}

// Missing storage, a failed read, an absent record, malformed JSON and an expired package all look
// the same to the caller: no package. A malformed record is left in place here, while an expired
// one is deleted if the share admits it.
std::optional<ReceivedKeyPackage> Velkor::load_peer_key_package(std::string_view peer_id,
                                                                protocol::DeleteShare* share) {
  if (!has_protocol_state_storage()) return std::nullopt;
  auto read = read_protocol_state_record(kPeerKeyPackagesCategory, peer_id, share);
  if (!read || !read->present()) return std::nullopt;
  auto kept = read_received_key_package(*read->value());
  if (!kept) return std::nullopt;
  // The expiry instant itself counts as expired: with an expiry of 5000, the package is returned
  // at 4999 and refused at 5000.
  if (clock_->now_unix_millis_u64() < kept->local_expires_at_ms) return std::move(*kept);
  if (protocol::admit_delete(share)) (void)protocol_state_storage().delete_record(kPeerKeyPackagesCategory, peer_id);
  return std::nullopt;
}

// A package already in memory wins over the record, so calling this again changes nothing.
void Velkor::cache_peer_key_package(std::string_view peer_id) {
  auto& packages = mls_->peer_key_packages;
  // A full map leaves the record on disk for later.
  if (packages.contains(peer_id) || packages.size() >= kPeerKeyPackagesCap) return;
  if (auto kept = load_peer_key_package(peer_id)) packages.emplace(std::string(peer_id), std::move(*kept));
}

// The peer id is used again after the map entry is erased, so it must not be a view of that
// entry's own key.
void Velkor::delete_peer_key_package_record(std::string_view peer_id) {
  if (const auto kept = mls_->peer_key_packages.find(peer_id); kept != mls_->peer_key_packages.end()) {
    mls_->peer_key_packages.erase(kept);
  }
  // The engine:: qualifier is needed: inside this class the bare name finds this member function,
  // which hides the free function that deletes the record.
  if (has_protocol_state_storage()) engine::delete_peer_key_package_record(protocol_state_storage(), peer_id);
}

}  // namespace velkor::engine
