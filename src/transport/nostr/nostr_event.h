// The signed Nostr event (NIP-01 id, BIP-340 signature), its "EVENT" relay
// message and the check of events handed in. Pure functions; an event is an
// immutable value and may be shared between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/hash.h"
#include "transport/nostr/nostr_error.h"
#include "transport/nostr/nostr_keys.h"

namespace velkor::platform::json {
class Value;
}

namespace velkor::transport::nostr {

// Tags in order; the first element of a tag is its name.
using NostrTags = std::vector<std::vector<std::string>>;

class NostrEvent;

// Signs the fields with BIP-340 and aux = 32 zero bytes, so equal keys and
// fields always give the same id and signature.
std::expected<NostrEvent, NostrCryptoError> sign_event(const NostrKeys& keys, std::uint32_t kind, NostrTags tags,
                                                       std::string content, std::int64_t created_at);

class NostrEvent {
 public:
  const std::string& id() const { return id_; }          // 64 lower-case hex
  const std::string& pubkey() const { return pubkey_; }  // 64 lower-case hex, x-only key
  std::int64_t created_at() const { return created_at_; }
  std::uint32_t kind() const { return kind_; }
  const NostrTags& tags() const { return tags_; }
  const std::string& content() const { return content_; }
  const std::string& sig() const { return sig_; }  // 128 lower-case hex

  // ["EVENT",{...}] compact, object keys in byte order.
  std::string to_relay_message() const;

 private:
  friend std::expected<NostrEvent, NostrCryptoError> sign_event(const NostrKeys&, std::uint32_t, NostrTags,
                                                                std::string, std::int64_t);
  NostrEvent() = default;

  std::string id_;
  std::string pubkey_;
  std::int64_t created_at_ = 0;
  std::uint32_t kind_ = 0;
  NostrTags tags_;
  std::string content_;
  std::string sig_;
};

// Compact JSON of the tags: [] when there are none.
std::string tags_to_json(const NostrTags& tags);

// SHA-256 of [0,"pubkey",created_at,kind,tags,"content"] written compactly
// with the shared JSON string escaping. `kind` is wide so that events handed
// in with any non-negative kind can be checked.
platform::crypto::Sha256Digest compute_event_id(std::string_view pubkey_hex, std::int64_t created_at,
                                                std::uint64_t kind, std::string_view tags_json,
                                                std::string_view content);

// True when `event` is a well-formed event object whose id and signature
// hold. Never fails; a repeated member, tags that are not an array of
// arrays of strings, or a pubkey not in lower-case hex make it ill-formed.
bool verify_event(const platform::json::Value& event);

}  // namespace velkor::transport::nostr
