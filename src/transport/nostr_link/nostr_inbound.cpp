// The Nostr link's inbound side: sealed payloads opened with the signing
// key, then the address-derived record-seal key (the bootstrap leg), the
// whole-message ingress that refuses sealed bytes, and the receive
// watermark.
#include <limits>

#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "transport/nostr/nip44.h"
#include "transport/nostr_link/nostr_log_target.h"
#include "transport/nostr_link/nostr_transport.h"

namespace velkor::transport {

namespace log = platform::log;
using core::lock_or_recover;
using core::read_or_recover;

namespace {

// Judges by shape only: long enough and starting with the version byte. The size is tested before
// the first byte is read, so a short payload gives false. A plain payload of that shape counts as
// sealed too.
bool looks_sealed(ByteView payload) {
  return payload.size() >= kNostrMinSealedPayload && payload[0] == nostr::kNip44Version;
}

}  // namespace

// Gives the opened bytes, or the input unchanged when it is not sealed, too large or fits neither
// key. The caller cannot tell these apart from the result; bytes that still look sealed are
// refused later by on_data_received.
Bytes NostrTransport::unseal_event_payload(std::string_view sender_public_key_hex, ByteView payload) const {
  const Bytes unchanged(payload.begin(), payload.end());
  if (!looks_sealed(payload)) return unchanged;
  if (payload.size() > kNostrSealedPayloadCeiling) {
    log::warn(kNostrLogTarget, "Oversized sealed Nostr frame; not attempting to unseal",
              {log::field("len", std::uint64_t{payload.size()})});
    return unchanged;
  }
  {
    // The lock covers only the first attempt and is released before the second key is tried.
    auto keys = read_or_recover(signing_keys_);
    if (auto opened = nostr::nip44_decrypt(*keys, sender_public_key_hex, payload)) return std::move(*opened);
  }
  // Needed for senders that did not yet know this peer's own key and sealed to the address-derived
  // one, as build_frame_event does.
  auto opened = nostr::nip44_decrypt(record_seal_keys_, sender_public_key_hex, payload);
  if (opened) {
    log::debug(kNostrLogTarget, "Unsealed a bootstrap-leg Nostr frame");
    return std::move(*opened);
  }
  log::debug(kNostrLogTarget, "Sealed Nostr frame did not unseal with either key",
             {log::field("error", opened.error().display())});
  return unchanged;
}

TransportResult<void> NostrTransport::on_data_received(ByteView bytes) {
  // The caller gets success although nothing is queued; the drop shows only in the log.
  if (looks_sealed(bytes)) {
    log::warn(kNostrLogTarget,
              "Sealed Nostr frame reached the unsealed receive path; dropping. Callers must unseal via "
              "unseal_event_payload() first.");
    return {};
  }
  return push_received_bytes(inbound_, bytes);
}

TransportResult<void> NostrTransport::on_data_received_from(ByteView bytes, std::string_view peer_id) {
  return push_received_bytes_from(inbound_, bytes, peer_id);
}

// True only when the mark moved forward; equal, older, non-positive and too far future times leave
// it alone.
bool NostrTransport::advance_receive_watermark(std::int64_t created_at) {
  if (created_at <= 0) return false;
  // A wall clock before the epoch reads 0 seconds, so the ceiling is 900.
  const std::uint64_t now = clock_->now_unix_secs();
  // The sum saturates and is then clamped to the signed range, so an extreme clock value cannot
  // wrap into a low ceiling. At 1000 seconds the ceiling is 1900: 1900 is accepted, 1901 is not.
  const std::int64_t ceiling =
      clamp_cast<std::int64_t>(saturating_add(now, static_cast<std::uint64_t>(kNostrWatermarkSkewSecs)));
  // A mark set far ahead would turn down later events with ordinary times, since it does not move
  // back.
  if (created_at > ceiling) {
    log::debug(kNostrLogTarget, "Ignoring future-dated Nostr event for the receive watermark",
               {log::field("created_at", std::to_string(created_at)), log::field("ceiling", std::to_string(ceiling))});
    return false;
  }
  auto watermark = lock_or_recover(receive_watermark_);
  if (*watermark && **watermark >= created_at) return false;
  *watermark = created_at;
  return true;
}

std::optional<std::int64_t> NostrTransport::receive_watermark() const { return *lock_or_recover(receive_watermark_); }

}  // namespace velkor::transport
